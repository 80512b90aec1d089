// Collecting journaled changes and pushing them to the test sync server.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <fstream>

#include "dovar/library/folders.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/sync/crypto/sealed.hpp"
#include "dovar/sync/engine/collect.hpp"
#include "dovar/sync/engine/pull.hpp"
#include "dovar/sync/engine/push.hpp"
#include "dovar/sync/round.hpp"
#include "dovar/text/profile.hpp"
#include "../support/call_log.h"
#include "apply_fixture.h"
#include "engine_fixture.h"
#include "support/test_paths.h"

namespace dovar::sync_test {
namespace {

// Drives local library changes through collection and push, and looks at what would leave the
// device or what reached the test server's log. The tests save records through the store
// functions, then either call collect() for one journal entry or run push_local_changes for the
// whole journal. Shadows connect one round to the next: an object equal to its shadow is not sent
// again, and a shadow whose object is gone becomes a deletion. Settings, folder locks and readable
// keys decide whether a change goes out in the open, sealed or not at all.
class SyncCollect : public EngineTest {
protected:
    // Builds a single journal entry by hand, so the journal itself plays no part. The object "*"
    // stands for all objects of the kind, any other text for one id. A failure is reported here
    // and kept in last_, and the list is still returned; a test that expects failure has to call
    // collect_local_changes directly.
    std::vector<sync::OutgoingChange> collect(ObjectKind kind, std::string object, const sync::FolderKeys& folders = {}) {
        std::vector<sync::OutgoingChange> out;
        std::vector<std::string> reservations;
        last_ = sync::collect_local_changes({"j", kind, std::move(object), "0000001766000000000-00000-" + code_},
                                            folders, code_, out, reservations);
        EXPECT_TRUE(last_.has_value()) << (last_ ? "" : debug_string(last_.error()));
        return out;
    }
    // The server's first log entry, opened with the epoch key.
    std::optional<sync::Payload> first_logged_payload() {
        json::Object entry;
        // The entry is copied inside the callback and opened after it has returned.
        server_.with_account("account-1", [&](test_support::SyncAccount& a) { entry = a.log.at(0); });
        return opened_entry(entry);
    }
    static std::vector<std::string> ids(const std::vector<sync::OutgoingChange>& changes) {
        std::vector<std::string> out;
        // Marks deletions in the text, so one comparison covers the ids, their order and whether
        // each is a deletion.
        for (const auto& c : changes) out.push_back(c.payload.id + (c.payload.deleted ? " deleted" : ""));
        return out;
    }
    static Vorgang finished(std::optional<std::string> folder = std::nullopt) {
        Vorgang v = new_vorgang(VorgangKind::Dictation, VorgangOrigin::Hotkey, "microphone");
        // The status matters: a recording that is still processing would not be collected.
        v.status = VorgangStatus::Done;
        v.text = "eins";
        v.title = "Titel";
        v.folderId = std::move(folder);
        return v;
    }
    Status last_;
};

TEST_F(SyncCollect, TheSwitchesGateTheKinds) {
    ASSERT_TRUE(save_people(std::vector<Person>{Person{"p1", "Anna", "", "", 0, 0, 0, false}}));
    // The member is placed straight into the sync state, and returning Save has the change stored.
    ASSERT_TRUE(sync::modify_sync_state([](sync::SyncState& s) -> Result<sync::StateChange> {
        s.members.emplace("m1", sync::Member{"device", "pk", "Laptop", 1});
        return sync::StateChange::Save;
    }));
    ASSERT_TRUE(storage::update_settings([](storage::Settings& s) {
        s.sync.library = false;
        s.sync.recordings = true;
        s.sync.audio = false;
    }));
    // The person exists, so the empty result comes from the library switch. Members are not tied
    // to that switch, as the next check shows.
    EXPECT_TRUE(collect(ObjectKind::Person, "*").empty());
    EXPECT_EQ(ids(collect(ObjectKind::Member, "*")), std::vector<std::string>{"m1"});
    ASSERT_TRUE(storage::update_settings([](storage::Settings& s) { s.sync.library = true; }));
    EXPECT_EQ(ids(collect(ObjectKind::Person, "*")), std::vector<std::string>{"p1"});
    // The profile and the folder organization are single objects with fixed ids. They are
    // collected although this test has stored neither.
    EXPECT_EQ(ids(collect(ObjectKind::Profile, "*")), std::vector<std::string>{"profile"});
    EXPECT_EQ(ids(collect(ObjectKind::Folders, "*")), std::vector<std::string>{"organization"});
}

TEST_F(SyncCollect, DeletionsComeFromTheShadowsAndUnchangedObjectsStayHome) {
    const Vorgang a = finished(), b = finished();
    ASSERT_TRUE(save_vorgang(a));
    ASSERT_TRUE(save_vorgang(b));
    auto first = collect(ObjectKind::Recording, "*");
    ASSERT_EQ(first.size(), 2u);
    {
        // Does by hand what a push does after sending: it stores the shadow of each change. The
        // block ends the access to the shadow store before the next collection starts.
        auto access = sync::lock_shadow_store();
        for (auto& c : first) access->map().insert_or_assign(c.key, c.shadow);
        ASSERT_TRUE(access->save());
    }
    EXPECT_TRUE(collect(ObjectKind::Recording, "*").empty());
    ASSERT_TRUE(delete_recording_data(a.id));
    // The recording is gone from the store but its shadow is still there, and that difference
    // yields the deletion. The untouched recording b adds nothing.
    EXPECT_EQ(ids(collect(ObjectKind::Recording, "*")), std::vector<std::string>{a.id + " deleted"});
    // A processing recording sends nothing, not even a deletion.
    Vorgang busy = b;
    // The text differs from the stored shadow, so the changed recording would go out if its status
    // did not hold it back.
    busy.status = VorgangStatus::Processing;
    busy.text = "neu";
    ASSERT_TRUE(save_vorgang(busy));
    EXPECT_TRUE(collect(ObjectKind::Recording, b.id).empty());
}

TEST_F(SyncCollect, LockedFoldersSealOrWithhold) {
    // The folder "locked" carries a hash of its own, while "inner" has none and is locked through
    // its parent. Recordings in "inner" thus test that the lock is looked up along the chain of
    // parents.
    ASSERT_TRUE(save_folders(std::vector<StoredFolder>{
        StoredFolder{"locked", "Geheim", std::nullopt, "slate", "hash", 1},
        StoredFolder{"inner", "Innen", "locked", "slate", std::nullopt, 2},
        StoredFolder{"open", "Offen", std::nullopt, "slate", std::nullopt, 3}}));
    const Vorgang in_sub = finished("inner"), open = finished("open");
    ASSERT_TRUE(save_vorgang(in_sub));
    ASSERT_TRUE(save_vorgang(open));
    ASSERT_TRUE(storage::update_settings([](storage::Settings& s) {
        s.sync.audio = true;
        // Listing the folder as shared is not enough: the next collection passes no key for it, so
        // the recording stays here.
        s.sync.sharedFolders = {"locked"};
    }));
    // Not shared (no key): withheld; its conflicts too.
    EXPECT_TRUE(collect(ObjectKind::Recording, in_sub.id).empty());
    EXPECT_EQ(ids(collect(ObjectKind::Recording, open.id)), std::vector<std::string>{open.id});
    ASSERT_TRUE(sync::modify_sync_state([&](sync::SyncState& s) -> Result<sync::StateChange> {
        // A conflict carries a value from the recording it belongs to, here "x" for its text.
        // Sending it would reveal content of the locked folder.
        s.conflicts.emplace("c1", sync::Conflict{ObjectKind::Recording, in_sub.id, "text", "", json::Value("x"), 1});
        return sync::StateChange::Save;
    }));
    EXPECT_TRUE(collect(ObjectKind::Conflict, "c1").empty());

    // Shared with a key: sealed, the blob bound to the locked folder.
    const sync::FolderKeys folders{{"locked", filled_key(5)}};
    auto sealed = collect(ObjectKind::Recording, in_sub.id, folders);
    ASSERT_EQ(sealed.size(), 1u);
    ASSERT_TRUE(sealed[0].payload.sealed.has_value());
    // The sealed part names the folder that holds the lock, not the subfolder "inner" in which the
    // recording lies. The open fields must be empty, or the content would travel beside its sealed
    // copy.
    EXPECT_EQ(sealed[0].payload.sealed->folder, "locked");
    EXPECT_TRUE(sealed[0].payload.fields.empty());
    auto opened = sync::open_sealed_fields(*sealed[0].payload.sealed, filled_key(5));
    ASSERT_TRUE(opened.has_value());
    // This is the text set by finished(), so the sealed fields hold the real content and open with
    // the same key.
    EXPECT_EQ(*opened->at("text").v.as_string(), "eins");

    // An unreadable folder store fails: nothing could be told apart.
    std::ofstream(folders_path()) << "no sealed file";
    std::vector<sync::OutgoingChange> out;
    std::vector<std::string> reservations;
    // The recording in the open folder was collected without trouble before. Without the folder
    // store its place outside the lock is unknown, so the call must fail and leave the output
    // empty.
    auto failed = sync::collect_local_changes({"j", ObjectKind::Recording, open.id, "h"}, {}, code_, out, reservations);
    EXPECT_FALSE(failed.has_value());
    EXPECT_TRUE(out.empty());
}

TEST_F(SyncCollect, PushedChangesOpenOnTheOtherSideAndStoreShadows) {
    ASSERT_TRUE(save_people(std::vector<Person>{Person{"p1", "Anna", "", "", 0, 0, 0, false}}));
    // Saving the people has already journaled the change, so the push finds it without an explicit
    // record_sync_change.
    ASSERT_TRUE(run_task(sync::push_local_changes(keys())));
    // A successful push leaves three traces: an empty journal, a shadow for the person and the
    // head moved to 1.
    EXPECT_TRUE(sync::snapshot_sync_journal().empty());
    EXPECT_TRUE(shadow_of_key("person:p1"));
    std::uint64_t head = 0;
    sync::view_sync_state([&](const sync::SyncState& s) { head = s.head; });
    EXPECT_EQ(head, 1u);
    // The stored entry opens with the epoch key and names this device.
    const auto payload = first_logged_payload();
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->device, code_);
    EXPECT_EQ(payload->id, "p1");
    // Nothing changed since: nothing more goes out.
    sync::record_sync_change(ObjectKind::Person);
    ASSERT_TRUE(run_task(sync::push_local_changes(keys())));
    EXPECT_EQ(count("POST", "/sync/push"), 1u);
}

// A profile that cannot be read now (the keyring locked) is not sent as an
// empty one: the push fails, and the change waits for the next one.
TEST_F(SyncCollect, AProfileThatDoesNotReadNowWaitsInsteadOfGoingOutEmpty) {
    text::Profile mine;
    mine.firstName = "Anna";
    ASSERT_TRUE(text::save_profile(mine));
    // The keys are taken while the secret store still answers, so that the later push gets as far
    // as reading the profile.
    const sync::SyncKeys held = keys();
    // With the key still cached, the profile would read fine and the locked store would go
    // unnoticed.
    storage::clear_key_cache();
    folder_.secrets()->fail_always(platform::SecretStoreError::Locked);
    std::vector<sync::OutgoingChange> out;
    std::vector<std::string> reservations;
    const Status collected = sync::collect_local_changes(
        {"j", ObjectKind::Profile, "*", "0000001766000000000-00000-" + code_}, {}, code_, out, reservations);
    const Status locked = run_task(sync::push_local_changes(held));
    // The store is unlocked before the first assertion that can end the test early, and the retry
    // further down needs it too.
    folder_.secrets()->fail_always(std::nullopt);
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().code, "E-APP-04");
    EXPECT_TRUE(out.empty());
    ASSERT_FALSE(locked);
    // No request may go out, and the profile entry must still be in the journal, or the change
    // would be lost.
    EXPECT_EQ(count("POST", "/sync/push"), 0u);
    const auto waiting = sync::snapshot_sync_journal();
    EXPECT_TRUE(std::ranges::any_of(waiting, [](const sync::JournalEntry& e) { return e.kind == ObjectKind::Profile; }));

