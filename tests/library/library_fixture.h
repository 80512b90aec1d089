/*
 * Gives each store test its own data folder and records what the store reports to the outside.
 * SetUp creates the folder, then installs follow-ups and a sync hook that write into one shared
 * log, so a test can check the order across all of them. TearDown waits for background work,
 * removes those process-wide hooks and deletes the folder last; a derived fixture that overrides
 * either method must call the one here. The remaining helpers write and read sealed files directly
 * or build sample recordings and JSON text.
 */
#pragma once
// A private data folder, an in-memory secret store and recorders for the
// store's hooks and events, for each test.

#include <optional>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
#include "../support/call_log.h"
#include "../support/folder_names.h"
#include "../support/temp_data_folder.h"

namespace dovar::library_test {

// A JSON object of these members in order, `drop` left out, then the raw
// members `extra`.
inline std::string json_object_of(std::span<const std::pair<std::string_view, std::string_view>> members,
                                  std::string_view extra, std::string_view drop = {}) {
    // Keys and values are copied as they are, without escaping. A comma is written once something
    // follows the opening brace, not by position, so dropping the first member still gives valid
    // JSON: members a and b without a become {"b":...}.
    std::string out = "{";
    for (const auto& [key, value] : members) {
        if (key == drop) continue;
        if (out.size() > 1) out += ',';
        out += '"';
        out += key;
        out += "\":";
        out += value;
    }
    if (!extra.empty()) {
        if (out.size() > 1) out += ',';
        out += extra;
    }
    return out + "}";
}

// A JSON array of the first `count` of these values.
inline std::string json_array_of(std::span<const char* const> values, int count) {
    // `count` must not exceed the number of values, as the loop does not check it. Zero gives
    // "[]".
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        out += values[static_cast<std::size_t>(i)];
    }
    return out + "]";
}

// Every hook call and event in the order they happened, each with whether
// the store lock was free at that moment.
struct StoreLockProbe {
    bool operator()() const { return library_testing::store_lock_free(); }
};
using CallLog = test_support::CallLog<StoreLockProbe>;
using test_support::RecordingAppHandle;

// Stands in for the search, knowledge and people follow-ups: each call becomes one line of text in
// the log and does no further work. The log is borrowed, so it must outlive this object's use by
// the store; TearDown uninstalls it while the log still exists.
class RecordingFollowUps final : public LibraryFollowUps {
public:
    explicit RecordingFollowUps(CallLog& log) : log_(&log) {}
    void queue_search_reindex(std::string_view id) override { log_->add("search:" + std::string(id)); }
    void queue_knowledge_source(std::string_view id) override { log_->add("brain:" + std::string(id)); }
    void search_forget_recording(std::string_view id) override { log_->add("search-forget:" + std::string(id)); }
    void knowledge_forget_recording(std::string_view id) override { log_->add("knowledge-forget:" + std::string(id)); }
    void forget_voice_prints(std::string_view id) override { log_->add("voice-forget:" + std::string(id)); }
    void queue_people_reindex(std::span<const std::string> ids) override {
        std::string joined;
        // Joins the ids with commas and no spaces: "a" and "b" give "people:a,b", and an empty
        // list gives "people:".
        for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
        log_->add("people:" + joined);
    }

private:
    CallLog* log_;
};

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is made here and not in a constructor, because temp_base is virtual and a
        // derived override would not yet be reached from the base constructor.
        folder_.emplace("dovar-library", "", temp_base());
        // Without this stop, the folders below would be created relative to the working directory,
        // since an empty root joined with "audio" is just "audio".
        ASSERT_FALSE(folder_->root().empty());
        root_ = folder_->root();
        for (const char* folder : {"vorgaenge", "audio", "originale", "aufnahmen", "profil"}) {
            std::filesystem::create_directories(root_ / folder);
        }
        secrets_ = folder_->secrets();
        // The statistics cache outlives a single test, so it is dropped before and after each one;
        // otherwise numbers from another data folder could be served.
        drop_statistics_cache();
        install_library_follow_ups(std::make_shared<RecordingFollowUps>(log_));
        // The hook captures this fixture, so it must be removed before the fixture ends. A change
        // without an id is logged with "*", for example "sync:folders:*".
        storage::set_sync_change_hook([this](storage::ObjectKind kind, std::optional<std::string_view> id) {
            log_.add("sync:" + std::string(storage::object_kind_name(kind)) + ":" + std::string(id.value_or("*")));
        });
    }

    void TearDown() override {
        // Nothing of this test's folder is written once it goes.
        library_testing::wait_for_assignment_folding();
        // Cleared even for tests that did not install a handle, so that none is left for the next
        // test.
        platform::install_app_handle(nullptr);
        storage::set_sync_change_hook(nullptr);
        install_library_follow_ups(nullptr);
        drop_statistics_cache();
        // Deleted after the hooks and the cache are gone, because they refer to this test's data.
        folder_.reset();
    }

    // Where the test's data folder is made.
    virtual std::filesystem::path temp_base() const { return std::filesystem::temp_directory_path(); }

    const std::filesystem::path& root() const { return root_; }
    CallLog& log() { return log_; }

    // Optional, for tests that look at app events. They go into the same log as the hooks, so
    // their relative order can be checked.
    void install_app_handle() { platform::install_app_handle(std::make_shared<RecordingAppHandle>(log_)); }

    // Starts from the default settings each time, so settings a test published earlier are lost.
    // Call this before making other changes, or publish one complete set instead.
    static void set_brain_enabled(bool on) {
        storage::testing::reset_settings_cell();
        storage::Settings settings = storage::default_settings();
        settings.brainEnabled = on;
        storage::publish_settings(settings);
    }

    // A record file holding this plaintext.
    static void write_record_text(std::string_view id, std::string_view json) {
        // Bypasses save_vorgang, so the index is not updated and the JSON may be something the
        // store would not write. The path is optional, and an id that gives none fails here.
        const auto path = vorgang_path(id);
        ASSERT_TRUE(path.has_value());
        ASSERT_TRUE(storage::write_sealed_file(*path, as_bytes(json), storage::labels::kRecordingRecord));
    }

    static std::string read_plain(const std::filesystem::path& path, std::string_view label) {
        auto plain = storage::read_sealed_file(path, label);
        // An EXPECT, because ASSERT cannot be used in a function that returns a value. On failure
        // the text is empty: the test is already marked failed, even if a later search for an
        // absent word succeeds.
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
        // `text` is copied twice before the last use moves it; moving it earlier would leave the
        // later fields without the text.
        v.rawText = text;
        v.rulesText = text;
        v.text = std::move(text);
        v.title = "Titel";
        return v;
    }

    static std::vector<std::string> names_in(const std::filesystem::path& folder) {
        return test_support::names_in(folder);
    }

    // Returns the ids in loaded order with duplicates kept, so a test can see both the sorting and
    // repeated rows.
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
    // Optional so that the folder can be created in SetUp and deleted in TearDown, independent of
    // the fixture's own lifetime.
    std::optional<test_support::TempDataFolder> folder_;
    std::filesystem::path root_;
    std::shared_ptr<platform::MemorySecretStore> secrets_;
    CallLog log_;
};

}  // namespace dovar::library_test
