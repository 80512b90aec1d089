// The folder and label commands through the dispatcher, with JSON arguments.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../library/library_fixture.h"
#include "commands_support.h"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/folder_commands.hpp"
#include "dovar/commands/pill_commands.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/labels.hpp"
#include "dovar/library/phc.hpp"
#include "dovar/processing/folder_changes.hpp"
#include "../support/waits.h"

namespace dovar::commands {
namespace {

using Strings = std::vector<std::string>;
using platform::CommandAnswer;

// Records "folders-changed" and whether the folder and label lock was free then.
class EventLog final : public platform::AppHandle {
public:
    // Tries the folder store lock at the moment the event is sent and gives it straight back. If
    // someone holds it, the entry ends in :LOCK-HELD and no longer equals kChanged, so a test that
    // compares events also checks that the command let go of the lock before it notified.
    void emit_all(std::string_view event, std::string_view payload) override {
        const bool free = folder_store_lock().try_lock();
        if (free) folder_store_lock().unlock();
        std::lock_guard lock(mutex_);
        events_.push_back(std::string(event) + ":" + std::string(payload) + (free ? "" : ":LOCK-HELD"));
    }
    void emit_to(std::string_view, std::string_view, std::string_view) override {}
    void show_main_window() override {}
    void request_exit(int) override {}

    // Empties the log as it reads it, so each check covers only what came since the last one; some
    // callers use it just to drop events.
    Strings take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    // Guards events_, since commands on several threads can emit at once.
    std::mutex mutex_;
    Strings events_;
};

// Exactly one entry, with the JSON payload null and the lock free; a second notice makes the
// comparison fail.
const Strings kChanged{"folders-changed:null"};

// Read-only steps into an answer's JSON; a missing step gives an empty view.
struct J {
    const json::Value* v = nullptr;
    J operator[](std::string_view key) const { return {v != nullptr ? v->find(key) : nullptr}; }
    J operator[](std::size_t i) const {
        const auto* a = v != nullptr ? v->as_array() : nullptr;
        return {a != nullptr && i < a->size() ? &(*a)[i] : nullptr};
    }
    std::string as_string() const {
        const auto* s = v != nullptr ? v->as_string() : nullptr;
        return s != nullptr ? *s : "<none>";
    }
    // False for a missing key as well: the key has to be there and hold null.
    bool is_null() const { return v != nullptr && v->is_null(); }
    bool has(std::string_view key) const { return v != nullptr && v->find(key) != nullptr; }
    std::size_t size() const {
        const auto* a = v != nullptr ? v->as_array() : nullptr;
        return a != nullptr ? a->size() : 0;
    }
};

// Owns the JSON tree that the J views point into. parse(a)["id"].as_string() works on a temporary
// because as_string copies before the statement ends; a view kept longer needs a named Parsed.
struct Parsed {
    json::Value value;
    J operator[](std::string_view key) const { return J{&value}[key]; }
    std::string as_string() const { return J{&value}.as_string(); }
};

class library_commands : public library_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        folder_unlock_state().reset_for_testing();
        events_ = std::make_shared<EventLog>();
        platform::install_app_handle(events_);
        ASSERT_TRUE(register_folder_commands(dispatcher_));
    }
    void TearDown() override {
        folder_unlock_state().reset_for_testing();
        LibraryTest::TearDown();
    }

