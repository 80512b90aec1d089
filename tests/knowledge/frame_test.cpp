// The rules every knowledge store file shares, run once for each store.

#include <gtest/gtest.h>

#include <functional>

#include "dovar/storage/app_lock.hpp"
#include "support.h"
#include "support/call_log.h"

namespace dovar::knowledge::test {
namespace {

// One store as the frame checks see it: its file, how a writer loads,
// changes and saves it, and a marker text read from the cache.
struct StoreCase {
    // Also becomes the last part of the test's name in the instantiation below, so it must be
    // unique and hold only letters, digits or underscores, as GoogleTest requires.
    std::string name;
    std::string file;
    std::string_view label;
    std::string_view other_label;  // another store's label
    // Plaintext with `marker` and an unknown member "zz".
    std::function<std::string(const std::string& marker)> plaintext;
    // Takes and releases the store's lock itself, as do the two functions below, so a check can
    // call them one after another without holding anything.
    std::function<Status()> load;
    // Loads, sets the marker to `marker`, saves; the first error.
    std::function<Status(const std::string& marker)> change_and_save;
    // The cached marker; none when not loaded, "" when the store is empty.
    std::function<std::optional<std::string>()> marker;
};

// GoogleTest finds this overload by argument lookup and prints the store's name for a failed case
// instead of the raw bytes of the struct.
void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

std::vector<StoreCase> store_cases() {
    std::vector<StoreCase> cases;
    cases.push_back({
        "ledger",
        "eingang.bin",
        labels::kKnowledgeIngest,
        labels::kKnowledgeDuplicates,
        [](const std::string& m) {
            // The marker is pasted into the JSON unescaped, so a check may only pass text without
            // quotes or backslashes. With "old" the record reads "fingerprint":"old".
            return R"({"zz":{"a":[1]},"records":{"s":{"kind":"recording","fingerprint":")" + m +
                   R"(","indexedMs":1}}})";
        },
        [] {
            auto a = lock_knowledge_ingest();
            return load_knowledge_ingest(a);
        },
        [](const std::string& m) -> Status {
            {
                // The inner block releases the access before the save. save_knowledge_ingest is
                // given no access object, unlike the save of the vectors store, which works on the
                // one still held.
                auto a = lock_knowledge_ingest();
                if (auto s = load_knowledge_ingest(a); !s) return s;
                insert_ingest_record_entry(a->ledger, "s", Record{SourceKind::Recording, m, {}, 1, std::nullopt});
            }
            return save_knowledge_ingest();
        },
        []() -> std::optional<std::string> {
            auto a = lock_knowledge_ingest();
            // "Not loaded" and "loaded but without the record" must stay apart: the first shows
            // that a read failed, the second that the store is empty.
            if (!a.loaded()) return std::nullopt;
            const auto r = find_ingest_record(a->ledger, "s");
            return r ? r->fingerprint : "";
        },
    });
    cases.push_back({
        "duplicates",
        "doppelte.bin",
        labels::kKnowledgeDuplicates,
        labels::kKnowledgeIngest,
        [](const std::string& m) {
            return R"({"zz":{"a":[1]},"entries":{"s":{"kind":"recording","exact":")" + m +
                   R"(","signature":[],"recordedMs":0,"size":0}}})";
        },
        [] {
            // The duplicates have no lock or load of their own; they share one access with the
            // ledger. A damaged doppelte.bin is therefore expected to leave that whole access not
            // loaded.
            auto a = lock_knowledge_ingest();
            return load_knowledge_ingest(a);
        },
        [](const std::string& m) -> Status {
            {
                auto a = lock_knowledge_ingest();
                if (auto s = load_knowledge_ingest(a); !s) return s;
                insert_fingerprint_entry(a->duplicates, "s", Fingerprint{SourceKind::Recording, m, {}, 0, 0});
            }
            return save_knowledge_ingest();
        },
        []() -> std::optional<std::string> {
            auto a = lock_knowledge_ingest();
            if (!a.loaded()) return std::nullopt;
            const auto it = a->duplicates.entries.find("s");
            return it == a->duplicates.entries.end() ? "" : it->second.exact;
        },
    });
    cases.push_back({
        "vectors",
        "vektoren.bin",
        labels::kKnowledgeVectors,
        labels::kKnowledgeState,
        [](const std::string& m) { return R"({"zz":{"a":[1]},"modelId":")" + m + R"("})"; },
        [] {
            auto a = lock_knowledge_vectors();
            return load_knowledge_vectors(a);
        },
        [](const std::string& m) -> Status {
            // One access is held over load, change and save, and the save gets both it and the
            // target path.
            auto a = lock_knowledge_vectors();
            if (auto s = load_knowledge_vectors(a); !s) return s;
            a->modelId = m;
            return save_knowledge_vectors(knowledge_vectors_path(), a);
        },
        []() -> std::optional<std::string> {
            auto a = lock_knowledge_vectors();
            if (!a.loaded()) return std::nullopt;
            return a->modelId;
        },
    });
    cases.push_back({
        "state",
        "zustand.bin",
        labels::kKnowledgeState,
        labels::kKnowledgeVectors,
        [](const std::string& m) { return R"({"zz":{"a":[1]},"notes":{"n":{"text":")" + m + R"(","updatedMs":1}}})"; },
        []() -> Status {
            // Taking this lock is the load: it yields either the state or the error of the failed
            // read, so there is no separate load call to test.
            auto a = lock_knowledge_state();
            if (!a) return std::unexpected(a.error());
            return {};
        },
        [](const std::string& m) {
            // The commit covers lock, change and write in one call and hands in the time for the
            // note. Its status stands for the first error of them all, as change_and_save
            // promises.
            return commit_knowledge_state([&](UserState& s, std::uint64_t now) {
                save_note(s, "n", m, now);
                return Status{};
            });
        },
        []() -> std::optional<std::string> {
            // The state lock fills an empty cache: none means it cannot be filled.
            auto a = lock_knowledge_state();
            if (!a) return std::nullopt;
            const auto it = (*a)->notes.find("n");
            return it == (*a)->notes.end() ? "" : it->second.text;
        },
    });
    return cases;
}

