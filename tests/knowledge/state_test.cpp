// The knowledge state: its file, the commit sequence and the changes that
// keep withdrawn entries.

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "dovar/knowledge/follow_ups.hpp"
#include "dovar/library/library_overview.hpp"
#include "support.h"
#include "support/call_log.h"

namespace dovar::knowledge::test {
namespace {

// The exact text that a commit writes for a default UserState. No member is left out when it is
// empty, and an unset export target is written as null.
constexpr std::string_view kEmptyState =
    R"({"excluded":{},"included":{},"duplicateDecisions":{},"linkedFolders":[],"notes":{},"operations":[],"export":null})";

class State : public KnowledgeTest {
protected:
    // Seals the text as the state file and parses it straight away. It goes through
    // load_knowledge_state() instead of the locked cache, so each call sees the text just written.
    static Result<UserState> read_text(std::string_view text) {
        write_plain("zustand.bin", labels::kKnowledgeState, text);
        return load_knowledge_state();
    }
    static std::optional<std::string> written() { return read_plain("zustand.bin", labels::kKnowledgeState); }
    // Wraps a change that cannot fail and passes no follow-up, so a failed status comes from the
    // commit itself and not from the callback.
    static Status commit(const std::function<void(UserState&, std::uint64_t)>& change, const Clock& clock) {
        return commit_knowledge_state(
            [&](UserState& s, std::uint64_t now) {
                change(s, now);
                return Status{};
            },
            {}, clock);
    }
};

// A missing file loads as a default UserState, and a commit whose change does nothing still writes
// the file. The sizes are pinned next to the text, so a changed label or an added member shows up
// here first.
TEST_F(State, EmptyStateIsWrittenIn113BytesUnderA24ByteLabel) {
    EXPECT_EQ(labels::kKnowledgeState.size(), 24U);
    EXPECT_EQ(kEmptyState.size(), 113U);
    auto loaded = load_knowledge_state();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, UserState{});
    FakeClock clock(5);
    ASSERT_TRUE(commit([](UserState&, std::uint64_t) {}, clock));
    EXPECT_EQ(written(), kEmptyState);
}

// The input has its members and map keys out of order and leaves some out. The output has a fixed
// member order, sorted keys and every default spelled out: "b" gains "deleted":false, and the
// absent "included" and "export" appear as {} and null. The largest 64-bit time must come back
// digit for digit, which a detour through a double would not give. The object form
// {"make-base":null} is read but written as a plain string.
TEST_F(State, ReadAndWriteOrdersTheMapsAndWritesEveryMember) {
    write_plain("zustand.bin", labels::kKnowledgeState,
                R"({"notes":{"z":{"updatedMs":2,"text":"t"},"a":{"text":"u","updatedMs":3}},)"
                R"("operations":[{"action":{"node":"n","type":"hide"},"updatedMs":4,"id":"o"}],)"
                R"("excluded":{"b":{"updatedMs":1},"a":{"updatedMs":18446744073709551615,"deleted":true}},)"
                R"("duplicateDecisions":{"d":{"action":{"make-base":null},"updatedMs":5}},)"
                R"("linkedFolders":[{"addedMs":6,"path":"/p"}]})");
    // The clock says 9, yet no 9 appears in the written text: a commit hands the time to the
    // change and does not restamp existing entries.
    FakeClock clock(9);
    ASSERT_TRUE(commit([](UserState&, std::uint64_t) {}, clock));
    EXPECT_EQ(written(),
              R"({"excluded":{"a":{"updatedMs":18446744073709551615,"deleted":true},"b":{"updatedMs":1,"deleted":false}},)"
              R"("included":{},"duplicateDecisions":{"d":{"action":"make-base","updatedMs":5,"deleted":false}},)"
              R"("linkedFolders":[{"path":"/p","addedMs":6}],)"
              R"("notes":{"a":{"text":"u","updatedMs":3},"z":{"text":"t","updatedMs":2}},)"
              R"("operations":[{"id":"o","updatedMs":4,"deleted":false,"action":{"type":"hide","node":"n"}}],)"
              R"("export":null})");
}

TEST_F(State, ReaderEdgeCases) {
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    // The time goes in as raw JSON without added quotes, so the string case has to bring its own.
    const auto mark_time = [](const char* t) { return std::string(R"({"excluded":{"s":{"updatedMs":)") + t + "}}}"; };
    const auto op = [](const char* action) {
        return std::string(R"({"operations":[{"id":"o","updatedMs":1,"action":)") + action + "}]}";
    };
    // Objects may also be given as arrays in member order: [1] is a mark with updatedMs 1 and the
    // default for deleted, and the last row lists the seven top-level members. Trailing members
    // may be left out, but surplus ones fail, so ["hide","n","l"] is rejected because hide takes
    // one node. A repeated member of a fixed object is an error, while a repeated key in a map is
    // accepted. Unknown members are skipped at any depth.
    const std::vector<Case> cases = {
        {"time -1", mark_time("-1"), false},
        {"time 1.5", mark_time("1.5"), false},
        {"time 1e3", mark_time("1e3"), false},
        {"time as a string", mark_time(R"("1")"), false},
        {"mark without time", R"({"excluded":{"s":{"deleted":false}}})", false},
        {"deleted null", R"({"excluded":{"s":{"updatedMs":1,"deleted":null}}})", false},
        {"mark as array", R"({"excluded":{"s":[1]}})", true},
        {"excluded twice", R"({"excluded":{},"excluded":{}})", false},
        {"same key twice in a map", R"({"notes":{"n":{"text":"a","updatedMs":1},"n":{"text":"b","updatedMs":2}}})",
         true},
        {"unknown top-level member", R"({"x":{"deep":[{"a":1}]},"included":{}})", true},
        {"action text in other case", R"({"duplicateDecisions":{"s":{"action":"Include","updatedMs":1}}})", false},
        {"operation with an extra member", op(R"({"type":"merge","from":"a","into":"b","label":7})"), true},
        {"merge without into", op(R"({"type":"merge","from":"a"})"), false},
        {"action without type", op(R"({"node":"a"})"), false},
        {"unknown type", op(R"({"type":"fold","node":"a"})"), false},
        {"type twice", op(R"({"type":"hide","type":"hide","node":"a"})"), false},
        {"action as array", op(R"(["rename","n","l"])"), true},
        {"action array too long", op(R"(["hide","n","l"])"), false},
        {"operation without id", R"({"operations":[{"updatedMs":1,"action":{"type":"hide","node":"a"}}]})", false},
        {"export null", R"({"export":null})", true},
        {"export without sync", R"({"export":{"path":"/x","updatedMs":1}})", false},
        {"white space after", "{}\r\n ", true},
        {"second value after", "{}{}", false},
        {"top level as array", R"([{"s":[1]},{},{},[],{},[],null])", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_text(c.text);
        EXPECT_EQ(read.has_value(), c.reads);
        if (!read) {
            // The code is the same for each rejected text, whether the syntax, a type or a missing
            // member is at fault.
            EXPECT_EQ(read.error().code, "E-APP-03");
        }
    }
    // Index 8 is the row "same key twice in a map", so a row inserted before it would change what
    // is checked here. The later of the two values wins.
    auto later = read_text(cases[8].text);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->notes.at("n").text, "b");
    // After the type, the array gives the fields in order: node "n", then label "l".
    auto array = read_text(op(R"(["rename","n","l"])"));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->operations.at(0).action, (OperationAction{RenameNode{"n", "l"}}));
}