    // Runs the push again without saving the profile again, so what arrives comes from the entry
    // that waited.
    ASSERT_TRUE(run_task(sync::push_local_changes(held)));
    const auto payload = first_logged_payload();
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->kind, "profile");
    EXPECT_EQ(payload->fields.at("firstName").v, json::Value("Anna"));
}

TEST_F(SyncCollect, BatchesOfSixtyFour) {
    std::vector<Person> people;
    // Starting at 1000 gives all ids the same width, from p1000 to p1129.
    for (int i = 0; i < 130; ++i) people.push_back(Person{"p" + std::to_string(1000 + i), "N", "", "", 0, 0, 0, false});
    ASSERT_TRUE(save_people(people));
    auto handle = std::make_shared<test_support::RecordingAppHandle>();
    platform::install_app_handle(handle);
    ASSERT_TRUE(run_task(sync::push_local_changes(keys())));
    // 130 changes split into 64, 64 and 2, which makes three requests.
    EXPECT_EQ(count("POST", "/sync/push"), 3u);
    std::vector<std::string> progress;
    {
        // The event list is read under the handle's own mutex, and other events are skipped so
        // that the progress texts can be compared as a whole.
        std::lock_guard lock(handle->mutex);
        for (const auto& [name, payload] : handle->events) {
            if (name == "sync-progress") progress.push_back(payload);
        }
    }
    // The done count adds up over the batches and the total stays at 130 from the first event on.
    EXPECT_EQ(progress, (std::vector<std::string>{R"({"done":64,"total":130,"phase":"push"})",
                                                  R"({"done":128,"total":130,"phase":"push"})",
                                                  R"({"done":130,"total":130,"phase":"push"})"}));
}

