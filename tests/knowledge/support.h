/*
 * Gives each test an empty knowledge store and a way to look at what it leaves on disk, in the
 * journal and in the wake signals. Caches, signals and hooks are global to the process, so the
 * fixture resets them before and after each test while its temporary folder still exists. The
 * helpers that write files bypass the caches: a test that has already loaded a store must clear
 * the caches before it can see a file replaced this way.
 */
#pragma once
// Shared pieces of the knowledge store tests: a private data folder with every
// knowledge cache and signal reset, sealed plaintexts in and out, and a
// recorder of journal entries.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovar/knowledge/ingest.hpp"
#include "dovar/knowledge/signals.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/knowledge/vectors.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/cache_drop.hpp"
#include "dovar/storage/cache_drop_testing.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "store_labels.h"
#include "support/temp_data_folder.h"

namespace dovar::knowledge::test {

namespace labels = storage::labels;

inline std::string plain_text(const SecureBytes& b) { return std::string(b.begin(), b.end()); }

// Seals `text` into wissen/<name> with `label`.
inline void write_plain(std::string_view name, std::string_view label, std::string_view text) {
    // The data folder starts out fresh for each test, so the subfolder may not exist yet.
    std::filesystem::create_directories(knowledge_folder());
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // A fatal assertion needs a function that returns void, and it leaves only this helper: the
    // calling test goes on after a failure.
    ASSERT_TRUE(storage::write_sealed_file(knowledge_file_path(name), bytes, label));
}

// The plaintext of wissen/<name>, or none when it does not open.
inline std::optional<std::string> read_plain(std::string_view name, std::string_view label) {
    auto plain = storage::read_sealed_file(knowledge_file_path(name), label);
    if (!plain) return std::nullopt;
    return plain_text(*plain);
}

// The raw bytes as they are on disk, still sealed. A file that cannot be opened gives an empty
// string.
inline std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Writes without sealing, which is how a test makes a damaged file.
inline void put_file_bytes(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every journal entry, as "kind" or "kind/id".
class JournalRecorder {
public:
    JournalRecorder() {
        // The hook captures this object, so the recorder must stay in place while it is installed.
        // There is one hook at a time: a second recorder would take over from the first.
        storage::set_sync_change_hook([this](storage::ObjectKind kind, std::optional<std::string_view> id) {
            std::lock_guard lock(mutex_);
            std::string e(storage::object_kind_name(kind));
            if (id) e += "/" + std::string(*id);
            entries_.push_back(std::move(e));
        });
    }
    // Removed before the members are destroyed, so that a later change cannot call into a dead
    // recorder.
    ~JournalRecorder() { storage::set_sync_change_hook(nullptr); }
    std::vector<std::string> entries() {
        // Returns a copy made under the lock, so the caller can compare it while further entries
        // arrive.
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

// An embedder that only exists: the knowledge stores ask no more of it.
class PresentEmbedder final : public TextEmbedder {
public:
    std::string model_id() const override { return "m"; }
    std::size_t dimension() const override { return 4; }
    // Returns no vectors whatever the number of texts, so it does not suit a test that stores
    // embeddings.
    Result<std::vector<std::vector<float>>> embed_documents(std::span<const std::string>) override {
        return std::vector<std::vector<float>>{};
    }
    Result<std::vector<float>> embed_query(std::string_view) override { return std::vector<float>{}; }
};

// The wait of zero seconds uses up a wake that is still pending from an earlier test. Its result
// does not matter.
inline void reset_signals() {
    (void)wait_for_brain_wake(std::chrono::seconds(0));
    knowledge_dirty().store(false);
    std::lock_guard lock(last_knowledge_change().mutex);
    last_knowledge_change().at.reset();
}

// Looks at the flag under its mutex without consuming it, so a test can check it repeatedly.
inline bool wake_flag_set() {
    std::lock_guard lock(brain_wake().mutex);
    return brain_wake().woken;
}

class KnowledgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_knowledge_caches();
        reset_signals();
        storage::testing::reset_cache_drops();
        // Has to come after the reset above, which would otherwise remove it again. Dropping the
        // caches on a lock then works in the tests too.
        storage::set_lock_cache_drop(storage::LockCacheSlot::knowledge, [] { clear_knowledge_caches(); });
        platform::install_app_handle(nullptr);
        set_embedder_provider({});
    }
    void TearDown() override {
        // Clears what the test cached, so the next test does not start with state from this one's
        // folder.
        clear_knowledge_caches();
        reset_signals();
        storage::testing::reset_cache_drops();
        platform::install_app_handle(nullptr);
        set_embedder_provider({});
    }

    // As a member it exists before SetUp() and is removed only after TearDown().
    test_support::TempDataFolder folder_{"knowledge-test"};
};

}  // namespace dovar::knowledge::test
