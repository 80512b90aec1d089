// Devices as sync-probe processes against one test sync server, where
// something another device sent cannot be taken at once: entries sealed
// under another password of a shared folder, a snapshot with an object that
// does not apply or that lies below the floor, a value this version cannot
// read, an event that never ends, a new installation key. Nothing is
// dropped for good, nothing stalls, nothing grows without bound.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/sync_server/sync_server.h"
#include "../support/temp_data_folder.h"
#include "probe/probe_process.h"

namespace dovar::sync_test {
namespace {

using json::Value;
using namespace std::chrono_literals;

std::string text_of(const Value& v) { return ProbeProcess::text_of(v); }

struct Device : ProbeDevice {
    std::string name;

    Value ok(const std::string& line) const { return probe->ok(line); }
    // The command through the dispatcher, as the page calls it.
    Value invoke(std::string_view command, const std::string& args) const { return ok(invoke_line(command, args)); }
    std::string round_error() const { return probe->error_code(R"({"cmd":"round"})"); }
    void round() const { EXPECT_EQ(round_error(), "") << name << "'s round failed"; }
    Value status() const { return invoke("sync_status", "{}"); }
    std::uint64_t count(std::string_view member) const {
        const Value s = status();
        const Value* n = s.find(member);
        return n && n->as_number() ? n->as_number()->u : 0;
    }
    std::vector<std::string> unreadable() const {
        std::vector<std::string> out;
        const Value s = status();
        if (const Value* list = s.find("unreadableFolders"); list && list->as_array()) {
            for (const Value& f : *list->as_array()) out.push_back(*f.as_string());
        }
        return out;
    }
    std::string title(const std::string& recording) const {
        const Value o = ok(R"({"cmd":"object","kind":"recording","id":)" + json_quoted(recording) + "}");
        if (answer_text(o, "state") != "present") return answer_text(o, "state");
        const Value* v = o.find("value");
        return v ? answer_text(*v, "title") : std::string();
    }
    std::string recording(std::string_view title, std::string_view folder = {}) const {
        std::string line = R"({"cmd":"recording","title":)" + json_quoted(title);
        if (!folder.empty()) line += R"(,"folderId":)" + json_quoted(folder);
        const Value id = ok(line + "}");
        return id.is_string() ? *id.as_string() : std::string();
    }
    std::size_t pending_in_state() const {
        const Value s = ok(R"({"cmd":"state"})");
        const Value* list = s.find("pendingSealed");
        return list && list->as_array() ? list->as_array()->size() : 0;
    }
};

constexpr std::string_view kFolder = "0193c1f2-7b1a-7cc0-9f00-aa11bb22cc33";

std::string share_args(std::string_view password) {
    return R"({"folderId":")" + std::string(kFolder) + R"(","password":)" + json_quoted(password) + R"(,"share":true})";
}
std::string lock_args(std::string_view password) {
    return R"({"id":")" + std::string(kFolder) + R"(","password":)" + json_quoted(password) + "}";
}

class kept_changes : public ::testing::Test {
protected:
    Device& start(const std::string& name) {
        Device& d = devices_[name];
        d.name = name;
        static_cast<ProbeDevice&>(d) = start_probe_device(server_, folder_.root(), name);
        // Rounds run when the test asks.
        d.ok(R"({"cmd":"timing","debounce":3600000,"interval":3600000,"idlePoll":200,"backoffFirst":100,"backoffCap":300})");
        d.ok(R"({"cmd":"sync_prefs","recordings":true,"library":true,"audio":true})");
        return d;
    }

    void enable(Device& d) {
        ASSERT_TRUE(d.ok(R"({"cmd":"enable"})").is_object());
        d.round();
    }

    void join(Device& joiner, Device& by) { join_probe_device(server_, joiner, by, joiner.name); }

    std::uint64_t head() {
        std::uint64_t h = 0;
        server_.with_account("account-1", [&](test_support::SyncAccount& a) { h = a.head; });
        return h;
    }