    CommandAnswer call(std::string name, std::string args) {
        return testing::answer_of(dispatcher_, std::move(name), std::move(args));
    }
    static CommandAnswer error(ErrorCode code) { return testing::rejected(serialize_app_error(app_error(code))); }
    static CommandAnswer error(ErrorCode code, std::string_view detail) {
        return testing::rejected(serialize_app_error(app_error_with_detail(code, detail)));
    }
    static Parsed parse(const CommandAnswer& a) {
        auto v = json::parse_value(a.json);
        EXPECT_TRUE(v.has_value()) << a.json;
        return Parsed{v ? std::move(*v) : json::Value()};
    }
    // Creates a folder through the command and answers its id.
    std::string create(std::string name, std::optional<std::string> parent = std::nullopt) {
        const std::string args = "{\"name\":" + testing::json_string(name) +
                                 (parent ? ",\"parentId\":" + testing::json_string(*parent) : "") + "}";
        const auto a = call("folder_create", args);
        EXPECT_EQ(a.kind, CommandAnswer::Kind::Json) << a.json;
        // Drops the notice of the creation, so that tests count only the events of the commands
        // they look at.
        events_->take();
        return parse(a)["id"].as_string();
    }
    // Writes the hash straight into the stored folder instead of calling folder_lock_set, so it
    // needs no password and the tests expect no notice from it. The folder then counts as closed
    // until mark_folder_unlocked. An unknown id changes nothing and goes unreported.
    static void lock(const std::string& id) {
        ASSERT_TRUE(modify_folders([&](std::vector<StoredFolder>& folders) -> Result<ListChange> {
            for (auto& f : folders) {
                if (f.id == id) f.lockHash = "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYQ";
            }
            return ListChange::Save;
        }));
    }
    static std::vector<StoredFolder> folders() { return load_folders().value(); }
    // Returns a reference into the given list. by_id(folders(), a).color works because the
    // temporary list lives to the end of the statement, but the reference must not be kept beyond
    // it. An unknown id throws, which GoogleTest reports as a failure.
    static const StoredFolder& by_id(const std::vector<StoredFolder>& list, std::string_view id) {
        for (const auto& f : list) {
            if (f.id == id) return f;
        }
        throw std::runtime_error("no folder");
    }
    static Vorgang saved_in(std::optional<std::string> folder, Strings labels = {}) {
        Vorgang v = dictation();
        v.folderId = std::move(folder);
        v.labels = std::move(labels);
        EXPECT_TRUE(save_vorgang(v));
        return v;
    }
    static std::string ids_json(const Strings& ids) {
        std::string out = "[";
        for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + testing::json_string(ids[i]);
        return out + "]";
    }

    Dispatcher dispatcher_;
    std::shared_ptr<EventLog> events_;
};

TEST_F(library_commands, RegistersTheFolderCommandsWithTheirActions) {
    // An exact count: a command added to the registration has to raise it. Below, folder_unlock
    // and folder_unlock_owner share one action, and label_update answers an empty text in place of
    // one.
    EXPECT_EQ(dispatcher_.registered_count(), 18u);
    EXPECT_EQ(dispatcher_.registered_ui_action("folder_lock_set"), "folder.lock");
    EXPECT_EQ(dispatcher_.registered_ui_action("folder_unlock"), "folder.unlock");
    EXPECT_EQ(dispatcher_.registered_ui_action("folder_unlock_owner"), "folder.unlock");
    EXPECT_EQ(dispatcher_.registered_ui_action("folder_lock_reset"), "folder.lock_reset");
    EXPECT_EQ(dispatcher_.registered_kind("folder_lock_reset"), CommandKind::Async);
    EXPECT_EQ(dispatcher_.registered_ui_action("folder_create"), "folder.create");
    EXPECT_EQ(dispatcher_.registered_ui_action("vorgang_move"), "folder.move_recordings");
    EXPECT_EQ(dispatcher_.registered_ui_action("folder_lock_remove"), "folder.unlock_remove");
    EXPECT_EQ(dispatcher_.registered_ui_action("label_update"), "");
    EXPECT_EQ(dispatcher_.registered_ui_action("vorgang_labels"), "label.assign");
}