TEST_F(SyncCollect, NoEpochKeyFailsEvenWithNothingToSend) {
    // The list is empty, yet the missing epoch key is still an error, so the key check comes
    // before the shortcut for nothing to send. With keys the same call succeeds without a request.
    auto failed = run_task(sync::push_entries({}, sync::SyncKeys{}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "E-SYNC-06");
    EXPECT_TRUE(run_task(sync::push_entries({}, keys())));
    EXPECT_EQ(count("POST", "/sync/push"), 0u);
}

// A second implementation, written from the byte layout and the labels
// alone, opens a pushed record after checking its signature, and seals and
// signs one that the pull applies.
using push = SyncCollect;

// The suite name push is an alias of SyncCollect, so the test has the same fixture but is listed
// under its own suite.
TEST_F(push, PythonOpensOurRecordsAndSealsOnesThePullApplies) {
    ASSERT_TRUE(save_people(std::vector<Person>{Person{"p1", "Anna", "", "", 0, 0, 0, false}}));
    ASSERT_TRUE(run_task(sync::push_local_changes(keys())));
    json::Object pushed;
    server_.with_account("account-1", [&](test_support::SyncAccount& a) { pushed = a.log.at(0); });

    // The directory is the exchange with the script: theirs.json and request.json go in,
    // opened.json comes back.
    const auto dir = folder_.root() / "record-check";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "theirs.json", std::ios::binary) << sync::payload_json_text(person_payload("p2", "Berta"));
    std::array<std::uint8_t, 32> seed{};
    // The size goes in as the room in the buffer and comes back as the length written. The script
    // needs this raw seed to sign as the other device.
    std::size_t seed_size = seed.size();
    ASSERT_EQ(EVP_PKEY_get_raw_private_key(other_.key.get(), seed.data(), &seed_size), 1);
    const std::string sealed_id = new_uuid_v7_text();
    // Writes the request, runs the script and returns what it prints. Each call asks for both
    // jobs: open the given record, and seal theirs.json under sealed_id.
    const auto check = [&](const json::Object& record) {
        std::string request;
        json::Writer w(request);
        w.begin_object();
        w.key("epoch_key");
        w.string(hex_encode(vault_key_.bytes()));
        w.key("vault_id");
        w.string("vault-1");
        w.key("record");
        w.value(json::Value(record));
        w.key("seal");
        w.begin_object();
        w.key("id");
        w.string(sealed_id);
        w.key("epoch");
        w.u64(1);
        w.key("payload");
        w.string("theirs.json");
        w.key("signing_seed");
        w.string(hex_encode(seed));
        w.end_object();
        w.end_object();
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before the command starts.
        std::ofstream(dir / "request.json", std::ios::binary) << request;
        // Error output is dropped, so a script that fails shows up as an empty answer.
        return run_command(std::string(DOVAR_PYTHON3) + " " + DOVAR_SYNC_BLOCK_CHECK + " " + dir.string() +
                           " 2>/dev/null");
    };

    // Another signature over the same record does not verify there either.
    json::Object forged = pushed;
    // A real signature, but made over different text, takes the place of the right one; everything
    // else in the record stays the same.
    forged.insert_or_assign("signature", json::Value(other_.sign("something else")));
    EXPECT_EQ(check(forged), "");

    const auto answer = json::parse_value(check(pushed));
    ASSERT_TRUE(answer.has_value()) << "the check script failed";
    EXPECT_EQ(answer->find("verified")->as_bool() != nullptr && *answer->find("verified")->as_bool(), true);
    // The file comes from the run on the genuine record just before, and our own reader must
    // accept what the script decrypted.
    auto opened = sync::read_payload_json(file_bytes(dir / "opened.json"));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->kind, "person");
    EXPECT_EQ(opened->id, "p1");
    EXPECT_EQ(opened->device, code_);

    json::Object theirs = *answer->find("entry")->as_object();
    server_.with_account("account-1", [&](test_support::SyncAccount& a) {
        // The script cannot know the place in the log, so the sequence number is added here by
        // raising the server's head. The entry then follows the one pushed before.
        theirs.insert_or_assign("seq", json::unsigned_number(++a.head));
        a.log.push_back(theirs);
    });
    auto pulled = run_task(sync::pull_and_apply(keys()));
    ASSERT_TRUE(pulled.has_value()) << debug_string(pulled.error());
    auto people = load_people();
    ASSERT_TRUE(people.has_value());
    const auto berta = std::ranges::find(*people, std::string("p2"), &Person::id);
    ASSERT_NE(berta, people->end());
    EXPECT_EQ(berta->firstName, "Berta");
    // A pull can succeed while it turns single entries away, so the rejection counts are checked
    // as well.
    EXPECT_EQ(action_count("sync.entry_rejected") + action_count("sync.signature_rejected"), 0u);
}

}  // namespace
}  // namespace dovar::sync_test