// A save that fails leaves the change in the cached state, and the next successful commit carries
// it to the file.
TEST_F(State, FailedSaveJournalsAndEmitsNothingAndKeepsTheChange) {
    JournalRecorder journal;
    auto handle = std::make_shared<test_support::RecordingAppHandle>();
    platform::install_app_handle(handle);
    FakeClock clock(10);
    // A directory at the path of the temporary file makes the save fail without touching the state
    // file itself.
    std::filesystem::create_directories(storage::sealed_temp_path(knowledge_state_path()));
    auto failed = commit([](UserState& s, std::uint64_t now) { save_note(s, "n", "kept", now); }, clock);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "E-APP-02");
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_TRUE(handle->events.empty());
    {
        // The inner scope lets the lock go before the next commit, which has to take it too.
        auto a = lock_knowledge_state();
        ASSERT_TRUE(a);
        EXPECT_EQ((*a)->notes.at("n"), (Note{"kept", 10}));
    }

    // The directory is empty, so remove() can delete it and the next save can create its temporary
    // file.
    std::filesystem::remove(storage::sealed_temp_path(knowledge_state_path()));
    bool followed = false;
    // This change does nothing, but the commit saves the whole cached state, including the note
    // left over from the failed save.
    ASSERT_TRUE(commit_knowledge_state(
        [](UserState&, std::uint64_t) { return Status{}; },
        [&] {
            followed = true;
            // The follow-up runs after the lock is let go and after the journal entry.
            EXPECT_TRUE(lock_knowledge_state());
            EXPECT_EQ(journal.entries().size(), 1U);
            return Status{};
        },
        clock));
    // Without this check, a follow-up that never ran would silently skip the expectations inside
    // it.
    EXPECT_TRUE(followed);
    // A single entry for two commits: the failed one added none. The state is journaled by kind
    // alone, without an id.
    EXPECT_EQ(journal.entries(), std::vector<std::string>{"knowledge-state"});
    ASSERT_EQ(handle->events.size(), 1U);
    EXPECT_EQ(handle->events[0].first, "knowledge-changed");
    // Read from the file and not from the cache, so this shows that the note was really saved.
    auto reread = load_knowledge_state();
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->notes.at("n").text, "kept");
}

