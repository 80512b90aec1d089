// The sync commands through the dispatcher, on real stores.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "dovar/commands/sync_commands.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/status.hpp"
#include "../commands/commands_support.h"
#include "../support/call_log.h"
#include "../support/diagnostics_events.h"
#include "apply_fixture.h"

namespace dovar::sync_test {
namespace {

using commands::testing::answer_of;
using commands::testing::error_json;
using commands::testing::rejected;
using commands::testing::resolved;

// Fixture that drives the commands by name through a dispatcher, so a test sees the same JSON
// answer or error as a real caller. The recording handle stands in for the application and
// collects the events raised during a test.
class SyncCommands : public ApplyTest {
protected:
    // The base set-up comes first because registration and the calls after it work on the stores
    // it prepares. A failed registration is fatal here, so the test body does not run against an
    // empty dispatcher.
    void SetUp() override {
        ApplyTest::SetUp();
        ASSERT_TRUE(commands::register_sync_commands(dispatcher_));
        platform::install_app_handle(handle_);
    }
    // The handle is withdrawn before the base tears down, so nothing raised during that clean-up
    // is sent to this test's recorder.
    void TearDown() override {
        platform::install_app_handle(nullptr);
        ApplyTest::TearDown();
    }
    platform::CommandAnswer call(std::string name, std::string args = "{}") {
        return answer_of(dispatcher_, std::move(name), std::move(args));
    }
    std::vector<std::string> actions() const { return test_support::ui_actions(data() / "diagnose"); }
    // Counts events by name: the projection picks the first half of each (name, payload) pair. The
    // result is a running total for the handle's whole life, so a test that raises several has to
    // compare against an earlier reading. The lock covers the whole count.
    std::size_t sync_changed_events() {
        std::lock_guard lock(handle_->mutex);
        return static_cast<std::size_t>(
            std::ranges::count(handle_->events, std::string("sync-changed"), &std::pair<std::string, std::string>::first));
    }
    static std::string settings_sync_member() {
        auto text = file_bytes(data_path("settings.json"));
        auto v = json::parse_value(text);
        if (!v || v->find("sync") == nullptr) return "<none>";
        return json::to_json(*v->find("sync"));
    }
    // Plants a conflict directly in the sync state, without a command, and returns the id it was
    // filed under. Returning Save asks for the state to be written. The conflict is moved out
    // inside the callback, so the callback must not run twice for one call.
    static std::string store(sync::Conflict c) {
        std::string id = new_uuid_v7_text();
        EXPECT_TRUE(sync::modify_sync_state([&](sync::SyncState& s) -> Result<sync::StateChange> {
            s.conflicts.emplace(id, std::move(c));
            return sync::StateChange::Save;
        }));
        return id;
    }
    // Builds the expected answer from the current list with the product's own writer. Tests call
    // it after the command, so a match means the command answered the list as it stands after the
    // change.
    static std::string list_json() { return sync::write_sync_conflicts(sync::list_sync_conflicts()); }

