/*
 * Gives shell tests an isolated world and the means to look into it afterwards. ShellTest points
 * the environment at a temporary folder, installs the store, clears process-wide state and wires
 * app_ to a fake clock and a journal; TearDown undoes this. Tests then build a shell with
 * make_shell, drive it, and read the result from the journal or from the log files through the
 * helpers. Calling reset_all in the middle of a test plays a restart, because the files stay.
 */
#pragma once
// A private HOME for each start, an in-memory secret store, fresh
// process-wide state, and an App whose threads are recorded, not run.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dovar/common/json_value.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/headless_shell.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/shell/app.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/activity_testing.hpp"
#include "dovar/storage/app_lock_testing.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/keychain.hpp"

namespace dovar::shell::testing_support {

namespace fs = std::filesystem;

// 2025-03-07T12:00:00Z
inline constexpr std::uint64_t kNoonMs = 1'741'348'800'000;

// A file that cannot be opened reads as empty text. Binary mode keeps line ends as they are.
inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content; the parent folder must exist already.
inline void write_text(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // The old value is copied before the change, since setenv may invalidate the pointer from
    // getenv. No value means the variable is unset.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // A variable that did not exist before is removed again, not left behind empty.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the old value a second time, at the wrong moment.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the fixture passes literals.
    const char* name_;
    std::optional<std::string> old_;
};

// What a start did, in order: "step N", "fill N", "thread <job>".
class Journal {
public:
    // Locked because entries can come from a real thread as well as from the main one.
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    // Returns a copy, so callers can keep iterators while others go on adding.
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }
    std::size_t count(std::string_view entry) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "dovar-shell-XXXXXX").string();
        // mkdtemp writes the final name into the string itself, which is why tmpl is the folder
        // afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        home_ = tmpl;
        env_home_.emplace("HOME", home_.string());
        // With the XDG variables unset the folders follow from HOME, which data_folder() relies
        // on.
        env_data_.emplace("XDG_DATA_HOME", std::nullopt);
        env_cache_.emplace("XDG_CACHE_HOME", std::nullopt);
        env_config_.emplace("XDG_CONFIG_HOME", std::nullopt);
        // Shared with the program, so a test can count lookups or make the store fail during a
        // run.
        store_ = std::make_shared<platform::MemorySecretStore>();
        platform::install_secret_store(store_);
        reset_all();
        app_.clock = &clock_;
        app_.is_app_locked = [] { return false; };
        // Threads are noted, not started: the watchers would run forever.
        app_.start_thread = [this](ThreadJob job, std::function<void()> body) -> Status {
            // Noted before the failure check, so a job that fails to start is the last journal
            // entry.
            journal_.add("thread " + std::string(thread_job_name(job)));
            if (failing_job_ && *failing_job_ == job) return std::unexpected(app_error(ErrorCode::E_APP_02));
            // The body runs on the caller's thread, which puts its entries right after the
            // thread's own.
            if (run_jobs_) body();
            return {};
        };
        app_.trace = [this](int step) { journal_.add("step " + std::to_string(step)); };
    }

    void TearDown() override {
        // State is dropped while HOME still names the private folder; the folder itself goes last.
        reset_all();
        platform::install_secret_store(nullptr);
        env_config_.reset();
        env_cache_.reset();
        env_data_.reset();
        env_home_.reset();
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    // Leaves app_, journal_, the store and the files alone; tests that loop clear the journal
    // themselves.
    void reset_all() {
        testing::reset_process_state();
        storage::clear_key_cache();
        storage::testing::reset_diagnostics_writer();
        storage::testing::reset_activity_log();
        storage::testing::reset_app_lock();
    }

    // A shell built from the program's context, as run_app builds it.
    std::unique_ptr<platform::HeadlessShell> make_shell() {
        auto shell = std::make_unique<platform::HeadlessShell>();
        EXPECT_TRUE(shell->build(build_app_context()));
        return shell;
    }

    fs::path data_folder() const { return home_ / ".local/share" / std::string(kBundleIdentifier); }
    // Follows the fake clock. Records written by the system clock are in another file.
    fs::path day_file() const { return data_folder() / "diagnose" / storage::diagnostics_day_file_name(clock_.now_ms()); }

    // The diagnostics events of today's file as parsed objects.
    std::vector<json::Value> diagnostics_events() const {
        std::vector<json::Value> out;
        auto records = storage::read_day_file_records(day_file());
        // An unreadable file gives an empty list, so check for that before using front() or
        // back().
        if (!records) return out;
        for (const auto& r : *records) {
            auto v = json::parse_value(std::string_view(reinterpret_cast<const char*>(r.data()), r.size()));
            if (v && v->find("event") != nullptr) out.push_back(*v->find("event"));
        }
        return out;
    }

    std::vector<std::string> diagnostics_types() const {
        std::vector<std::string> out;
        for (const auto& e : diagnostics_events()) {
            const json::Value* t = e.find("type");
            out.push_back(t != nullptr && t->is_string() ? *t->as_string() : "?");
        }
        return out;
    }

    std::vector<std::string> activity_kinds() const {
        std::vector<std::string> out;
        auto entries = storage::read_activity_log_file();
        if (!entries) return out;
        for (const auto& e : *entries) out.emplace_back(storage::activity_kind_name(e.kind));
        return out;
    }

    fs::path home_;
    std::optional<ScopedEnv> env_home_, env_data_, env_cache_, env_config_;
    std::shared_ptr<platform::MemorySecretStore> store_;
    // Starting at noon keeps a test's records in one day file, even across long fake waits.
    FakeClock clock_{kNoonMs};
    App app_;
    Journal journal_;
    std::optional<ThreadJob> failing_job_;
    bool run_jobs_ = false;
};

}  // namespace dovar::shell::testing_support
