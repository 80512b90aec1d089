/*
 * Exercises the local sync state in its three forms: the JSON text, the sealed file that holds it,
 * and the copy in memory that serves reads. Changes go through modify_sync_state, whose callback
 * edits the state and then asks to save it, to keep it unwritten, or to fail. view_sync_state
 * reads the copy in memory, and dropping that copy makes the next read come from the file. Several
 * tests depend on this order, because without the drop they would compare memory with itself. The
 * last tests check the rules for reservations and for selecting members.
 */
#include "dovar/sync/state.hpp"
#include "dovar/sync/state_loads.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "dovar/storage/cache_drop.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/sync/key_import.hpp"
#include "store_labels.h"
#include "sync_fixture.h"

namespace dovar::sync {
namespace {

// Fixture that can place a file behind the state's back, take a copy of the current state, and
// supply a well filled one.
class SyncStateFile : public sync_test::SyncTest {
protected:
    // Seals the text properly under the state's own label. A faulty text therefore gets past the
    // unsealing and fails in the JSON reader, which is the case the damage test needs.
    void write_state_file(std::string_view json) {
        ASSERT_TRUE(ensure_sync_folder());
        ASSERT_TRUE(storage::write_sealed_file(sync_state_path(), as_bytes(json), storage::labels::kSyncState));
    }

    // Copies the state out of the callback, so that a test can compare it after the view has
    // ended. With a file that cannot be read it gives the default state, not an error.
    static SyncState current() {
        SyncState out;
        view_sync_state([&](const SyncState& s) { out = s; });
        return out;
    }