TEST_F(library_commands, FolderCreateCleansChecksTheParentAndAnswersWithoutTheHash) {
    // The slash goes and the spaces around it close up to one, so the name becomes Kunden
    // Projekte. With no colour given the folder is slate, and the id has the 36 characters of a
    // UUID in text form.
    const auto a = call("folder_create", R"({"name":"  Kunden / Projekte ","parentId":null})");
    ASSERT_EQ(a.kind, CommandAnswer::Kind::Json) << a.json;
    const auto v = parse(a);
    EXPECT_EQ(v["name"].as_string(), "Kunden Projekte");
    EXPECT_TRUE(v["parentId"].is_null());
    EXPECT_EQ(v["color"].as_string(), "slate");
    EXPECT_EQ(v["id"].as_string().size(), 36u);
    EXPECT_FALSE(J{&v.value}.has("hash"));
    EXPECT_EQ(events_->take(), kChanged);
    const std::string parent = v["id"].as_string();

    const auto child = call("folder_create", R"({"name":"Sub","parentId":")" + parent + "\"}");
    EXPECT_EQ(parse(child)["parentId"].as_string(), parent);
    events_->take();

    // JSON turns the double backslash into one, so this name holds only slashes, a backslash and
    // spaces. Cleaning leaves nothing, hence name_empty.
    EXPECT_EQ(call("folder_create", R"({"name":" // \\ / "})"), error(ErrorCode::E_APP_03, "name_empty"));
    EXPECT_EQ(call("folder_create", R"({"name":"X","parentId":"nope"})"), error(ErrorCode::E_DATA_01));
    // A missing name is an argument error: nothing runs.
    const auto bad = call("folder_create", R"({"parentId":null})");
    EXPECT_EQ(bad.kind, CommandAnswer::Kind::Rejected);
    EXPECT_NE(bad.json.find("missing required key name"), std::string::npos) << bad.json;
    EXPECT_EQ(folders().size(), 2u);
    EXPECT_TRUE(events_->take().empty());
}

TEST_F(library_commands, FolderUpdateAndMove) {
    // The tree is A, then B inside A, then C inside B. An unknown colour such as orange is skipped
    // while the name in the same call is applied and the call succeeds; teal is known and is
    // stored.
    const std::string a = create("A");
    const std::string b = create("B", a);
    const std::string c = create("C", b);
    EXPECT_EQ(call("folder_update", R"({"id":")" + a + R"(","color":"orange","name":"Neu"})"),
              testing::resolved("null"));
    EXPECT_EQ(by_id(folders(), a).color, "slate");
    EXPECT_EQ(by_id(folders(), a).name, "Neu");
    ASSERT_EQ(call("folder_update", R"({"id":")" + a + R"(","color":"teal"})").kind, CommandAnswer::Kind::Json);
    EXPECT_EQ(by_id(folders(), a).color, "teal");
    EXPECT_EQ(call("folder_update", R"({"id":"nope","name":"x"})"), error(ErrorCode::E_DATA_01));
    // Two updates succeeded and the one with an unknown id failed, so there are two notices: the
    // refused call sends none.
    EXPECT_EQ(events_->take(), (Strings{"folders-changed:null", "folders-changed:null"}));

    // Under its own sub-folder, under itself, under an unknown parent, an unknown folder.
    EXPECT_EQ(call("folder_move", R"({"id":")" + a + R"(","parentId":")" + c + "\"}"),
              error(ErrorCode::E_APP_03, "folder_cycle"));
    EXPECT_EQ(call("folder_move", R"({"id":")" + b + R"(","parentId":")" + b + "\"}"),
              error(ErrorCode::E_APP_03, "folder_cycle"));
    EXPECT_EQ(call("folder_move", R"({"id":")" + b + R"(","parentId":"nope"})"), error(ErrorCode::E_DATA_01));
    EXPECT_EQ(call("folder_move", R"({"id":"nope"})"), error(ErrorCode::E_DATA_01));
    EXPECT_TRUE(events_->take().empty());
    EXPECT_EQ(by_id(folders(), c).parentId, b);

    // Without parentId the folder moves to the top level.
    EXPECT_EQ(call("folder_move", R"({"id":")" + c + "\"}"), testing::resolved("null"));
    EXPECT_FALSE(by_id(folders(), c).parentId.has_value());
    EXPECT_EQ(events_->take(), kChanged);

    // A closed sub-folder cannot leave its closed parent.
    lock(a);
    EXPECT_EQ(call("folder_move", R"({"id":")" + b + "\"}"), error(ErrorCode::E_LOCK_01, "folder"));
    EXPECT_EQ(by_id(folders(), b).parentId, a);
    // A closed folder can still be renamed.
    EXPECT_EQ(call("folder_update", R"({"id":")" + a + R"(","name":"Geheim"})"), testing::resolved("null"));
}