    commands::Dispatcher dispatcher_;
    std::shared_ptr<test_support::RecordingAppHandle> handle_ = std::make_shared<test_support::RecordingAppHandle>();
};

// The first table gives each command with its arguments, the second the action name that a command
// logs. sync_conflict_resolve is absent from the second because its action depends on "adopt": the
// tests below see sync.conflict_adopt for true and sync.conflict_discard for false.
TEST_F(SyncCommands, RegistersItsCommands) {
    commands::testing::expect_registered(
        dispatcher_,
        {{"sync_status", {}},
         {"sync_prefs_set", {{"prefs", commands::ArgPresence::Required}}},
         {"sync_conflicts", {}},
         {"sync_conflict_resolve", {{"id", commands::ArgPresence::Required}, {"adopt", commands::ArgPresence::Required}}},
         {"sync_enable", {}},
         {"sync_now", {}},
         {"sync_disable", {{"deleteCloud", commands::ArgPresence::Required}}},
         {"sync_pair_start", {}},
         {"sync_pair_poll", {{"id", commands::ArgPresence::Required}}},
         {"sync_pair_requests", {}},
         {"sync_pair_answer", {{"id", commands::ArgPresence::Required}}},
         {"sync_pair_check", {{"id", commands::ArgPresence::Required}}},
         {"sync_pair_approve", {{"id", commands::ArgPresence::Required}}},
         {"sync_pair_reject", {{"id", commands::ArgPresence::Required}}},
         {"sync_members", {}},
         {"sync_member_remove", {{"kind", commands::ArgPresence::Required}, {"id", commands::ArgPresence::Required}}},
         {"sync_folder_share",
          {{"folderId", commands::ArgPresence::Required},
           {"password", commands::ArgPresence::Required},
           {"share", commands::ArgPresence::Required}}}},
        std::map<std::string_view, std::string_view>{{"sync_prefs_set", "sync.prefs"},
                                                     {"sync_enable", "sync.enable"},
                                                     {"sync_now", "sync.now"},
                                                     {"sync_pair_start", "sync.pair_start"},
                                                     {"sync_pair_answer", "sync.pair_answer"},
                                                     {"sync_pair_approve", "sync.pair_approve"},
                                                     {"sync_pair_reject", "sync.pair_reject"},
                                                     {"sync_member_remove", "sync.member_remove"}});
    EXPECT_EQ(call("sync_status"), resolved(sync::write_sync_status(sync::build_sync_status())));
}

// Runs the same command with sync on and with sync off. In both cases the content switches change
// while "enabled" and the shared folders keep the values set beforehand; only with sync on does
// the journal get entries.
TEST_F(SyncCommands, PrefsChangeOnlyTheContentSwitches) {
    struct Row {
        bool sync_on;
        const char* prefs;
        const char* stored;
    };
    // The first row names just "audio" among the switches; of those left out, chats is stored as
    // false and the others as true. The second row passes an array, read by position: its two
    // false values arrive as knowledge and recordings, and its leading true does not turn
    // "enabled" on.
    const Row rows[] = {
        // Sync on: stays on, the argument's "enabled" and folders are ignored, everything is marked.
        {true, R"({"enabled":false,"audio":true,"sharedFolders":["x"]})",
         R"({"audio":true,"chats":false,"documents":true,"enabled":true,"knowledge":true,"library":true,"recordings":true,"sharedFolders":["f1"]})"},
        {false, R"([true,false,false,true,true,true,true])",
         R"({"audio":true,"chats":true,"documents":true,"enabled":false,"knowledge":false,"library":true,"recordings":false,"sharedFolders":["f1"]})"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.prefs);
        // Each row starts from an empty folder, otherwise the second would inherit the switches
        // stored by the first.
        empty_data_folder();
        ASSERT_TRUE(storage::update_settings([&](storage::Settings& s) {
            s.sync.enabled = r.sync_on;
            s.sync.sharedFolders = {"f1"};
        }));
        // Cleared after the settings are prepared, so that the entries read below come from the
        // command alone.
        clear_journal();
        // The handle outlives the loop's rows, so the event is checked as one more than this
        // reading.
        const std::size_t events = sync_changed_events();
        const auto answer = call("sync_prefs_set", std::string(R"({"prefs":)") + r.prefs + "}");
        EXPECT_EQ(answer, resolved(sync::write_sync_status(sync::build_sync_status())));
        // The file and the settings in memory are checked separately, since either could be right
        // without the other.
        EXPECT_EQ(settings_sync_member(), r.stored);
        EXPECT_EQ(storage::get_current_settings().sync.enabled, r.sync_on);
        EXPECT_EQ(actions().back(), "sync.prefs");
        EXPECT_EQ(sync_changed_events(), events + 1);
        auto entries = sync::snapshot_sync_journal();
        if (!r.sync_on) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        // Sorting by clock value restores the order in which the entries were marked, whatever
        // order the snapshot returns. The expected list therefore also fixes the sequence: members
        // and folders first, conflicts last. Each kind has one entry for the object "*", not one
        // for each stored object.
        std::ranges::sort(entries, {}, &sync::JournalEntry::hlc);
        std::vector<std::string> marked;
        for (const auto& e : entries) marked.push_back(sync::journal_key(e.kind, e.object));
        EXPECT_EQ(marked, (std::vector<std::string>{
                              "member:*", "folders:*", "person:*", "type:*", "template:*", "profile:*", "recording:*",
                              "audio:*", "document:*", "reservation:*", "knowledge-source:*", "knowledge-state:*",
                              "knowledge-graph:*", "dossier:*", "conflict:*"}));
    }
    // A malformed argument is refused before anything happens.
    const std::size_t logged = actions().size();
    EXPECT_EQ(call("sync_prefs_set", R"({"prefs":5})").kind, platform::CommandAnswer::Kind::Rejected);
    // The unchanged count shows that the argument is checked before the action is logged. An
    // unknown conflict id is different: that call is logged and then rejected.
    EXPECT_EQ(actions().size(), logged);
}

// Discarding must touch the conflict and nothing else: the recording's file keeps its bytes, while
// the state file, the journal and the event count change.
TEST_F(SyncCommands, DiscardingRemovesAndJournalsTheConflict) {
    Vorgang rec = recording();
    ASSERT_TRUE(save_vorgang(rec));
    // Both conflicts belong to the same recording and differ in the field, so the test would
    // notice a removal that went by object instead of by id.
    const std::string keep = store({ObjectKind::Recording, rec.id, "text", "Titel", json::Value("alt"), 5});
    const std::string gone = store({ObjectKind::Recording, rec.id, "title", "Titel", json::Value("Alt"), 6});
    // Drops whatever the set-up journaled, so that the exact comparison further down sees the
    // discard alone.
    clear_journal();
    const std::string record = file_bytes(*vorgang_path(rec.id));
    const std::string state = file_bytes(sync::sync_state_path());

    // Unknown ids change nothing.
    EXPECT_EQ(call("sync_conflict_resolve", R"({"id":"nope","adopt":true})"), rejected(error_json(ErrorCode::E_DATA_01)));
    // The action is logged before the id is looked up, so even a rejected call leaves its trace as
    // the last action.
    EXPECT_EQ(actions().back(), "sync.conflict_adopt");
    EXPECT_EQ(file_bytes(sync::sync_state_path()), state);

    const auto answer = call("sync_conflict_resolve", R"({"id":")" + gone + R"(","adopt":false})");
    EXPECT_EQ(actions().back(), "sync.conflict_discard");
    EXPECT_EQ(answer, resolved(list_json()));
    ASSERT_EQ(sync::list_sync_conflicts().size(), 1u);
    EXPECT_EQ(sync::list_sync_conflicts()[0].id, keep);
    EXPECT_EQ(file_bytes(*vorgang_path(rec.id)), record);
    EXPECT_NE(file_bytes(sync::sync_state_path()), state);
    // The removal is journaled under the conflict's own id. The recording gets no entry, because
    // its content did not change.
    EXPECT_EQ(journal_keys(), std::vector<std::string>{"conflict:" + gone});
    // An absolute count: it also shows that the set-up and the rejected unknown id raised no
    // event.
    EXPECT_EQ(sync_changed_events(), 1u);

    // The second time it is gone.
    EXPECT_EQ(call("sync_conflict_resolve", R"({"id":")" + gone + R"(","adopt":false})"),
              rejected(error_json(ErrorCode::E_DATA_01)));
    // A state that cannot be read may hold conflicts: the list and the
    // resolution answer its damage, not "[]" or "no such conflict", and the
    // file stays.
    std::ofstream(sync::sync_state_path()) << "no sealed file";
    // The state is cached in memory; without this drop the commands would go on answering from the
    // intact copy and never read the damaged file.
    sync::drop_sync_state();
    const std::string damaged = file_bytes(sync::sync_state_path());
    EXPECT_EQ(call("sync_conflicts"), rejected(error_json(ErrorCode::E_APP_03)));
    EXPECT_EQ(call("sync_conflict_resolve", R"({"id":")" + keep + R"(","adopt":false})"),
              rejected(error_json(ErrorCode::E_APP_03)));
    EXPECT_EQ(file_bytes(sync::sync_state_path()), damaged);
}

// Adopts four conflicts that reach their value in different ways: a plain field, one element of a
// list, an entry of a map in the knowledge graph, and a field of a recording that does not exist.
TEST_F(SyncCommands, AdoptingWritesTheStoredValue) {
    Vorgang rec = recording();
    ASSERT_TRUE(save_vorgang(rec));
    const std::string text = store({ObjectKind::Recording, rec.id, "text", "Titel", json::Value("damals"), 5});
    // The field path carries a zero-based index: "segments/00001" is the second segment, which is
    // why segments[1] is checked below. The stored value is the whole segment object, not just its
    // text.
    const std::string segment = store({ObjectKind::Recording, rec.id, "segments/00001", "Titel",
                                       parse_json(R"({"start":0,"end":0,"text":"zwei damals"})"), 6});
    const std::string graph = store({ObjectKind::KnowledgeGraph, "graph", "autoMerges/a", "", json::Value("b"), 7});
    const std::string orphan = store({ObjectKind::Recording, "gone", "text", "", json::Value("x"), 8});
    clear_journal();

    const auto first = call("sync_conflict_resolve", R"({"id":")" + text + R"(","adopt":true})");
    EXPECT_EQ(first, resolved(list_json()));
    EXPECT_EQ(load_vorgang(rec.id)->text, "damals");
    ASSERT_TRUE(call("sync_conflict_resolve", R"({"id":")" + segment + R"(","adopt":true})").kind ==
                platform::CommandAnswer::Kind::Json);
    EXPECT_EQ(load_vorgang(rec.id)->segments[1].text, "zwei damals");
    // The count stays at three, so the segment was replaced in place and not added.
    EXPECT_EQ(load_vorgang(rec.id)->segments.size(), 3u);
    // The graph's writer does not journal; the command does.
    ASSERT_TRUE(call("sync_conflict_resolve", R"({"id":")" + graph + R"(","adopt":true})").kind ==
                platform::CommandAnswer::Kind::Json);
    {
        // The access is confined to this block, so the store is released before the next command
        // runs.
        auto access = knowledge::lock_knowledge_graph_store();
        ASSERT_TRUE(knowledge::load_knowledge_graph_store(access));
        EXPECT_EQ(access.store().autoMerges.at("a"), "b");
    }
    // An object deleted meanwhile: only the conflict goes.
    EXPECT_EQ(call("sync_conflict_resolve", R"({"id":")" + orphan + R"(","adopt":true})"), resolved("[]"));
    // Adopting a field must not bring a deleted recording back as a nearly empty one.
    EXPECT_FALSE(load_vorgang("gone").has_value());
    auto keys = journal_keys();
    std::ranges::sort(keys);
    // Each of the four conflicts is journaled as removed. The recording appears once although two
    // adoptions wrote it, and "gone" has no recording entry because nothing was written for it.
    // Both lists are sorted since the ids differ from run to run.
    std::vector<std::string> expected{"conflict:" + graph, "conflict:" + orphan, "conflict:" + segment,
                                      "conflict:" + text, "knowledge-graph:graph", "recording:" + rec.id};
    std::ranges::sort(expected);
    EXPECT_EQ(keys, expected);
}

// Adoption writes the value first and removes the conflict second. If the second step fails, the
// conflict remains and can be resolved again; in the opposite order a failure between the two
// would lose the stored value.
TEST_F(SyncCommands, AdoptingWhileTheStateCannotBeWrittenKeepsTheConflict) {
    Vorgang rec = recording();
    ASSERT_TRUE(save_vorgang(rec));
    const std::string id = store({ObjectKind::Recording, rec.id, "text", "Titel", json::Value("damals"), 5});
    // The state is written through a temporary file of this name. A directory in its place makes
    // that write fail, while recordings can still be saved.
    fs::create_directories(data() / "sync" / "zustand.tmp");
    const auto failed = call("sync_conflict_resolve", R"({"id":")" + id + R"(","adopt":true})");
    EXPECT_EQ(failed.kind, platform::CommandAnswer::Kind::Rejected);
    EXPECT_NE(failed.json.find("E-APP-02"), std::string::npos) << failed.json;
    // The value has already arrived although the command was rejected, so a rejection does not
    // mean that nothing was written.
    EXPECT_EQ(load_vorgang(rec.id)->text, "damals");
    ASSERT_EQ(sync::list_sync_conflicts().size(), 1u);

    // Resolving again writes the value once more and removes the conflict.
    fs::remove_all(data() / "sync" / "zustand.tmp");
    // Changing the text in between proves that the second attempt writes the value again; merely
    // removing the conflict would leave "inzwischen".
    Vorgang changed = *load_vorgang(rec.id);
    changed.text = "inzwischen";
    ASSERT_TRUE(save_vorgang(changed));
    EXPECT_EQ(call("sync_conflict_resolve", R"({"id":")" + id + R"(","adopt":true})"), resolved("[]"));
    EXPECT_EQ(load_vorgang(rec.id)->text, "damals");
}

}  // namespace
}  // namespace dovar::sync_test