// Runs each TEST_P below once for each of the four stores, on top of the KnowledgeTest fixture.
// The checks reach a store only through GetParam(), so a new store needs just another entry in
// store_cases().
class StoreFrame : public KnowledgeTest, public ::testing::WithParamInterface<StoreCase> {
protected:
    std::filesystem::path path() const { return knowledge_file_path(GetParam().file); }
    // The path a sealed write goes through before the real file is replaced. A check can block it
    // to make a write fail.
    std::filesystem::path temp_path() const { return storage::sealed_temp_path(path()); }

    std::optional<std::string> marker() const { return GetParam().marker(); }
    Status load() { return GetParam().load(); }
};

TEST_P(StoreFrame, WithoutFolderReadsEmptyAndTheFirstWriteMakesIt) {
    ASSERT_FALSE(std::filesystem::exists(knowledge_folder()));
    ASSERT_TRUE(load());
    EXPECT_EQ(marker(), "");
    // Checked after the load and before the first write: reading must not leave a folder behind. A
    // missing file counts as an empty store, unlike a file of zero length, which is an error in
    // the next test.
    EXPECT_FALSE(std::filesystem::exists(knowledge_folder()));
    ASSERT_TRUE(GetParam().change_and_save("new"));
    EXPECT_TRUE(std::filesystem::is_regular_file(path()));
}

TEST_P(StoreFrame, ZeroLengthOrTruncatedFileIsUnreadableAndNeverReplaced) {
    write_plain(GetParam().file, GetParam().label, GetParam().plaintext("old"));
    const std::string whole = file_bytes(path());
    // Two damaged forms: no bytes at all, and the first half of a valid file, so 100 bytes would
    // be cut to 50.
    for (const std::string& bytes : {std::string(), whole.substr(0, whole.size() / 2)}) {
        SCOPED_TRACE(bytes.size());
        put_file_bytes(path(), bytes);
        // Makes sure the load has to read the damaged bytes and cannot answer from memory.
        clear_knowledge_caches();
        auto s = load();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code, "E-APP-03");
        EXPECT_EQ(marker(), std::nullopt);
        // The writer must stop at its own failed load. If it took the unreadable file for an empty
        // store, the save would replace data that might still be recovered; the byte comparison
        // below proves that it did not.
        auto w = GetParam().change_and_save("new");
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().code, "E-APP-03");
        EXPECT_EQ(file_bytes(path()), bytes);
    }
}

TEST_P(StoreFrame, FileOfAnotherStoreIsUnreadable) {
    // The body "{}" is valid for every store, as the next test shows, so only the foreign label
    // can be the reason for the refusal.
    write_plain(GetParam().file, GetParam().other_label, "{}");
    auto s = load();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, "E-APP-03");
}