TEST_F(library_commands, FolderDeleteMovesOrDeletesTheSubtreesRecordings) {
    // Top holds Mid and Mid holds Low. Deleting Mid removes Low too, so four folders become two,
    // and the recordings of both go to Top, the parent of the deleted folder. Top itself has no
    // parent, so deleting it leaves them in no folder.
    const std::string top = create("Top");
    const std::string mid = create("Mid", top);
    const std::string low = create("Low", mid);
    const std::string other = create("Other");
    const Vorgang in_mid = saved_in(mid);
    const Vorgang in_low = saved_in(low);
    const Vorgang in_other = saved_in(other);

    EXPECT_EQ(call("folder_delete", R"({"id":")" + mid + R"(","deleteRecordings":false})"),
              testing::resolved("null"));
    EXPECT_EQ(events_->take(), kChanged);
    EXPECT_EQ(folders().size(), 2u);
    EXPECT_EQ(load_vorgang(in_mid.id)->folderId, top);
    EXPECT_EQ(load_vorgang(in_low.id)->folderId, top);
    EXPECT_EQ(load_vorgang(in_other.id)->folderId, other);

    EXPECT_EQ(call("folder_delete", R"({"id":")" + top + R"(","deleteRecordings":false})"),
              testing::resolved("null"));
    EXPECT_FALSE(load_vorgang(in_mid.id)->folderId.has_value());

    EXPECT_EQ(call("folder_delete", R"({"id":")" + other + R"(","deleteRecordings":true})"),
              testing::resolved("null"));
    EXPECT_EQ(load_vorgang(in_other.id).error().code, "E-DATA-01");
    EXPECT_EQ(index_ids(), (Strings{in_mid.id, in_low.id}));
    EXPECT_TRUE(folders().empty());

    EXPECT_EQ(call("folder_delete", R"({"id":"nope","deleteRecordings":true})"), error(ErrorCode::E_DATA_01));
    EXPECT_EQ(call("folder_delete", R"({"id":"x","deleteRecordings":"yes"})").kind, CommandAnswer::Kind::Rejected);
}

TEST_F(library_commands, FolderDeleteRefusesAClosedFolderAnywhereInTheSubtree) {
    const std::string open = create("Open");
    const std::string closed = create("Closed", open);
    const Vorgang v = saved_in(open);
    lock(open);
    lock(closed);
    // Open is unlocked again, so the first refusal can only come from Closed beneath it. Nothing
    // may be half done: both folders and the recording stay, and no notice goes out.
    mark_folder_unlocked(open);
    events_->take();
    EXPECT_EQ(call("folder_delete", R"({"id":")" + open + R"(","deleteRecordings":true})"),
              error(ErrorCode::E_LOCK_01, "folder"));
    EXPECT_EQ(call("folder_delete", R"({"id":")" + closed + R"(","deleteRecordings":true})"),
              error(ErrorCode::E_LOCK_01, "folder"));
    EXPECT_EQ(folders().size(), 2u);
    EXPECT_EQ(load_vorgang(v.id)->folderId, open);
    EXPECT_TRUE(events_->take().empty());
}

