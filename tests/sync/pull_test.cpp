// The pull against the test sync server and its adversarial controls.

#include <gtest/gtest.h>

#include "dovar/library/people.hpp"
#include "dovar/sync/client/blocks.hpp"
#include "dovar/sync/engine/pull.hpp"
#include "dovar/sync/engine/records.hpp"
#include "dovar/account/signing.hpp"
#include "apply_fixture.h"
#include "engine_fixture.h"

namespace dovar::sync_test {
namespace {

using test_support::LogEdit;

// Each test writes entries into the test server's log as another device would, may tamper with
// them there, pulls once or more, and then reads the effect from outside: the cursor, the counted
// actions, the people store and the saved sync state. The cursor is the sequence number of the
// last entry dealt with, so its value shows whether a pull skipped an entry or stopped in front of
// it.
class SyncPull : public EngineTest {
protected:
    // Fetches the keys anew for each pull, so a test can save another epoch key between two pulls
    // and have the second one use it.
    Result<std::uint64_t> pull() { return run_task(sync::pull_and_apply(keys())); }
    static std::string first_name(std::string_view id) {
        auto p = get_person_by_id(id);
        return p ? p->firstName : "<none>";
    }
};

// Every row writes a bad entry and a good one after it, damages the first in the server's log, and
// pulls both at once. Damage to one entry must cost only that entry: the pull succeeds, counts one
// action and applies its neighbour.
TEST_F(SyncPull, DamagedEntriesAreSkippedAndTheRestApplies) {
    struct Row {
        const char* name;
        // Called with the sequence number of the stored entry, since the damage is done in the log
        // and not while the entry is being written.
        std::function<void(SyncPull&, std::uint64_t)> damage;
        const char* action;
    };
    const Row rows[] = {
        // Signed as it stands: the record itself is what does not open.
        {"a flipped ciphertext byte, signed",
         [this](SyncPull&, std::uint64_t seq) {
             // The entry is signed again over the changed bytes, with its own id and epoch 1.
             // Without the new signature the row would fail at the signature check like the next
             // one and never reach the opening of the record.
             edit_entry(seq, [&](json::Object& e) {
                 auto record = *sync::decode_sync_base64(*e.at("ciphertext").as_string());
                 record[40] ^= 1;
                 const std::string id = *e.at("id").as_string();
                 e.insert_or_assign("ciphertext", json::Value(sync::encode_sync_base64(record)));
                 e.insert_or_assign("signature", json::Value(other_.sign(sync::entry_signing_text("vault-1", id, 1, record))));
             });
         },
         "sync.entry_rejected"},
        {"a flipped ciphertext byte",
         [this](SyncPull&, std::uint64_t seq) { server_.edit_log("account-1", seq, LogEdit::FlipCiphertext); },
         "sync.signature_rejected"},
        {"a ciphertext that is no base64",
         [this](SyncPull&, std::uint64_t seq) {
             // The signature is left alone, yet the expected action is not the signature one: it
             // covers the decoded bytes, so text that does not decode leaves nothing to verify it
             // against.
             edit_entry(seq, [](json::Object& e) { e.insert_or_assign("ciphertext", json::Value("*no*base64*")); });
         },
         "sync.entry_rejected"},
        {"a flipped signature",
         [this](SyncPull&, std::uint64_t seq) { server_.edit_log("account-1", seq, LogEdit::FlipSignature); },
         "sync.signature_rejected"},
        {"no signature at all",
         [this](SyncPull&, std::uint64_t seq) { edit_entry(seq, [](json::Object& e) { e.erase("signature"); }); },
         "sync.signature_rejected"},
        {"a padded signature",
         [this](SyncPull&, std::uint64_t seq) {
             // The signature's characters are unchanged and only padding is added, so the row pins
             // down that one written form is accepted.
             edit_entry(seq, [](json::Object& e) {
                 e.insert_or_assign("signature", json::Value(*e.at("signature").as_string() + "=="));
             });
         },
         "sync.signature_rejected"},
        {"no signing key",
         [this](SyncPull&, std::uint64_t seq) { server_.edit_log("account-1", seq, LogEdit::DropDevicePublicKey); },
         "sync.signature_rejected"},
        {"a 31-byte key",
         [this](SyncPull&, std::uint64_t seq) {
             // Thirty-one bytes still make well-formed base64, so what is wrong here is the key's
             // length and not its encoding.
             edit_entry(seq, [](json::Object& e) {
                 std::vector<std::uint8_t> k(31, 9);
                 e.insert_or_assign("devicePublicKey", json::Value(base64_encode(Base64::UrlNoPad, k)));
             });
         },
         "sync.signature_rejected"},
        {"neither ciphertext nor block",
         [this](SyncPull&, std::uint64_t seq) { server_.edit_log("account-1", seq, LogEdit::DropBoth); },
         "sync.signature_rejected"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share one server and one state, and the counts add up across them, so only the
        // difference counts.
        const std::size_t before = action_count(r.action);
        // The cursor moves by two with each row and so gives fresh ids: the first row uses p-0-bad
        // and p-0-good, the second p-2-bad and p-2-good. With fixed ids, a "Gut" left by an
        // earlier row would satisfy a later one.
        const std::string id = std::string("p-") + std::to_string(cursor());
        const std::uint64_t bad = remote_entry(person_payload(id + "-bad", "Kaputt"));
        remote_entry(person_payload(id + "-good", "Gut"));
        r.damage(*this, bad);
        auto head = pull();
        ASSERT_TRUE(head.has_value()) << debug_string(head.error());
        EXPECT_EQ(action_count(r.action), before + 1);
        // The good entry directly follows the bad one, so bad + 1 means that the cursor went past
        // both.
        EXPECT_EQ(cursor(), bad + 1);
        EXPECT_EQ(first_name(id + "-bad"), "<none>");
        EXPECT_EQ(first_name(id + "-good"), "Gut");
    }
}

// The entry's signature is in order; only the device named inside the sealed payload differs from
// the one that signed. A holder of the vault key can write any device name there, so the two must
// be compared after opening.
TEST_F(SyncPull, APayloadMustNameTheDeviceThatSignedIt) {
    sync::Payload p = person_payload("p1", "Falsch");
    p.device = "TV-AAAA-BBBB";
    remote_entry(p);
    remote_entry(person_payload("p2", "Echt"));
    ASSERT_TRUE(pull());
    EXPECT_EQ(action_count("sync.signature_rejected"), 1u);
    EXPECT_EQ(first_name("p1"), "<none>");
    EXPECT_EQ(first_name("p2"), "Echt");
}

TEST_F(SyncPull, OwnEntriesMoveTheCursorAndReplaysChangeNothing) {
    sync::Payload own = person_payload("p-own", "Selbst");
    // A payload under this device's own code is passed over: the cursor moves on, nothing is
    // written to the people store, and it does not count as a rejection.
    own.device = code_;
    remote_entry(own, 1, true);
    const std::uint64_t seq = remote_entry(person_payload("p1", "Anna"));
    ASSERT_TRUE(pull());
    EXPECT_EQ(first_name("p-own"), "<none>");
    EXPECT_EQ(first_name("p1"), "Anna");
    EXPECT_EQ(action_count("sync.signature_rejected"), 0u);
    // Taken after the first pull, so the replay has to leave people, shadows and journal exactly
    // as that pull made them.
    const std::string people = sealed_plaintext(people_path(), storage::labels::kPeople);
    const std::string shadows = sealed_plaintext(sync::shadow_store_path(), storage::labels::kSyncShadow);
    const auto journal = sync::snapshot_sync_journal();
    server_.replay_entry("account-1", seq);
    ASSERT_TRUE(pull());
    // The replayed copy takes a sequence number of its own: the original is entry 2, the copy
    // entry 3, and the cursor follows to 3 although nothing changes.
    EXPECT_EQ(cursor(), seq + 1);
    EXPECT_EQ(sealed_plaintext(people_path(), storage::labels::kPeople), people);
    EXPECT_EQ(sealed_plaintext(sync::shadow_store_path(), storage::labels::kSyncShadow), shadows);
    EXPECT_EQ(sync::snapshot_sync_journal(), journal);
}

// Entries 1 and 3 remain once 2 is dropped. The pull applies 1, then meets 3 where 2 is due and
// fails, so a withheld entry cannot go unnoticed.
TEST_F(SyncPull, ASequenceGapStopsWithTheCursorWhereItWas) {
    remote_entry(person_payload("p1", "A"));
    const std::uint64_t gone = remote_entry(person_payload("p2", "B"));
    remote_entry(person_payload("p3", "C"));
    server_.drop_entry("account-1", gone);
    ASSERT_TRUE(pull().has_value() == false);
    // The first entry applied and moved the cursor; the gap stopped it there.
    EXPECT_EQ(cursor(), 1u);
    // A second try starts from cursor 1 and meets the same gap; failing once must not make the
    // next pull step over it.
    auto again = pull();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), app_error_with_detail(ErrorCode::E_SYNC_08, "sequence"));
    EXPECT_EQ(cursor(), 1u);
}

// An entry of an epoch without a key is no damaged entry: the key may still arrive. Were it
// skipped, the cursor would be past it by then and its content would never be applied.
TEST_F(SyncPull, AnUnknownEpochStopsThePull) {
    remote_entry(person_payload("p1", "Später"), 2);
    auto pulled = pull();
    ASSERT_FALSE(pulled.has_value());
    EXPECT_EQ(pulled.error().code, "E-SYNC-02");
    EXPECT_EQ(cursor(), 0u);
    // With the key of that epoch the same entry applies.
    sync::SyncKeys k = keys();
    // Adds epoch 2 beside the keys already held, and the cursor still at 0 makes the next pull
    // read the same entry again.
    k.epochs.emplace(2, filled_key(2));
    ASSERT_TRUE(sync::save_sync_keys(k));
    ASSERT_TRUE(pull());
    EXPECT_EQ(first_name("p1"), "Später");
}

// Two kinds of failure are told apart. A value that does not fit its field is the entry's own
// fault, so it is set aside and the cursor moves on; a store that cannot be written is this
// device's fault, so the pull stops and the entry stays due.
TEST_F(SyncPull, BadValuesAreRejectedButLocalFailuresStop) {
    sync::Payload bad = person_payload("p1", "x");
    // The payload is signed and sealed properly, so it passes every earlier check and fails only
    // when the number 7 is applied as a first name.
    bad.fields.insert_or_assign("firstName", sync::Versioned{bad.hlc, json::Value(7)});  // no text
    remote_entry(bad);
    const std::uint64_t next = remote_entry(person_payload("p2", "Zwei"));
    ASSERT_TRUE(pull());
    EXPECT_EQ(action_count("sync.entry_rejected"), 1u);
    EXPECT_EQ(first_name("p2"), "Zwei");
    EXPECT_EQ(cursor(), next);
    // Kept to be tried again, not dropped.
    std::vector<json::Value> kept;
    sync::view_sync_state([&](const sync::SyncState& s) { kept = s.setAside; });
    ASSERT_EQ(kept.size(), 1u);
    // If the kept value does not parse, the empty payload stands in, and the test fails on the id
    // rather than by reading a missing result.
    EXPECT_EQ(sync::read_payload_value(kept[0]).value_or(sync::Payload{}).id, "p1");

    const std::uint64_t failing = remote_entry(person_payload("p3", "Drei"));
    // Makes each local write fail from here on, as a full or broken disk would.
    sync::testing::set_apply_local_writer(
        [](ObjectKind, std::string_view, std::optional<json::Value>) -> Status { return fail(ErrorCode::E_APP_02, "disk"); });
    auto stopped = pull();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().code, "E-APP-02");
    // The failing entry is number 3 and the cursor stays at 2, so the next pull begins with it
    // again.
    EXPECT_EQ(cursor(), failing - 1);
}