    std::size_t requests_of(std::string_view route, const std::string& token) const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) {
            n += r.target.starts_with(route) && r.header("Authorization") == "Bearer " + token;
        }
        return n;
    }

    test_support::TempDataFolder folder_{"dovar-kept-changes"};
    test_support::SyncServer server_;
    std::map<std::string, Device> devices_;
};

// A locked folder shared on A, its password changed on A, shared on B with
// the new one: the key follows the password and A's recordings go out
// again under it, so both hold every recording. When the password goes
// back to the old one, B is asked for it and then opens the rest.
TEST_F(kept_changes, APasswordChangeResharesTheFolder) {
    Device& a = start("A");
    Device& b = start("B");
    enable(a);
    a.ok(R"({"cmd":"folder","value":{"id":")" + std::string(kFolder) + R"(","name":"Geheim"}})");
    const std::string first = a.recording("vor dem Wechsel", kFolder);
    a.invoke("folder_lock_set", lock_args("Kirschblüte"));
    a.invoke("sync_folder_share", share_args("Kirschblüte"));
    a.round();

    a.invoke("folder_unlock", lock_args("Kirschblüte"));
    a.invoke("folder_lock_set", lock_args("Apfelbaum"));
    const std::string second = a.recording("nach dem Wechsel", kFolder);
    a.round();

    join(b, a);
    b.round();
    EXPECT_EQ(b.title(first), "absent") << "no key for the folder yet";
    b.invoke("sync_folder_share", share_args("Apfelbaum"));
    const std::string third = b.recording("von B", kFolder);
    b.round();
    a.round();
    for (const Device* d : {&a, &b}) {
        EXPECT_EQ(d->title(first), "vor dem Wechsel") << d->name;
        EXPECT_EQ(d->title(second), "nach dem Wechsel") << d->name;
        EXPECT_EQ(d->title(third), "von B") << d->name;
        EXPECT_EQ(d->count("pendingSealed"), 0u) << d->name;
        EXPECT_TRUE(d->unreadable().empty()) << d->name;
    }

    // Back to the old password on A: B holds only the key of the newer one.
    a.invoke("folder_unlock", lock_args("Apfelbaum"));
    a.invoke("folder_lock_set", lock_args("Kirschblüte"));
    const std::string fourth = a.recording("wieder das alte", kFolder);
    a.round();
    b.round();
    EXPECT_EQ(b.title(fourth), "absent");
    EXPECT_EQ(b.unreadable(), std::vector<std::string>{std::string(kFolder)});
    EXPECT_GT(b.count("pendingSealed"), 0u);
    b.invoke("sync_folder_share", share_args("Kirschblüte"));
    b.round();
    a.round();
    for (const Device* d : {&a, &b}) {
        for (const auto& [id, title] : std::map<std::string, std::string>{
                 {first, "vor dem Wechsel"}, {second, "nach dem Wechsel"}, {third, "von B"}, {fourth, "wieder das alte"}}) {
            EXPECT_EQ(d->title(id), title) << d->name;
        }
        EXPECT_EQ(d->count("pendingSealed"), 0u) << d->name;
        EXPECT_TRUE(d->unreadable().empty()) << d->name;
    }
    // A password that opens nothing kept here is refused as a wrong one.
    EXPECT_EQ(b.probe->error_code(invoke_line("sync_folder_share", share_args("falsch"))), "E-LOCK-02");
}