    // Sets values that differ from the defaults, so that a member lost in writing or reading
    // shows. "recovery" is added before "dev-b" and "knowledge" before "index", so that sorted
    // output cannot come from the order of insertion. resetKinds stays empty, as the round trip
    // test checks that case first.
    static SyncState full_state() {
        SyncState s;
        s.vaultId = "v1";
        s.cursor = 12;
        s.head = 14;
        s.epoch = 3;
        s.snapshotSeq = 9;
        s.members["recovery"] = {"recovery", "cHVi", "", 5};
        s.members["dev-b"] = {"device", "YmJi", "Laptop", 7};
        s.conflicts["c1"] = {storage::ObjectKind::Person, "p1", "/firstName", "Anna", json::Value("Ann"), 99};
        s.reservations["knowledge"] = {"TV-OTHR-NODE", 1'700'000'600'000};
        s.reservations["index"] = {"TV-ABCD-EFGH", 10};
        s.pendingSealed.push_back({"f1", json::Value(json::Object{{"v", json::Value(true)}})});
        s.device = "TV-ABCD-EFGH";
        s.lastSyncMs = 1'700'000'000'000;
        s.lastError = "offline";
        s.initialDone = true;
        s.reencryptEpoch = 2;
        s.recoverySalt = "c2FsdA";
        s.recoveryParams = "m=65536,t=3,p=1";
        return s;
    }
};

TEST_F(SyncStateFile, NoFileReadsAsTheDefaultState) {
    EXPECT_EQ(current(), SyncState{});
    // Fixes the exact text: missing values are written as null and not left out, and empty maps
    // and lists stay visible.
    EXPECT_EQ(write_sync_state(SyncState{}),
              R"({"vaultId":null,"cursor":0,"head":0,"epoch":0,"snapshotSeq":0,"members":{},"conflicts":{},)"
              R"("reservations":{},"pendingSealed":[],"device":"","lastSyncMs":null,"lastError":null,)"
              R"("initialDone":false,"reencryptEpoch":null,"recoverySalt":null,"recoveryParams":null})");
    EXPECT_FALSE(recovery_salt_and_params());
}

TEST_F(SyncStateFile, WritingAndReadingBackGivesTheSameState) {
    const SyncState s = full_state();
    const std::string text = write_sync_state(s);
    // Maps in ascending byte order, records in their member order.
    EXPECT_NE(text.find(R"("members":{"dev-b":{"holderKind":"device","publicKey":"YmJi","name":"Laptop","addedMs":7},)"
                        R"("recovery":)"),
              std::string::npos);
    EXPECT_NE(text.find(R"("reservations":{"index":{"device":"TV-ABCD-EFGH","untilMs":10},"knowledge":)"),
              std::string::npos);
    EXPECT_NE(text.find(R"("pendingSealed":[{"folderId":"f1","payload":{"v":true}}])"), std::string::npos);
    EXPECT_NE(text.find(R"("objectKind":"person","objectId":"p1","field":"/firstName","title":"Anna",)"
                        R"("value":"Ann","createdMs":99)"),
              std::string::npos);
    auto back = read_sync_state_json(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    // Kinds waiting for a pull after a store reset come last, only when there are any.
    EXPECT_EQ(text.find("resetKinds"), std::string::npos);
    // The list is added to a copy, so the same state is checked with and without the extra member
    // at the end.
    SyncState reset = s;
    reset.resetKinds = {"knowledge-state", "profile"};
    const std::string reset_text = write_sync_state(reset);
    EXPECT_TRUE(reset_text.ends_with(R"(,"resetKinds":["knowledge-state","profile"]})")) << reset_text;
    EXPECT_EQ(read_sync_state_json(reset_text), reset);

    ASSERT_TRUE(modify_sync_state([&](SyncState& st) -> Result<StateChange> {
        st = s;
        return StateChange::Save;
    }));
    // Drops the copy in memory, so the comparison below proves what the file holds.
    drop_sync_state();
    EXPECT_EQ(current(), s);
    EXPECT_EQ(recovery_salt_and_params(), (std::pair<std::string, std::string>{"c2FsdA", "m=65536,t=3,p=1"}));
}

TEST_F(SyncStateFile, ReaderAcceptsTheFormsAndRejectsTheFaults) {
    struct Case {
        const char* text;
        bool ok;
    };
    // At the top level members may be missing, unknown or, in the array form, cut off at the end.
    // Inner records must be complete, so ["v",1,2,3] passes but the reservation ["d"] does not.
    // Repeated members, negative or broken numbers and text after the value are refused.
    // 4294967296 is one more than 32 bits hold. The long array has a seventeenth entry, the number
    // 1, after the sixteen members of the default text.
    const Case cases[] = {
        {R"({"vaultId":"v"})", true},
        {R"({"vaultId":"v","unknown":[1,2]})", true},
        {R"( ["v",1,2,3] )", true},
        {R"(["v",1,2,3,4,{"r":["recovery","k","",1]},{"c":["type","t","/x","",null,1]},{"x":["d",2]},[["f",{}]]])",
         true},
        {R"({"members":{"r":{"holderKind":"recovery","publicKey":"k","name":"","addedMs":1}}})", true},
        {R"({"vaultId":"v","vaultId":"w"})", false},
        {R"({"members":{"r":{"holderKind":"recovery","publicKey":"k","name":""}}})", false},
        {R"({"conflicts":{"c":{"objectKind":"persons","objectId":"","field":"","title":"","value":1,"createdMs":1}}})",
         false},
        {R"({"reservations":{"x":["d"]}})", false},
        {R"({"cursor":-1})", false},
        {R"({"epoch":4294967296})", false},
        {R"({"cursor":1.5})", false},
        {R"(["v",0,0,0,0,{},{},{},[],"",null,null,false,null,null,null,1])", false},
        {R"({"vaultId":"v"} [])", false},
    };
    for (const auto& c : cases) {
        auto state = read_sync_state_json(c.text);
        EXPECT_EQ(state.has_value(), c.ok) << c.text;
        // All faults give the same code; the text of the case tells them apart in the test output.
        if (!state) {
            EXPECT_EQ(state.error().code, "E-APP-03");
        }
    }
    auto partial = read_sync_state_json(R"({"vaultId":"v"})");
    SyncState expected;
    expected.vaultId = "v";
    EXPECT_EQ(*partial, expected);
    // The array form reads like the object form.
    auto arrays = read_sync_state_json(
        R"(["v",1,2,3,4,{"r":["recovery","k","",1]},{"c":["type","t","/x","",null,1]},{"x":["d",2]},[["f",{}]]])");
    // Names what the array form gives by position: ["d",2] is device and untilMs, and ["f",{}] is
    // folderId and payload.
    auto objects = read_sync_state_json(
        R"({"vaultId":"v","cursor":1,"head":2,"epoch":3,"snapshotSeq":4,)"
        R"("members":{"r":{"holderKind":"recovery","publicKey":"k","name":"","addedMs":1}},)"
        R"("conflicts":{"c":{"objectKind":"type","objectId":"t","field":"/x","title":"","value":null,"createdMs":1}},)"
        R"("reservations":{"x":{"device":"d","untilMs":2}},"pendingSealed":[{"folderId":"f","payload":{}}]})");
    ASSERT_TRUE(arrays && objects);
    EXPECT_EQ(*arrays, *objects);
}

TEST_F(SyncStateFile, ADamagedFileIsKeptAsideBeforeTheFirstWrite) {
    // The repeated member makes the reader refuse a file that unseals without trouble.
    write_state_file(R"({"vaultId":"v","vaultId":"w"})");
    const std::string before = sync_test::file_bytes(sync_state_path());
    // Readers go on with a default state; the views that must not hide the
    // damage behind it learn of it.
    EXPECT_EQ(current(), SyncState{});
    ASSERT_FALSE(sync_state_loads());
    EXPECT_EQ(sync_state_loads().error().code, "E-APP-03");
    // Reading alone must leave the damaged file as it was, byte for byte.
    EXPECT_EQ(sync_test::file_bytes(sync_state_path()), before);
    // The first write starts from the default state and would replace the damaged file, so the old
    // bytes have to be copied aside before it.
    auto changed = modify_sync_state([](SyncState& s) -> Result<StateChange> {
        s.cursor = 5;
        return StateChange::Save;
    });
    ASSERT_TRUE(changed) << debug_string(changed.error());
    std::vector<std::filesystem::path> copies;
    for (const auto& e : std::filesystem::directory_iterator(sync_state_path().parent_path())) {
        if (e.path().filename().string().starts_with("zustand.bin.defekt-")) copies.push_back(e.path());
    }
    // One copy, holding the old bytes. From here on the file is readable again, and
    // sync_state_loads() reports success.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(sync_test::file_bytes(copies[0]), before);
    EXPECT_EQ(current().cursor, 5u);
    EXPECT_TRUE(sync_state_loads());
}

TEST_F(SyncStateFile, AFailedSaveKeepsTheChangeInMemoryUntilTheLock) {
    ASSERT_TRUE(modify_sync_state([](SyncState& s) -> Result<StateChange> {
        s.cursor = 1;
        return StateChange::Save;
    }));
    std::filesystem::remove(sync_state_path());
    std::filesystem::create_directories(sync_state_path());  // the write cannot replace a folder
    auto changed = modify_sync_state([](SyncState& s) -> Result<StateChange> {
        s.cursor = 2;
        return StateChange::Save;
    });
    EXPECT_FALSE(changed);
    // The save failed, but the change to 2 still counts in memory. This differs from a callback
    // that fails, whose edits are discarded.
    EXPECT_EQ(current().cursor, 2u);
    // Removes the folder that stood in the file's place; it is empty, so a plain remove is enough.
    std::filesystem::remove(sync_state_path());
    ASSERT_TRUE(ensure_sync_folder());
    // The file now says 1 while memory says 2. After the cache drop the read gives 1, which shows
    // that the unsaved change lasts no longer than the copy in memory.
    ASSERT_TRUE(storage::write_sealed_file(sync_state_path(), as_bytes(write_sync_state([] {
                                                SyncState s;
                                                s.cursor = 1;
                                                return s;
                                            }())),
                                           storage::labels::kSyncState));
    storage::run_lock_cache_drop(storage::LockCacheSlot::sync_state);
    EXPECT_EQ(current().cursor, 1u);
}

TEST_F(SyncStateFile, AChangeThatFailsOrKeepsWritesNothing) {
    auto failed = modify_sync_state([](SyncState& s) -> Result<StateChange> {
        // The callback edits the state before it fails, so the 0 read afterwards shows that the
        // edit was not taken over.
        s.cursor = 9;
        return std::unexpected(app_error(ErrorCode::E_SYNC_06));
    });
    EXPECT_FALSE(failed);
    EXPECT_EQ(current().cursor, 0u);
    EXPECT_TRUE(modify_sync_state([](SyncState&) -> Result<StateChange> { return StateChange::Keep; }));
    // Keep is a success without a write, so even the first such call creates no file.
    EXPECT_FALSE(std::filesystem::exists(sync_state_path()));
}

TEST_F(SyncStateFile, ReservationsHeldElsewhereUntilTheirTimeRunsOut) {
    SyncState s;
    s.device = "TV-ABCD-EFGH";
    // One reading of the clock serves all entries, so the limits are exact: a reservation ending
    // at now has run out, and one ending at now + 1 still holds. The device's own reservation does
    // not count as held elsewhere, however long it runs.
    const std::uint64_t now = clock().now_ms();
    s.reservations["mine"] = {"TV-ABCD-EFGH", now + 600'000};
    s.reservations["ends-now"] = {"TV-OTHR-NODE", now};
    s.reservations["ends-next"] = {"TV-OTHR-NODE", now + 1};
    EXPECT_FALSE(sync_reservation_held_elsewhere(s, "none"));
    EXPECT_FALSE(sync_reservation_held_elsewhere(s, "mine"));
    EXPECT_FALSE(sync_reservation_held_elsewhere(s, "ends-now"));
    EXPECT_TRUE(sync_reservation_held_elsewhere(s, "ends-next"));
    // The knowledge area reaches the same test through its hook.
    ASSERT_TRUE(modify_sync_state([&](SyncState& st) -> Result<StateChange> {
        // The hook gets just the name, so the state has to be stored where it can look it up.
        st = s;
        return StateChange::Save;
    }));
    EXPECT_TRUE(storage::sync_reservation_held_elsewhere("ends-next"));
    EXPECT_FALSE(storage::sync_reservation_held_elsewhere("ends-now"));
}

TEST_F(SyncStateFile, MemberIdsAreSelectedInAscendingOrder) {
    const std::map<std::string, Member> members{{"a", {}}, {"b", {}}, {"c", {}}, {"d", {}}};
    const std::map<std::string, std::string> keyed{{"b", "k"}, {"d", "k"}};
    const std::vector<std::string> listed{"b", "c", "d"};
    // The iterator carries the position from one call to the next, so the loop goes through the
    // members once and ends when no further id is selected.
    auto it = members.cbegin();
    std::vector<std::string> picked;
    while (auto id = next_selected_member_id(it, members.cend(), keyed, listed)) picked.push_back(*id);
    // "a" is not listed, "b" and "d" are keyed; "c" is listed without a key.
    EXPECT_EQ(picked, (std::vector<std::string>{"a", "b", "d"}));
}

}  // namespace
}  // namespace dovar::sync