TEST_P(StoreFrame, EmptyObjectIsEmptyAndUnknownMembersGoWithTheNextWrite) {
    write_plain(GetParam().file, GetParam().label, "{}");
    ASSERT_TRUE(load());
    EXPECT_EQ(marker(), "");

    // The cache still holds the empty store from the first half. Without clearing it, the load
    // below would not see the new file.
    clear_knowledge_caches();
    write_plain(GetParam().file, GetParam().label, GetParam().plaintext("old"));
    ASSERT_TRUE(load());
    EXPECT_EQ(marker(), "old");
    ASSERT_TRUE(GetParam().change_and_save("new"));
    const auto written = read_plain(GetParam().file, GetParam().label);
    ASSERT_TRUE(written);
    // Unknown members are accepted on reading but not carried along, so the rewritten text has
    // lost "zz" while the changed marker is there.
    EXPECT_EQ(written->find("zz"), std::string::npos) << *written;
    EXPECT_NE(written->find("new"), std::string::npos) << *written;
}

TEST_P(StoreFrame, LockingTheAppReadsTheFileAnew) {
    write_plain(GetParam().file, GetParam().label, GetParam().plaintext("first"));
    ASSERT_TRUE(load());
    // Replaces the file behind the cache's back. The next load succeeds without reading it, which
    // is why the marker is still "first"; only clearing the caches brings up "second".
    write_plain(GetParam().file, GetParam().label, GetParam().plaintext("second"));
    ASSERT_TRUE(load());
    EXPECT_EQ(marker(), "first");
    storage::clear_caches_on_lock();
    ASSERT_TRUE(load());
    EXPECT_EQ(marker(), "second");
}

TEST_P(StoreFrame, FailedWriteKeepsTheChangeInTheCacheAndTheOldFile) {
    write_plain(GetParam().file, GetParam().label, GetParam().plaintext("old"));
    const std::string before = file_bytes(path());
    // A folder in the place of the temporary file makes the write fail before the real file is
    // touched.
    std::filesystem::create_directories(temp_path());
    auto w = GetParam().change_and_save("new");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, "E-APP-02");
    // The change was made in memory before the save failed and is not rolled back. It lives only
    // as long as the cache: after the app lock below, the old value is read from the file again.
    EXPECT_EQ(marker(), "new");
    EXPECT_EQ(file_bytes(path()), before);
    storage::clear_caches_on_lock();
    ASSERT_TRUE(load());
    EXPECT_EQ(marker(), "old");
}

// The lambda turns the case name into the test's suffix, as in
// EveryStore/StoreFrame.FileOfAnotherStoreIsUnreadable/ledger.
INSTANTIATE_TEST_SUITE_P(EveryStore, StoreFrame, ::testing::ValuesIn(store_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(KnowledgeTest, ChangeEventWaitsForTheShellAndCarriesNull) {
    emit_knowledge_changed();  // no handle yet: nothing, no error
    auto handle = std::make_shared<test_support::RecordingAppHandle>();
    platform::install_app_handle(handle);
    emit_knowledge_changed();
    // Taken only after the emit has returned, since holding it during the emit could block a
    // handle that records under the same mutex.
    std::lock_guard lock(handle->mutex);
    // Exactly one event: the emit made before the handle was installed is dropped, not queued for
    // later.
    ASSERT_EQ(handle->events.size(), 1U);
    EXPECT_EQ(handle->events[0], (std::pair<std::string, std::string>{"knowledge-changed", "null"}));
}

TEST(NodeKinds, HaveTheirTexts) {
    EXPECT_EQ(node_kind_name(std::uint8_t{4}), "topic");
    const char* names[] = {"recording", "document", "person", "organization", "topic", "decision", "task"};
    // The array order is the numeric order of the kinds, 0 to 6. Sources come first (0 and 1),
    // then the entity kinds from 2 on, which mixed_store() in the build tests relies on.
    for (std::uint8_t i = 0; i < 7; ++i) EXPECT_EQ(node_kind_name(i), names[i]);
    // 7 is the first number past the last kind and must give an empty text, not a read beyond the
    // table.
    EXPECT_EQ(node_kind_name(std::uint8_t{7}), "");
}

}  // namespace
}  // namespace dovar::knowledge::test