// A and B lock the shared folder with different passwords before either
// sends: each is told it cannot open the other's recordings. Each then
// enters the other's password, which its own lock refuses but which opens
// what came from there: kept as a former key, it opens the rest too.
TEST_F(kept_changes, TwoPasswordsSetApartAreEachEnteredOnTheOther) {
    Device& a = start("A");
    Device& b = start("B");
    enable(a);
    a.ok(R"({"cmd":"folder","value":{"id":")" + std::string(kFolder) + R"(","name":"Geheim"}})");
    a.round();
    join(b, a);
    b.round();

    const std::string from_a = a.recording("von A", kFolder);
    const std::string from_b = b.recording("von B", kFolder);
    a.invoke("folder_lock_set", lock_args("Kirschblüte"));
    a.invoke("sync_folder_share", share_args("Kirschblüte"));
    b.invoke("folder_lock_set", lock_args("Apfelbaum"));
    b.invoke("sync_folder_share", share_args("Apfelbaum"));
    a.round();
    b.round();
    a.round();
    for (Device* d : {&a, &b}) {
        EXPECT_EQ(d->unreadable(), std::vector<std::string>{std::string(kFolder)}) << d->name;
    }
    EXPECT_EQ(a.title(from_b), "absent");
    EXPECT_EQ(b.title(from_a), "absent");

    a.invoke("sync_folder_share", share_args("Apfelbaum"));
    b.invoke("sync_folder_share", share_args("Kirschblüte"));
    const std::string later = a.recording("danach von A", kFolder);
    a.round();
    b.round();
    a.round();
    for (const Device* d : {&a, &b}) {
        EXPECT_EQ(d->title(from_a), "von A") << d->name;
        EXPECT_EQ(d->title(from_b), "von B") << d->name;
        EXPECT_EQ(d->title(later), "danach von A") << d->name;
        EXPECT_EQ(d->count("pendingSealed"), 0u) << d->name;
        EXPECT_TRUE(d->unreadable().empty()) << d->name;
    }
}

// A snapshot whose audio object this device cannot store: everything else
// arrives, the one object is set aside and counted, and later rounds go on.
TEST_F(kept_changes, ASnapshotObjectThatDoesNotApplyIsSetAside) {
    Device& a = start("A");
    Device& b = start("B");
    enable(a);
    const std::string with_audio = a.recording("mit Audio");
    a.ok(R"({"cmd":"float_audio","id":)" + json_quoted(with_audio) + "}");
    const std::string plain = a.recording("ohne Audio");
    a.round();
    ASSERT_TRUE(a.ok(R"({"cmd":"snapshot"})").is_null());
    std::uint64_t floor = 0;
    server_.with_account("account-1", [&](test_support::SyncAccount& acc) { floor = acc.floor; });
    ASSERT_GT(floor, 0u) << "the log was compacted";

    join(b, a);
    for (int i = 0; i < 2; ++i) b.round();
    EXPECT_EQ(b.title(with_audio), "mit Audio");
    EXPECT_EQ(b.title(plain), "ohne Audio");
    EXPECT_EQ(b.count("setAside"), 1u);
    const Value state = b.ok(R"({"cmd":"state"})");
    EXPECT_EQ(state.find("cursor")->as_number()->u, head());
    const Value counts = b.ok(R"({"cmd":"diagnostics"})");
    EXPECT_NE(counts.find("sync.entry_rejected"), nullptr);
}

// A snapshot below the floor is refused before anything of it is applied:
// the rounds fail the same way each time and the kept entries do not grow.
TEST_F(kept_changes, ASnapshotBelowTheFloorAppliesNothing) {
    Device& a = start("A");
    Device& c = start("C");
    Device& b = start("B");
    enable(a);
    join(c, a);
    c.round();
    // C shares a folder A does not: A keeps C's entry sealed.
    c.ok(R"({"cmd":"folder","value":{"id":")" + std::string(kFolder) + R"(","name":"Geheim"}})");
    c.recording("von C", kFolder);
    c.invoke("folder_lock_set", lock_args("Kirschblüte"));
    c.invoke("sync_folder_share", share_args("Kirschblüte"));
    c.round();
    const std::string open = a.recording("offen");
    a.round();
    ASSERT_EQ(a.pending_in_state(), 1u);
    ASSERT_TRUE(a.ok(R"({"cmd":"snapshot"})").is_null());
    a.recording("danach");
    a.round();
    std::uint64_t seq = 0;
    server_.with_account("account-1", [&](test_support::SyncAccount& acc) { seq = acc.snapshot->seq; });
    server_.set_floor("account-1", seq + 1);

    join(b, a);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(b.round_error(), "E-SYNC-08") << "round " << i;
        EXPECT_EQ(b.pending_in_state(), 0u) << "round " << i;
    }
    EXPECT_EQ(b.title(open), "absent");
}

