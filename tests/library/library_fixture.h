#pragma once
// A private data folder, an in-memory secret store and recorders for the
// store's hooks and events, for each test.

#include <optional>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dovar/common/bytes.hpp"
#include "dovar/library/follow_ups.hpp"
#include "dovar/library/library_testing.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/statistics.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "store_labels.h"
#include "../support/temp_data_folder.h"

namespace dovar::library_test {

// Every hook call and event in the order they happened, each with whether
// the store lock was free at that moment.
class CallLog {
public:
    void add(std::string call) {
        const bool free = library_testing::store_lock_free();
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        lock_free_.push_back(free);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool lock_was_always_free() const {
        std::lock_guard lock(mutex_);
        for (const bool f : lock_free_) {
            if (!f) return false;
        }
        return true;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        lock_free_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<bool> lock_free_;
};

class RecordingFollowUps final : public LibraryFollowUps {
public:
    explicit RecordingFollowUps(CallLog& log) : log_(&log) {}
    void queue_search_reindex(std::string_view id) override { log_->add("search:" + std::string(id)); }
    void queue_knowledge_source(std::string_view id) override { log_->add("brain:" + std::string(id)); }
    void search_forget_recording(std::string_view id) override { log_->add("search-forget:" + std::string(id)); }
    void knowledge_forget_recording(std::string_view id) override { log_->add("knowledge-forget:" + std::string(id)); }
    void forget_voice_prints(std::string_view id) override { log_->add("voice-forget:" + std::string(id)); }

private:
    CallLog* log_;
};

class RecordingAppHandle final : public platform::AppHandle {
public:
    explicit RecordingAppHandle(CallLog& log) : log_(&log) {}
    void emit_all(std::string_view event, std::string_view payload) override {
        log_->add("event:" + std::string(event) + ":" + std::string(payload));
    }
    void emit_to(std::string_view, std::string_view, std::string_view) override {}
    void show_main_window() override {}
    void request_exit(int) override {}

private:
    CallLog* log_;
};

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.emplace("dovar-library", "", temp_base());
        ASSERT_FALSE(folder_->root().empty());
        root_ = folder_->root();
        for (const char* folder : {"vorgaenge", "audio", "originale", "aufnahmen", "profil"}) {
            std::filesystem::create_directories(root_ / folder);
        }
        secrets_ = folder_->secrets();
        drop_statistics_cache();
        install_library_follow_ups(std::make_shared<RecordingFollowUps>(log_));
        storage::set_sync_change_hook([this](storage::ObjectKind kind, std::optional<std::string_view> id) {
            log_.add("sync:" + std::string(storage::object_kind_name(kind)) + ":" + std::string(id.value_or("*")));
        });
    }

    void TearDown() override {
        platform::install_app_handle(nullptr);
        storage::set_sync_change_hook(nullptr);
        install_library_follow_ups(nullptr);
        drop_statistics_cache();
        folder_.reset();
    }

    // Where the test's data folder is made.
    virtual std::filesystem::path temp_base() const { return std::filesystem::temp_directory_path(); }

    const std::filesystem::path& root() const { return root_; }
    CallLog& log() { return log_; }

    void install_app_handle() { platform::install_app_handle(std::make_shared<RecordingAppHandle>(log_)); }

    static void set_brain_enabled(bool on) {
        storage::testing::reset_settings_cell();
        storage::Settings settings = storage::default_settings();
        settings.brainEnabled = on;
        storage::publish_settings(settings);
    }

    // A record file holding this plaintext.
    static void write_record_text(std::string_view id, std::string_view json) {
        const auto path = vorgang_path(id);
        ASSERT_TRUE(path.has_value());
        ASSERT_TRUE(storage::write_sealed_file(*path, as_bytes(json), storage::labels::kRecordingRecord));
    }

    static std::string read_plain(const std::filesystem::path& path, std::string_view label) {
        auto plain = storage::read_sealed_file(path, label);
        EXPECT_TRUE(plain.has_value()) << path;
        if (!plain) return {};
        return std::string(as_text(*plain));
    }

    static std::string index_text() { return read_plain(index_path(), storage::labels::kRecordingIndex); }
    static std::string statistics_text() { return read_plain(statistics_path(), storage::labels::kStatistics); }

    // A finished dictation with words.
    static Vorgang dictation(std::string text = "eins zwei drei", std::uint64_t created_ms = 1'700'000'000'000) {
        Vorgang v = new_vorgang(VorgangKind::Dictation, VorgangOrigin::Hotkey, "microphone");
        v.createdMs = created_ms;
        v.recordedMs = created_ms;
        v.status = VorgangStatus::Done;
        v.durationSeconds = 5;
        v.rawText = text;
        v.rulesText = text;
        v.text = std::move(text);
        v.title = "Titel";
        return v;
    }

    // Names in a folder, sorted.
    static std::vector<std::string> names_in(const std::filesystem::path& folder) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::vector<std::string> index_ids() {
        auto rows = load_index();
        EXPECT_TRUE(rows.has_value());
        std::vector<std::string> ids;
        if (rows) {
            for (const auto& r : *rows) ids.push_back(r.id);
        }
        return ids;
    }

private:
    std::optional<test_support::TempDataFolder> folder_;
    std::filesystem::path root_;
    std::shared_ptr<platform::MemorySecretStore> secrets_;
    CallLog log_;
};

}  // namespace dovar::library_test