TEST_F(library_commands, VorgangMoveEmitsOnlyOnSuccess) {
    const std::string f = create("F");
    const Vorgang a = saved_in(std::nullopt);
    EXPECT_EQ(call("vorgang_move", R"({"ids":)" + ids_json({a.id}) + R"(,"folderId":")" + f + "\"}"),
              testing::resolved("null"));
    EXPECT_EQ(load_vorgang(a.id)->folderId, f);
    EXPECT_EQ(events_->take(), kChanged);
    EXPECT_EQ(call("vorgang_move", R"({"ids":)" + ids_json({a.id}) + R"(,"folderId":"nope"})"),
              error(ErrorCode::E_DATA_01));
    lock(f);
    // No folderId means out of any folder. The source folder is locked, so the recording stays
    // put, even though there is no target that would need unlocking.
    EXPECT_EQ(call("vorgang_move", R"({"ids":)" + ids_json({a.id}) + "}"), error(ErrorCode::E_LOCK_01, "folder"));
    EXPECT_EQ(load_vorgang(a.id)->folderId, f);
    EXPECT_TRUE(events_->take().empty());
    EXPECT_EQ(call("vorgang_move", R"({"ids":"one"})").kind, CommandAnswer::Kind::Rejected);
}

// Holds the batch that saves `id` in its follow-ups (outside the store
// lock, after the chunk's index write) until released.
class HeldFollowUps final : public LibraryFollowUps {
public:
    explicit HeldFollowUps(std::string id) : id_(std::move(id)) {}
    // Recordings other than the chosen one pass straight through. For the chosen one the calling
    // thread stops here; wait gives up mutex_ meanwhile, so release can set the flag. The
    // predicate keeps a stray wake-up from ending the hold, and a release that came first lets the
    // call through at once.
    void queue_search_reindex(std::string_view id) override {
        if (id != id_) return;
        std::unique_lock lock(mutex_);
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
    }
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, ::test_support::kOtherThreadWait, [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::string id_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    bool released_ = false;
};

// Moving, labelling or unfiling many recordings takes a while; the thread
// that delivers the calls (the shell's) goes on meanwhile, so a listing asked
// for during a batch is answered before it. The batch's own answer and notice
// still follow its end.
TEST_F(library_commands, ABatchLeavesTheDeliveringThreadFreeForAListing) {
    ASSERT_TRUE(register_pill_commands(dispatcher_));
    const auto new_label = [&](const std::string& name) {
        return parse(call("label_create", R"({"name":")" + name + R"(","color":"red"})"))["id"].as_string();
    };
    const std::string f = create("F");
    const std::string l = new_label("L");
    // prepare runs inside the loop, just before its own batch, and done checks the stored
    // recording afterwards. The lambdas hold f and l by reference, so both must outlive the cases.
    struct Case {
        std::string command;
        std::function<std::pair<Vorgang, std::string>()> prepare;  // the recording the batch holds, the arguments
        std::function<void(const Vorgang&)> done;
    };
    const std::vector<Case> cases = {
        {"vorgang_move",
         [&] {
             const Vorgang v = saved_in(std::nullopt);
             return std::pair(v, R"({"ids":)" + ids_json({v.id}) + R"(,"folderId":")" + f + "\"}");
         },
         [&](const Vorgang& v) { EXPECT_EQ(v.folderId, f); }},
        {"vorgang_labels",
         [&] {
             const Vorgang v = saved_in(std::nullopt);
             return std::pair(v, R"({"ids":)" + ids_json({v.id}) + R"(,"add":)" + ids_json({l}) + R"(,"remove":[]})");
         },
         [&](const Vorgang& v) { EXPECT_EQ(v.labels, Strings{l}); }},
        {"folder_delete",
         [&] {
             const std::string g = create("G", f);
             return std::pair(saved_in(g), R"({"id":")" + g + R"(","deleteRecordings":false})");
         },
         [&](const Vorgang& v) { EXPECT_EQ(v.folderId, f) << "moved up into the parent"; }},
        {"label_delete",
         [&] {
             const std::string gone = new_label("Weg");
             return std::pair(saved_in(std::nullopt, {gone}), R"({"id":")" + gone + "\"}");
         },
         [&](const Vorgang& v) { EXPECT_TRUE(v.labels.empty()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Keeps the pair alive, as v and args refer into it.
        const auto prepared = c.prepare();
        const Vorgang& v = prepared.first;
        const std::string& args = prepared.second;
        // Preparing a label sends a notice of its own, which must not count for the batch.
        events_->take();
        const auto held = std::make_shared<HeldFollowUps>(v.id);
        // Installed only after prepare, so a save made while preparing cannot stop in the hold
        // with nobody there to release it.
        install_library_follow_ups(held);
        testing::Answers answers;
        // The shell's thread: the batch, then the listing, one after the other.
        std::thread shell([&] {
            auto batch = testing::make_call(c.command, "main", args, answers.resolver_for(0));
            // If dispatch ran the batch on this thread, it would stop in the hold and the listing
            // below would not be sent.
            EXPECT_TRUE(dispatcher_.dispatch(batch));
            auto list = testing::make_call("vorgaenge_list", "main", "{}", answers.resolver_for(1));
            EXPECT_TRUE(dispatcher_.dispatch(list));
        });
        EXPECT_TRUE(held->wait_held());
        const auto listed = answers.wait(1, ::test_support::kOtherThreadWait);
        // These checks have to be EXPECT: leaving the body early would destroy a thread that is
        // still joinable, which ends the program.
        EXPECT_TRUE(listed.has_value()) << "the listing waits for the batch";
        EXPECT_FALSE(answers.peek(0).has_value()) << "the batch is still held";
        EXPECT_TRUE(events_->take().empty()) << "no notice before the batch ends";
        // Release comes before join: a batch running on the shell thread would otherwise keep join
        // waiting forever.
        held->release();
        shell.join();
        install_library_follow_ups(nullptr);
        EXPECT_EQ(answers.wait(0), testing::resolved("null"));
        if (listed) {
            EXPECT_EQ(listed->kind, CommandAnswer::Kind::Json);
            EXPECT_NE(listed->json.find(v.id), std::string::npos);
        }
        c.done(*load_vorgang(v.id));
        EXPECT_EQ(events_->take(), kChanged);
    }
}

TEST_F(library_commands, LabelCreateFoldsOnlyAsciiCase) {
    const auto first = call("label_create", R"({"name":"KUNDE","color":"red"})");
    ASSERT_EQ(first.kind, CommandAnswer::Kind::Json) << first.json;
    log().clear();
    // Spaces are trimmed and ASCII case is ignored, so Kunde is the stored KUNDE. The answer is
    // the first one again, still red and not blue.
    const auto same = call("label_create", R"({"name":" Kunde ","color":"blue"})");
    EXPECT_EQ(same, first);
    EXPECT_TRUE(log().calls().empty());  // nothing written, nothing journaled
    EXPECT_EQ(load_labels()->size(), 1u);

    // Ü and ü are not ASCII, so KÜNDE and Künde stay two labels. lila is not a known colour and
    // becomes slate.
    const auto umlaut = call("label_create", R"({"name":"KÜNDE","color":"blue"})");
    const auto other = call("label_create", R"({"name":"Künde","color":"lila"})");
    EXPECT_NE(parse(umlaut)["id"].as_string(), parse(other)["id"].as_string());
    EXPECT_EQ(parse(other)["color"].as_string(), "slate");
    EXPECT_EQ(load_labels()->size(), 3u);
    // Four creates succeeded, including the repeat that wrote nothing, which still sends its
    // notice.
    EXPECT_EQ(events_->take(), (Strings(4, "folders-changed:null")));
    EXPECT_EQ(call("label_create", R"({"name":"/","color":"red"})"), error(ErrorCode::E_APP_03, "name_empty"));
    EXPECT_EQ(call("label_create", R"({"name":"x"})").kind, CommandAnswer::Kind::Rejected);
    EXPECT_TRUE(events_->take().empty());
}

TEST_F(library_commands, LabelUpdateDeleteAndAssign) {
    const std::string a(parse(call("label_create", R"({"name":"A","color":"red"})"))["id"].as_string());
    const std::string b(parse(call("label_create", R"({"name":"B","color":"red"})"))["id"].as_string());
    events_->take();
    // An update may give a label a name that another one has, where a create would answer with the
    // existing label. A null colour leaves red as it is.
    EXPECT_EQ(call("label_update", R"({"id":")" + b + R"(","name":"A","color":null})"), testing::resolved("null"));
    EXPECT_EQ(load_labels()->at(1), (Label{b, "A", "red"}));
    EXPECT_EQ(call("label_update", R"({"id":"nope","color":"red"})"), error(ErrorCode::E_DATA_01));

    const Vorgang v = saved_in(std::nullopt);
    const Vorgang w = saved_in(std::nullopt, {"gone"});
    // The repeated a is added once, in order of first appearance. w also loses gone, a label that
    // is not in the stored list.
    EXPECT_EQ(call("vorgang_labels", R"({"ids":)" + ids_json({v.id, w.id}) + R"(,"add":)" + ids_json({a, b, a}) +
                                         R"(,"remove":[]})"),
              testing::resolved("null"));
    EXPECT_EQ(load_vorgang(v.id)->labels, (Strings{a, b}));
    EXPECT_EQ(load_vorgang(w.id)->labels, (Strings{a, b}));
    EXPECT_EQ(call("vorgang_labels", R"({"ids":[],"add":[]})").kind, CommandAnswer::Kind::Rejected);

    EXPECT_EQ(call("label_delete", R"({"id":")" + a + "\"}"), testing::resolved("null"));
    EXPECT_EQ(load_vorgang(v.id)->labels, Strings{b});
    EXPECT_EQ(load_labels()->size(), 1u);
    EXPECT_EQ(call("label_delete", R"({"id":"unknown"})"), testing::resolved("null"));
    EXPECT_EQ(load_vorgang(w.id)->labels, Strings{b});
    // The four notices are from the update, the assignment and the two deletes; deleting an
    // unknown label counts as success and is announced as well.
    EXPECT_EQ(events_->take(), (Strings(4, "folders-changed:null")));
}

TEST_F(library_commands, LockRemoveLockAllCancelAndZipName) {
    const std::string f = create("..Q3: Plan/Ist");
    lock(f);
    EXPECT_EQ(call("folder_lock_remove", R"({"id":")" + f + "\"}"), error(ErrorCode::E_LOCK_01, "folder"));
    mark_folder_unlocked(f);
    EXPECT_EQ(call("folder_lock_remove", R"({"id":"nope"})"), error(ErrorCode::E_DATA_01));
    EXPECT_TRUE(events_->take().empty());
    EXPECT_EQ(call("folder_lock_remove", R"({"id":")" + f + "\"}"), testing::resolved("null"));
    EXPECT_FALSE(by_id(folders(), f).lockHash.has_value());
    EXPECT_EQ(events_->take(), kChanged);

    // The hash was removed above, so it is set again. With the unlock mark no folder counts as
    // locked, and folders_lock_all takes the mark back.
    lock(f);
    mark_folder_unlocked(f);
    EXPECT_TRUE(locked_folder_ids().none());
    EXPECT_EQ(call("folders_lock_all", "{}"), testing::resolved("null"));
    EXPECT_TRUE(locked_folder_ids().contains(f));
    EXPECT_EQ(events_->take(), kChanged);

    // The cancel request is a flag outside the fixture. It is cleared first so that only the
    // command can have set it, and cleared again so that later code does not find it set.
    processing::clear_folder_export_cancel();
    EXPECT_EQ(call("folder_export_cancel", "{}"), testing::resolved("null"));
    EXPECT_TRUE(processing::folder_export_cancel_requested());
    processing::clear_folder_export_cancel();

    const auto name = call("folder_zip_name", R"({"id":")" + f + "\"}");
    ASSERT_EQ(name.kind, CommandAnswer::Kind::Json);
    const std::string text(parse(name).as_string());
    // The date is checked by its first two digits and by length, so the test does not depend on
    // the day it runs: 11 characters of name, a space, 10 of date and 4 of .zip make 26.
    EXPECT_TRUE(text.starts_with("Q3 Plan Ist 20")) << text;
    EXPECT_TRUE(text.ends_with(".zip")) << text;
    EXPECT_EQ(text.size(), std::string("Q3 Plan Ist 2025-03-07.zip").size());
    EXPECT_EQ(call("folder_zip_name", R"({"id":"nope"})"), error(ErrorCode::E_DATA_01));
    EXPECT_TRUE(events_->take().empty());
}