// A value this version cannot read is kept and counted, not dropped, and
// goes into this device's snapshot: a device restored from it after the log
// was compacted keeps and counts it too. The sender's next whole payload of
// the object stands for it everywhere.
TEST_F(kept_changes, AnUnreadableFolderValueIsKeptAndCounted) {
    Device& a = start("A");
    Device& b = start("B");
    Device& c = start("C");
    enable(a);
    join(b, a);
    b.round();
    a.ok(R"({"cmd":"push_raw","kind":"folders","id":"organization",)"
         R"("fields":{"labels/0193c1f2-7b1a-7cc0-9f00-1abe10000009":{"id":"0193c1f2-7b1a-7cc0-9f00-1abe10000009","name":42}}})");
    b.round();
    EXPECT_EQ(b.count("setAside"), 1u);
    b.round();
    EXPECT_EQ(b.count("setAside"), 1u) << "tried again, still kept";
    const Value state = b.ok(R"({"cmd":"state"})");
    EXPECT_EQ(state.find("cursor")->as_number()->u, head());

    ASSERT_TRUE(b.ok(R"({"cmd":"snapshot"})").is_null());
    std::uint64_t floor = 0;
    server_.with_account("account-1", [&](test_support::SyncAccount& acc) { floor = acc.floor; });
    ASSERT_GT(floor, 0u) << "the log was compacted";
    join(c, b);
    c.round();
    EXPECT_EQ(c.count("setAside"), 1u) << "restored from B's snapshot";
    EXPECT_EQ(c.ok(R"({"cmd":"state"})").find("cursor")->as_number()->u, head());

    a.ok(R"({"cmd":"folder","value":{"id":"f1","name":"Neu"}})");
    a.round();
    for (const Device* d : {&b, &c}) {
        d->round();
        EXPECT_EQ(d->count("setAside"), 0u) << d->name;
        const Value folders = d->ok(R"({"cmd":"object","kind":"folders","id":"organization"})");
        EXPECT_NE(text_of(folders).find("\"Neu\""), std::string::npos) << d->name << ": " << text_of(folders);
    }
}