TEST_F(SyncPull, TooLongAPageAndAFloorWithoutSnapshot) {
    json::Array entries;
    // Sequence numbers run from 1 without a gap and the head agrees with them. Bare entries like
    // these would otherwise be rejected one by one while the cursor moved on, so an error with the
    // cursor at 0 shows that the page was refused as a whole.
    for (std::uint64_t i = 1; i <= 501; ++i) {
        json::Object e;
        e.emplace("seq", json::unsigned_number(i));
        e.emplace("id", json::Value("e" + std::to_string(i)));
        e.emplace("epoch", json::unsigned_number(1));
        e.emplace("signature", json::Value("x"));
        entries.emplace_back(std::move(e));
    }
    json::Object page;
    page.emplace("entries", json::Value(std::move(entries)));
    page.emplace("head", json::unsigned_number(501));
    page.emplace("floor", json::unsigned_number(0));
    server_.script("GET /sync/pull", test_support::json_reply(200, json::Value(std::move(page))));
    auto long_page = pull();
    ASSERT_FALSE(long_page.has_value());
    EXPECT_EQ(long_page.error().code, "E-SYNC-08");
    EXPECT_EQ(cursor(), 0u);

    remote_entry(person_payload("p1", "A"));
    // With the floor at 5 and the cursor at 0, the log alone can no longer bring this device up to
    // date, and there is no snapshot to fill the hole.
    server_.raise_floor_without_snapshot("account-1", 5);
    auto no_snapshot = pull();
    ASSERT_FALSE(no_snapshot.has_value());
    EXPECT_EQ(no_snapshot.error().code, "E-SYNC-02");
}