TEST_F(library_commands, FoldersListAnswersTheOverview) {
    // The names tell the sort orders apart. Byte order would put Gamma before beta, as capitals
    // come first; the expected Alpha, beta shows that case is ignored. Alpha is also created last,
    // so creation order would fail as well.
    const std::string b = create("beta");
    const std::string g = create("Gamma", b);
    const std::string a = create("Alpha");
    lock(g);
    saved_in(b);
    ASSERT_EQ(call("label_create", R"({"name":"zeta","color":"red"})").kind, CommandAnswer::Kind::Json);
    ASSERT_EQ(call("label_create", R"({"name":"Eta","color":"teal"})").kind, CommandAnswer::Kind::Json);
    events_->take();
    const auto list = call("folders_list", "null");
    ASSERT_EQ(list.kind, CommandAnswer::Kind::Json) << list.json;
    const std::string created_b = R"({"id":")" + b + R"(","name":"beta","parentId":null,"color":"slate",)";
    EXPECT_NE(list.json.find(created_b + R"("locked":false,"sealed":false,"count":1})"), std::string::npos)
        << list.json;
    EXPECT_NE(list.json.find(R"("name":"Gamma","parentId":")" + b + R"(","color":"slate","locked":true,"sealed":true,"count":0})"),
              std::string::npos)
        << list.json;
    const auto v = parse(list);
    ASSERT_EQ(v["folders"].size(), 3u);
    EXPECT_EQ(v["folders"][0]["id"].as_string(), a);
    EXPECT_EQ(v["folders"][1]["id"].as_string(), b);
    EXPECT_EQ(v["labels"][0]["name"].as_string(), "Eta");
    EXPECT_EQ(v["labels"][1]["name"].as_string(), "zeta");
    EXPECT_TRUE(events_->take().empty());
}