// An event stream that never ends its event is dropped and opened again.
TEST_F(kept_changes, AnEventThatNeverEndsReopensTheStream) {
    Device& a = start("A");
    enable(a);
    a.ok(R"({"cmd":"start"})");
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (server_.open_streams() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(server_.open_streams(), 1u);
    const std::size_t opened = requests_of("/sync/events", a.token);
    const std::string piece = "data: " + std::string(8 * 1024, 'x') + "\n";
    for (int i = 0; i < 16; ++i) server_.send_event("account-1", "", piece);
    while (requests_of("/sync/events", a.token) == opened && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(requests_of("/sync/events", a.token), opened);
}

// A signing key made anew since activation stops the round before anything
// goes out: every peer would refuse what it signs.
TEST_F(kept_changes, ANewSigningKeyStopsTheRound) {
    Device& a = start("A");
    enable(a);
    a.recording("danach");
    const std::uint64_t before = head();
    const std::size_t pushes = requests_of("/sync/push", a.token);
    a.ok(R"({"cmd":"new_signing_key"})");
    EXPECT_EQ(a.round_error(), "E-SYNC-08");
    EXPECT_EQ(a.round_error(), "E-SYNC-08") << "every round, until sync is set up again";
    EXPECT_EQ(head(), before);
    EXPECT_EQ(requests_of("/sync/push", a.token), pushes);
    EXPECT_EQ(answer_text(a.status(), "state"), "error");
}

// A device away for a month while another rotates and compacts the log:
// coming back, it restores from the snapshot, keeps what it changed while
// away, and both end with every change, the later of two edits winning.
TEST_F(kept_changes, ADeviceAwayAcrossACompactionComesBackWhole) {
    constexpr std::uint64_t kMonthMs = 30ull * 24 * 60 * 60 * 1000;
    Device& a = start("A");
    Device& b = start("B");
    enable(a);
    join(b, a);
    const std::string shared = a.recording("gemeinsam");
    const std::string contested = a.recording("umstritten");
    const std::string doomed = a.recording("wird geloescht");
    a.round();
    b.round();
    const std::uint64_t left_at = b.ok(R"({"cmd":"state"})").find("cursor")->as_number()->u;

    // B, away: its edits wait in its journal.
    b.ok(R"({"cmd":"recording","id":)" + json_quoted(shared) + R"(,"title":"von B unterwegs"})");
    b.ok(R"({"cmd":"recording","id":)" + json_quoted(contested) + R"(,"title":"B frueher"})");
    const std::string away = b.recording("offline aufgenommen");

    // A, a month later: more edits, then a rotation with snapshot and compaction.
    a.ok(R"({"cmd":"clock_offset","offsetMs":)" + std::to_string(kMonthMs) + "}");
    a.ok(R"({"cmd":"recording","id":)" + json_quoted(shared) + R"(,"text":"Text von A"})");
    a.ok(R"({"cmd":"recording","id":)" + json_quoted(contested) + R"(,"title":"A spaeter"})");
    a.ok(R"({"cmd":"recording_delete","id":)" + json_quoted(doomed) + "}");
    const std::string meanwhile = a.recording("in der Zwischenzeit");
    a.round();
    server_.with_account("account-1", [](test_support::SyncAccount& acc) { acc.vault->rotateRequested = true; });
    a.round();
    std::uint64_t floor = 0;
    std::uint32_t epoch = 0;
    server_.with_account("account-1", [&](test_support::SyncAccount& acc) {
        floor = acc.floor;
        epoch = acc.vault->epoch;
    });
    ASSERT_GT(floor, left_at) << "B's cursor lies below the floor";
    ASSERT_EQ(epoch, 2u);

    b.ok(R"({"cmd":"clock_offset","offsetMs":)" + std::to_string(kMonthMs + 1000) + "}");
    b.round();
    a.round();
    for (const Device* d : {&a, &b}) {
        EXPECT_EQ(d->title(shared), "von B unterwegs") << d->name;
        EXPECT_EQ(d->title(contested), "A spaeter") << d->name;
        EXPECT_EQ(d->title(away), "offline aufgenommen") << d->name;
        EXPECT_EQ(d->title(meanwhile), "in der Zwischenzeit") << d->name;
        EXPECT_NE(d->title(doomed), "wird geloescht") << d->name;
        const Value o = d->ok(R"({"cmd":"object","kind":"recording","id":)" + json_quoted(shared) + "}");
        EXPECT_EQ(answer_text(*o.find("value"), "text"), "Text von A") << d->name;
        EXPECT_TRUE(d->ok(R"({"cmd":"journal"})").as_array()->empty()) << d->name;
        EXPECT_EQ(d->ok(R"({"cmd":"state"})").find("cursor")->as_number()->u, head()) << d->name;
    }
    EXPECT_EQ(text_of(a.ok(R"({"cmd":"contents"})")), text_of(b.ok(R"({"cmd":"contents"})")));
}

// A recording deleted on A while B, its clock ahead, edits it: the later
// edit brings the recording back, and its audio, deleted with it on A, goes
// on B too, so both hold the same.
TEST_F(kept_changes, ARecordingBroughtBackAfterItsDeletionHasTheSameAudioOnBoth) {
    Device& a = start("A");
    Device& b = start("B");
    enable(a);
    join(b, a);
    const std::string id = a.recording("mit Ton");
    a.ok(R"({"cmd":"audio","id":)" + json_quoted(id) + R"(,"ms":2000,"tone":440})");
    a.round();
    b.round();
    const auto audio_state = [&](const Device& d) {
        return answer_text(d.ok(R"({"cmd":"object","kind":"audio","id":)" + json_quoted(id) + "}"), "state");
    };
    ASSERT_EQ(audio_state(b), "present");

    b.ok(R"({"cmd":"clock_offset","offsetMs":60000})");
    a.ok(R"({"cmd":"recording_delete","id":)" + json_quoted(id) + "}");
    b.ok(R"({"cmd":"recording","id":)" + json_quoted(id) + R"(,"title":"doch behalten"})");
    b.round();
    a.round();
    b.round();
    for (const Device* d : {&a, &b}) {
        EXPECT_EQ(d->title(id), "doch behalten") << d->name;
        EXPECT_EQ(audio_state(*d), "absent") << d->name;
        EXPECT_TRUE(d->ok(R"({"cmd":"journal"})").as_array()->empty()) << d->name;
    }
    EXPECT_EQ(text_of(a.ok(R"({"cmd":"contents"})")), text_of(b.ok(R"({"cmd":"contents"})")));
}

// A recording sent before and now being processed again holds the
// snapshot back until a later round; a body past the block format's limit is not registered
// and the status says so. Neither fails.
TEST_F(kept_changes, SnapshotsWaitForQueuedRecordingsAndSkipOversizedBodies) {
    Device& a = start("A");
    enable(a);
    const std::string id = a.recording("eine Aufnahme");
    a.round();
    const auto snapshot_id = [&] {
        std::string out;
        server_.with_account("account-1", [&](test_support::SyncAccount& acc) {
            if (acc.snapshot) out = acc.snapshot->id;
        });
        return out;
    };
    a.ok(R"({"cmd":"recording_status","id":)" + json_quoted(id) + R"(,"status":"processing"})");
    EXPECT_TRUE(a.ok(R"({"cmd":"snapshot"})").is_null());
    EXPECT_EQ(snapshot_id(), "");
    const auto due = [&] {
        const Value state = a.ok(R"({"cmd":"state"})");
        const Value* flag = state.find("snapshotDue");
        return flag != nullptr && flag->as_bool() != nullptr && *flag->as_bool();
    };
    EXPECT_TRUE(due());
    a.ok(R"({"cmd":"recording_status","id":)" + json_quoted(id) + R"(,"status":"done"})");
    a.round();
    const std::string waited = snapshot_id();
    EXPECT_NE(waited, "") << "the next round registers the snapshot that waited";
    EXPECT_FALSE(due());

    a.ok(R"({"cmd":"snapshot_limit","bytes":200})");
    EXPECT_TRUE(a.ok(R"({"cmd":"snapshot"})").is_null());
    EXPECT_EQ(snapshot_id(), waited);
    EXPECT_TRUE(*a.status().find("snapshotTooLarge")->as_bool());
    EXPECT_FALSE(due()) << "not tried again each round";
    a.ok(R"({"cmd":"snapshot_limit","bytes":0})");
    EXPECT_TRUE(a.ok(R"({"cmd":"snapshot"})").is_null());
    EXPECT_NE(snapshot_id(), waited);
    EXPECT_FALSE(*a.status().find("snapshotTooLarge")->as_bool());

    // The snapshot a rotation makes due waits the same way and stays due
    // across rounds until the processing ended.
    const std::string before = snapshot_id();
    a.ok(R"({"cmd":"recording_status","id":)" + json_quoted(id) + R"(,"status":"queued"})");
    server_.with_account("account-1", [](test_support::SyncAccount& acc) { acc.vault->rotateRequested = true; });
    a.round();
    EXPECT_EQ(snapshot_id(), before);
    EXPECT_TRUE(due());
    a.round();
    EXPECT_EQ(snapshot_id(), before) << "still queued";
    a.ok(R"({"cmd":"recording_status","id":)" + json_quoted(id) + R"(,"status":"done"})");
    a.round();
    EXPECT_NE(snapshot_id(), before);
    EXPECT_FALSE(due());
    std::uint32_t epoch = 0;
    server_.with_account("account-1", [&](test_support::SyncAccount& acc) { epoch = acc.vault->epoch; });
    EXPECT_EQ(epoch, 2u);
}

}  // namespace
}  // namespace dovar::sync_test