// The file unseals correctly but holds "{", which is no complete JSON. The commit has to stop at
// the load, before the change runs, because saving from an empty state would wipe out the user's
// data.
TEST_F(State, UnreadableFileIsNeverReplaced) {
    write_plain("zustand.bin", labels::kKnowledgeState, "{");
    const std::string before = file_bytes(knowledge_state_path());
    bool changed = false;
    auto s = commit_knowledge_state([&](UserState&, std::uint64_t) {
        changed = true;
        return Status{};
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, "E-APP-03");
    EXPECT_FALSE(changed);
    EXPECT_EQ(file_bytes(knowledge_state_path()), before);
}

TEST(StateChanges, MarksWithdrawTheOtherSideAtTheSameTime) {
    UserState s;
    // Including at 100 and then excluding at 200 gives both sides the time 200: the excluded mark
    // is live and the included one is kept as deleted.
    set_source_mark(s, MarkSide::Included, "r", 100);
    set_source_mark(s, MarkSide::Excluded, "r", 200);
    EXPECT_EQ(s.excluded.at("r"), (Mark{200, false}));
    EXPECT_EQ(s.included.at("r"), (Mark{200, true}));
    // Only an existing opposite mark is withdrawn. A source that never had one gets no deleted
    // entry on the other side.
    set_source_mark(s, MarkSide::Excluded, "only", 300);
    EXPECT_FALSE(s.included.contains("only"));
    EXPECT_EQ(live_mark_ids(s.excluded), (std::unordered_set<std::string>{"r", "only"}));
    EXPECT_TRUE(live_mark_ids(s.included).empty());
    EXPECT_TRUE(withdraw_source_mark(s, MarkSide::Excluded, "only", 400));
    EXPECT_EQ(s.excluded.at("only"), (Mark{400, true}));
    // Nothing live is left to withdraw, so the second call reports false.
    EXPECT_FALSE(withdraw_source_mark(s, MarkSide::Excluded, "only", 500));
}

TEST(StateChanges, MakeBaseWithdrawsTheGroupsOtherBase) {
    UserState s;
    const std::vector<std::string> group = {"a", "b", "c"};
    // The group has base "a" from time 10. Making "b" the base at 30 withdraws "a" with time 30
    // but leaves the Include of "c" at 20 alone, as that is no base decision. The base "outside"
    // stays live because it is not in the group passed in.
    record_duplicate_decision(s, "a", DuplicateAction::MakeBase, group, 10);
    record_duplicate_decision(s, "c", DuplicateAction::Include, group, 20);
    record_duplicate_decision(s, "outside", DuplicateAction::MakeBase, {}, 25);
    record_duplicate_decision(s, "b", DuplicateAction::MakeBase, group, 30);
    EXPECT_EQ(s.duplicateDecisions.at("a"), (DuplicateDecision{DuplicateAction::MakeBase, 30, true}));
    EXPECT_EQ(s.duplicateDecisions.at("b"), (DuplicateDecision{DuplicateAction::MakeBase, 30, false}));
    EXPECT_EQ(s.duplicateDecisions.at("c"), (DuplicateDecision{DuplicateAction::Include, 20, false}));
    EXPECT_EQ(s.duplicateDecisions.at("outside").deleted, false);
    // A decision for a source that has one replaces it.
    record_duplicate_decision(s, "b", DuplicateAction::Include, group, 40);
    // The map still has one entry per source: a, b, c and outside.
    EXPECT_EQ(s.duplicateDecisions.size(), 4U);
    EXPECT_EQ(s.duplicateDecisions.at("b").action, DuplicateAction::Include);
}

TEST(StateChanges, OperationsFoldersNotesAndExport) {
    UserState s;
    // An operation that is already there shows that the new one is appended at the end.
    s.operations.push_back({"0", 1, false, HideNode{"x"}});
    const std::string id = append_manual_operation(s, MergeNodes{"a", "b"}, 77);
    ASSERT_EQ(s.operations.size(), 2U);
    // This reference is valid only until the next append, which may move the vector's storage. The
    // checks after that use an index instead.
    const ManualOperation& op = s.operations.back();
    EXPECT_EQ(op.id, id);
    // The pattern is a version 7 UUID in lower case: the third group starts with 7 and the fourth
    // with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_EQ(op.updatedMs, 77U);
    EXPECT_FALSE(op.deleted);
    EXPECT_NE(append_manual_operation(s, SplitNode{"b"}, 78), id);
    // Withdrawing keeps the operation in the list, marks it deleted and moves its time from 77 to
    // 90.
    EXPECT_TRUE(withdraw_manual_operation(s, id, 90));
    EXPECT_EQ(s.operations[1].deleted, true);
    EXPECT_EQ(s.operations[1].updatedMs, 90U);

    // A path can be linked once. Unlike marks and operations, an unlinked folder is removed
    // outright, so a second unlink finds nothing and returns false.
    EXPECT_TRUE(link_folder(s, "/notes", 1));
    EXPECT_FALSE(link_folder(s, "/notes", 2));
    EXPECT_TRUE(link_folder(s, "/more", 3));
    EXPECT_TRUE(unlink_folder(s, "/notes"));
    EXPECT_FALSE(unlink_folder(s, "/notes"));
    EXPECT_EQ(s.linkedFolders, (std::vector<LinkedFolder>{{"/more", 3}}));

    save_note(s, "n", "one", 1);
    save_note(s, "n", "two", 2);
    EXPECT_EQ(s.notes.at("n"), (Note{"two", 2}));
    set_export_target(s, "/out", true, 5);
    EXPECT_EQ(s.exportTarget, (ExportTarget{"/out", true, 5}));
}

// Five seconds before 1970 is a negative count of milliseconds. It has to become 0, since a plain
// conversion to an unsigned number would give a time far in the future.
TEST_F(State, CommitTakesTheTimeFromItsClockAndZeroBefore1970) {
    struct Before1970 final : Clock {
        std::uint64_t now_ms() const override {
            return unix_ms(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
        }
        MonotonicTime monotonic() const override { return {}; }
    } early;
    ASSERT_TRUE(commit([](UserState& s, std::uint64_t now) { set_source_mark(s, MarkSide::Included, "r", now); },
                       early));
    auto a = lock_knowledge_state();
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->included.at("r").updatedMs, 0U);
}

// The snapshot gets the marks through the installed hook. "in" stays included, "moved" ends up
// excluded because the later mark withdraws the first, and "out" is in neither set because its
// only mark was withdrawn.
TEST_F(State, ScopeSnapshotSeesTheLiveMarks) {
    set_knowledge_marks_hook(knowledge_marks);
    FakeClock clock(1);
    ASSERT_TRUE(commit(
        [](UserState& s, std::uint64_t now) {
            set_source_mark(s, MarkSide::Included, "in", now);
            set_source_mark(s, MarkSide::Included, "moved", now);
            set_source_mark(s, MarkSide::Excluded, "moved", now);
            set_source_mark(s, MarkSide::Excluded, "out", now);
            withdraw_source_mark(s, MarkSide::Excluded, "out", now);
        },
        clock));
    KnowledgeScope scope = knowledge_scope_snapshot();
    EXPECT_EQ(scope.included, (std::unordered_set<std::string>{"in"}));
    EXPECT_EQ(scope.user_excluded, (std::unordered_set<std::string>{"moved"}));

    // The cache has to go first, or the snapshot could still answer from the state committed
    // above. With a file that does not open, it falls back to empty sets.
    clear_knowledge_caches();
    put_file_bytes(knowledge_state_path(), "damaged");
    scope = knowledge_scope_snapshot();
    EXPECT_TRUE(scope.included.empty());
    EXPECT_TRUE(scope.user_excluded.empty());
    // The hook outlives the test and TearDown() does not reset it, so it is removed here.
    set_knowledge_marks_hook(nullptr);
}

TEST_F(State, ClearingWaitsForAWriterThenEmptiesTheCache) {
    auto held = lock_knowledge_state();
    ASSERT_TRUE(held);
    // Atomic because this thread reads it while the other one may be writing it.
    std::atomic<bool> cleared{false};
    std::thread clearing([&] {
        clear_knowledge_caches();
        cleared = true;
    });
    // Gives the thread time to reach the lock, where it has to wait while the state is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(cleared.load());
    // Changes only the cached state. No save follows, so the clearing must lose this note.
    save_note(**held, "n", "unsaved", 1);
    // The release has to come before join(), or each thread would wait for the other.
    held->release();
    clearing.join();
    EXPECT_TRUE(cleared.load());
    auto again = lock_knowledge_state();
    ASSERT_TRUE(again);
    EXPECT_TRUE((*again)->notes.empty());  // read anew from the (missing) file
}

}  // namespace
}  // namespace dovar::knowledge::test