TEST_F(library_commands, ConcurrentCreatesBesideASyncWriteBackLoseNothing) {
    constexpr int kThreads = 8;
    constexpr int kEach = 6;
    std::atomic<bool> stop{false};
    std::atomic<int> synced{0};
    std::thread sync([&] {
        // The write-back of synchronised folders goes through the same writer.
        for (int i = 0; !stop.load() || i < 5; ++i) {
            // The loop runs until the workers are done and at least five times, so a few of these
            // saves happen even when the workers finish early.
            ASSERT_TRUE(modify_folders([&](std::vector<StoredFolder>& list) -> Result<ListChange> {
                StoredFolder f;
                f.id = "sync-" + std::to_string(i);
                f.name = f.id;
                list.push_back(f);
                return ListChange::Save;
            }));
            // Set after the save, so it counts finished additions; the total below relies on that.
            synced = i + 1;
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string n = std::to_string(t) + "-" + std::to_string(i);
                // Odd workers create folders and even ones labels, 4 threads of each with 6 names,
                // so 24 of each. The names differ, because label_create would answer a repeated
                // name with the existing label and the count would fall short.
                EXPECT_EQ(call(t % 2 ? "folder_create" : "label_create",
                               R"({"name":"N)" + n + R"(","color":"red"})")
                              .kind,
                          CommandAnswer::Kind::Json);
            }
        });
    }
    // The order matters: the write-back may stop only after the workers are done, and synced is
    // final only after sync has joined.
    for (auto& w : workers) w.join();
    stop = true;
    sync.join();
    const auto list = folders();
    // Equality catches a lost update from either side: had two writers read the same list, the
    // later save would drop the folder the earlier one added.
    EXPECT_EQ(list.size(), static_cast<std::size_t>(kThreads / 2 * kEach + synced.load()));
    EXPECT_EQ(load_labels()->size(), static_cast<std::size_t>(kThreads / 2 * kEach));
    // Other writers may hold the lock while one command emits, so only the count is checked here.
    EXPECT_EQ(events_->take().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace dovar::commands