TEST_F(SyncPull, ACursorBelowTheFloorRestoresTheSnapshot) {
    // The log as a compaction leaves it: entries 1 and 2 are covered by the
    // snapshot, whose object the restore applies instead.
    remote_entry(person_payload("p-old1", "Alt"));
    remote_entry(person_payload("p-old2", "Alt"));
    const std::uint64_t after = remote_entry(person_payload("p-new", "Neu"));
    // One sealed item is already waiting before the restore, to show that the snapshot's pending
    // items are added to the list and do not replace it.
    ASSERT_TRUE(sync::modify_sync_state([](sync::SyncState& s) -> Result<sync::StateChange> {
        s.pendingSealed.push_back({"f-held", json::Value("earlier")});
        return sync::StateChange::Save;
    }));
    // The snapshot's objects have the same payload form as log entries, and its pending items
    // carry a folder id and a payload.
    const std::string body = R"({"v":1,"objects":[)" + sync::payload_json_text(person_payload("p-snap", "Schnapp")) +
                             R"(],"pending":[{"folderId":"f-a","payload":"first"},{"folderId":"f-b","payload":"second"}]})";
    // Uploads the body first and then points the account at it, so the snapshot never names a
    // block the server does not hold. The two empty braces leave it unsigned.
    auto snapshot_for = [&](std::uint64_t seq, std::uint64_t floor) {
        const std::string block = new_uuid_v7_text();
        ASSERT_TRUE(run_task(sync::upload_block(as_bytes(body), vault_key_, 1, block)));
        server_.with_account("account-1", [&](test_support::SyncAccount& a) {
            a.snapshot = test_support::SyncSnapshot{"snap-" + block, seq, 1, block, {}, {}};
            a.floor = floor;
        });
    };
    // Snapshot and floor are both at 2: the restore lifts the cursor from 0 to 2, and the normal
    // pull then reads entry 3.
    snapshot_for(after - 1, after - 1);
    auto head = pull();
    ASSERT_TRUE(head.has_value()) << debug_string(head.error());
    EXPECT_EQ(*head, after);
    EXPECT_EQ(cursor(), after);
    EXPECT_EQ(first_name("p-snap"), "Schnapp");
    EXPECT_EQ(first_name("p-new"), "Neu");
    // Entry 1 is still in the server's log, as only the floor was raised; its absence here shows
    // that the device did not read below the floor.
    EXPECT_EQ(first_name("p-old1"), "<none>");
    std::vector<sync::PendingSealed> pending;
    sync::view_sync_state([&](const sync::SyncState& s) { pending = s.pendingSealed; });
    // The order matters too: what was held before comes first, then the snapshot's items as
    // listed.
    const std::vector<sync::PendingSealed> expected{
        {"f-held", json::Value("earlier")}, {"f-a", json::Value("first")}, {"f-b", json::Value("second")}};
    EXPECT_EQ(pending, expected);

    // A snapshot older than the floor cannot lift the cursor above it: the
    // pull stops before anything of it is applied.
    remote_entry(person_payload("p-later", "Spaet"));
    // The snapshot is at 3 and the floor at 4, so even a complete restore would leave the cursor
    // below the floor.
    snapshot_for(after, after + 1);
    ASSERT_TRUE(sync::modify_sync_state([](sync::SyncState& s) -> Result<sync::StateChange> {
        s.cursor = 0;
        return sync::StateChange::Save;
    }));
    // One more request and no further one: a pull that restored and asked again would find itself
    // below the floor each time and go round without end.
    const std::size_t pulls = count("GET", "/sync/pull");
    auto below = pull();
    ASSERT_FALSE(below.has_value());
    EXPECT_EQ(below.error().code, "E-SYNC-08");
    EXPECT_EQ(cursor(), 0u);
    EXPECT_EQ(count("GET", "/sync/pull"), pulls + 1);
    EXPECT_EQ(first_name("p-later"), "<none>");
}

// What of a snapshot cannot be taken here is set aside and counted, and the
// rest arrives; a body that is no body stops the restore before the cursor
// moves.
TEST_F(SyncPull, SnapshotObjectsThatDoNotApplyAreSetAside) {
    // Borrows the device and clock of a person payload and swaps kind and fields. The result
    // parses as a payload and fails only when its audio is decoded.
    sync::Payload audio = person_payload("rec-1", "");
    audio.kind = "audio";
    audio.fields.clear();
    audio.fields.emplace("wav", sync::Versioned{audio.hlc, json::Value("kein Base64!")});
    const std::string bad_audio = sync::payload_json_text(audio);
    // {person} stands for a good object of a person of the row's own.
    const struct {
        const char* name;
        std::string objects;
        std::size_t set_aside;  // 0: the body is refused
    } rows[] = {
        {"the only object fails", bad_audio, 1},
        {"one of two fails", bad_audio + ",{person}", 1},
        {"an element that is no payload", R"("kaputt",{person})", 1},
        {"a body cut short", "{person},{", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The row's index makes the id, so a person restored by one row cannot pass for that of
        // another.
        const std::string id = "p-snap-" + std::to_string(&r - rows);
        std::string objects = r.objects;
        const bool with_person = objects.find("{person}") != std::string::npos;
        if (with_person) {
            // Eight is the length of "{person}", so exactly the placeholder gives way to the
            // payload's JSON.
            objects.replace(objects.find("{person}"), 8, sync::payload_json_text(person_payload(id, "Schnapp")));
        }
        // Back to 0 so that the cursor is below the floor again and a restore is due; emptying the
        // set-aside list makes its size this row's count.
        ASSERT_TRUE(sync::modify_sync_state([](sync::SyncState& s) -> Result<sync::StateChange> {
            s.cursor = 0;
            s.setAside.clear();
            return sync::StateChange::Save;
        }));
        // Moves the log's head up by one, so snapshot and floor can stand at an entry that exists.
        // Nothing follows it, and the cursor ends exactly at seq.
        const std::uint64_t seq = remote_entry(person_payload("p-log", "Log"));
        const std::string body = R"({"v":1,"objects":[)" + objects + R"(],"pending":[]})";
        const std::string block = new_uuid_v4_text();
        ASSERT_TRUE(run_task(sync::upload_block(as_bytes(body), vault_key_, 1, block)));
        server_.with_account("account-1", [&](test_support::SyncAccount& a) {
            a.snapshot = test_support::SyncSnapshot{"snap-" + block, seq, 1, block, {}, {}};
            a.floor = seq;
        });
        auto pulled = pull();
        std::size_t set_aside = 0;
        sync::view_sync_state([&](const sync::SyncState& s) { set_aside = s.setAside.size(); });
        // Here the closing bracket follows an open brace, so the whole body is no JSON. No object
        // can be singled out to set aside, and the cursor must stay at 0 for the restore to be
        // repeated.
        if (r.set_aside == 0) {
            ASSERT_FALSE(pulled.has_value());
            EXPECT_EQ(pulled.error().code, "E-APP-03");
            EXPECT_EQ(cursor(), 0u);
        } else {
            ASSERT_TRUE(pulled.has_value()) << debug_string(pulled.error());
            EXPECT_EQ(cursor(), seq);
            EXPECT_EQ(set_aside, r.set_aside);
            if (with_person) {
                EXPECT_EQ(first_name(id), "Schnapp");
            }
        }
    }
}

// An entry that refers to a block signs only a text made from the block's id. What the block
// contains is covered by a second signature, the binding, and these rows show when it is demanded
// and what it must match.
TEST_F(SyncPull, BlockEntriesKeepTheContentTheirWriterSigned) {
    enum class Binding : std::uint8_t { None, Right, OtherContent };
    struct Row {
        const char* name;
        bool bound_id;
        Binding binding;
        bool replaced;           // other content under the same id afterwards
        const char* rejected;    // none: the writer's content applies
    };
    // A bound id demands a binding, so removing it does not turn the entry into an older one. A
    // binding that is present is checked even where the id does not ask for it, as the fourth row
    // shows.
    const Row rows[] = {
        {"an older entry: v4 id, no binding", false, Binding::None, false, nullptr},
        {"a bound entry", true, Binding::Right, false, nullptr},
        {"a bound id whose binding is gone", true, Binding::None, false, "sync.signature_rejected"},
        {"a binding over other content", false, Binding::OtherContent, false, "sync.signature_rejected"},
        {"a bound block whose content was replaced", true, Binding::Right, true, "sync.signature_rejected"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string person = "p-block-" + std::to_string(cursor());
        const std::string block = r.bound_id ? sync::new_bound_block_id() : new_uuid_v4_text();
        // Makes sure the two id makers really differ in this respect; otherwise a row would test
        // another case than its name says.
        ASSERT_EQ(sync::block_id_is_bound(block), r.bound_id);
        const std::string text = sync::payload_json_text(person_payload(person, "Echt"));
        auto uploaded = run_task(sync::upload_bound_block(as_bytes(text), vault_key_, 1, block));
        ASSERT_TRUE(uploaded.has_value());
        // The binding below still covers the digest of the first upload, while the server now
        // hands out the second content under the same id and key.
        if (r.replaced) {
            server_.allow_block_replacement("account-1", block);
            const std::string other = sync::payload_json_text(person_payload(person, "Falsch", 9000));
            ASSERT_TRUE(run_task(sync::upload_bound_block(as_bytes(other), vault_key_, 1, block)));
        }
        const std::string entry_id = new_uuid_v7_text();
        // This text depends on the block's id alone, so the entry's signature stays valid whatever
        // the block holds.
        const std::string marker = sync::block_signed_text(block);
        json::Object e;
        e.emplace("id", json::Value(entry_id));
        e.emplace("epoch", json::unsigned_number(1));
        e.emplace("blockId", json::Value(block));
        e.emplace("signature", json::Value(other_.sign(sync::entry_signing_text("vault-1", entry_id, 1, as_bytes(marker)))));
        e.emplace("devicePublicKey", json::Value(base64_encode(Base64::UrlNoPad, other_.pub)));
        if (r.binding != Binding::None) {
            // The wrong digest is well formed but made from the hash of the plain text, so the
            // signature over it is genuine and only the comparison with the block's content can
            // fail.
            const std::string digest = r.binding == Binding::Right
                                           ? uploaded->digest
                                           : sync::block_digest_hex(std::vector{account::sha256_hex(as_bytes(text))});
            e.emplace("blockSignature",
                      json::Value(other_.sign(sync::block_binding_text("vault-1", entry_id, 1, block, digest))));
        }
        // The sequence number is taken and the entry appended under the same account access, which
        // keeps the log free of gaps.
        server_.with_account("account-1", [&](test_support::SyncAccount& a) {
            e.emplace("seq", json::unsigned_number(++a.head));
            a.log.push_back(e);
        });
        const std::size_t before = r.rejected ? action_count(r.rejected) : 0;
        auto head = pull();
        ASSERT_TRUE(head.has_value()) << debug_string(head.error());
        if (r.rejected) {
            EXPECT_EQ(action_count(r.rejected), before + 1);
            EXPECT_EQ(first_name(person), "<none>");
        } else {
            EXPECT_EQ(first_name(person), "Echt");
        }
    }
}

// A snapshot is refused when its signature does not cover what is offered or when its place does
// not fit the cursor and the log. A refusal must leave both the cursor and the people untouched.
TEST_F(SyncPull, SnapshotsAreCheckedForTheirPlaceAndTheirWriter) {
    struct Row {
        const char* name;
        bool bound_id;
        bool signed_;
        std::uint64_t signed_seq;  // the seq the signature covers
        std::uint64_t seq;         // the seq the server offers
        std::uint64_t cursor;      // what this device has read
        const char* refused;       // the error; none: restored
        std::uint64_t floor = 0;   // the server's floor; 0: just past seq and cursor
    };
    // In the fifth row the cursor is 6, so the floor becomes max(4, 7) = 7 and a restore is due,
    // but the snapshot at 4 would take the device back. The last row fixes the floor at 1, because
    // a derived floor of 1000 would pull the head up with it and the snapshot would no longer lie
    // beyond it.
    const Row rows[] = {
        {"an older snapshot: v4 id, unsigned", false, false, 0, 4, 0, nullptr},
        {"a signed snapshot", true, true, 4, 4, 0, nullptr},
        {"a bound id without signature", true, false, 0, 4, 0, "E-SYNC-02"},
        {"signed for another seq", true, true, 3, 4, 0, "E-SYNC-02"},
        {"behind what was read", true, true, 4, 4, 6, "E-SYNC-08"},
        {"beyond the log's head, signed as such", true, true, 1000, 1000, 0, "E-SYNC-08", 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string person = "p-snap-" + std::to_string(&r - rows);
        ASSERT_TRUE(sync::modify_sync_state([&](sync::SyncState& s) -> Result<sync::StateChange> {
            s.cursor = r.cursor;
            return sync::StateChange::Save;
        }));
        const std::string body =
            R"({"v":1,"objects":[)" + sync::payload_json_text(person_payload(person, "Schnapp")) + R"(],"pending":[]})";
        const std::string block = r.bound_id ? sync::new_bound_block_id() : new_uuid_v4_text();
        auto uploaded = run_task(sync::upload_bound_block(as_bytes(body), vault_key_, 1, block));
        ASSERT_TRUE(uploaded.has_value());
        test_support::SyncSnapshot snapshot{"snap-" + person, r.seq, 1, block, {}, {}};
        if (r.signed_) {
            // Signs the row's signed_seq, not the seq that is offered: a genuine signature for 3
            // must not vouch for the same block presented as 4.
            snapshot.signature = other_.sign(sync::snapshot_signing_text("vault-1", r.signed_seq, 1, block, uploaded->digest));
            snapshot.devicePublicKey = base64_encode(Base64::UrlNoPad, other_.pub);
        }
        server_.with_account("account-1", [&](test_support::SyncAccount& a) {
            a.snapshot = snapshot;
            // One past the cursor at the least, since a device that is not below the floor would
            // never ask for the snapshot.
            a.floor = r.floor != 0 ? r.floor : std::max(r.seq, r.cursor + 1);
            // Keeps the head from lying below the floor, and never lowers what earlier rows left.
            a.head = std::max(a.head, a.floor);
        });
        auto pulled = pull();
        if (!r.refused) {
            EXPECT_TRUE(pulled.has_value()) << debug_string(pulled.error());
            EXPECT_EQ(first_name(person), "Schnapp");
        } else {
            ASSERT_FALSE(pulled.has_value());
            EXPECT_EQ(pulled.error().code, r.refused);
            EXPECT_EQ(first_name(person), "<none>");
            EXPECT_EQ(cursor(), r.cursor);
        }
    }
}

// After the only entry is applied nothing is left to read, and the head must by then be in the
// saved state as well as in the result, with the reported progress still that of the pull.
TEST_F(SyncPull, AnEmptyPageStoresTheHead) {
    remote_entry(person_payload("p1", "A"));
    auto head = pull();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(*head, 1u);
    std::uint64_t stored = 0;
    sync::view_sync_state([&](const sync::SyncState& s) { stored = s.head; });
    EXPECT_EQ(stored, 1u);
    EXPECT_EQ(sync::current_sync_progress(), (sync::SyncProgress{"pull", 0, 1}));
}

}  // namespace
}  // namespace dovar::sync_test
