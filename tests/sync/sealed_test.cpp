// Field maps sealed for shared locked folders, and payloads kept until their
// folder's key arrives.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "dovar/common/base64.hpp"
#include "dovar/common/hex.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/crypto/sealed.hpp"
#include "dovar/sync/hlc.hpp"
#include "../support/diagnostics_events.h"
#include "apply_fixture.h"
#include "support/test_paths.h"

namespace dovar::sync_test {
namespace {

using sync::Payload;
using sync::SealedFields;

// The folder id is part of the associated data a blob is sealed with, so a blob does not open
// under the other id even with the same key.
constexpr std::string_view kFolderA = "folder-a";
constexpr std::string_view kFolderB = "folder-b";

// Fixture for payloads whose fields travel in a sealed part. A test seals with one of the two
// keys, then applies with a key map that holds that key, lacks it or is null. That choice decides
// whether the payload applies or is kept in the sync state's pendingSealed list.
class Sealed : public ApplyTest {
protected:
    const Key32 key_a_ = filled_key(0xA1);
    const Key32 key_b_ = filled_key(0xB2);

    // Holds folder A's key only, so a payload for folder B has to wait. Tests store the map in a
    // local because apply_remote_payload takes its address.
    sync::FolderKeys keys_with_a() const { return {{std::string(kFolderA), key_a_}}; }

    // A payload for a new recording whose fields travel sealed.
    Payload sealed_recording(const Vorgang& rec, std::string_view folder, const Key32& key,
                             const std::string& h = at(5000)) const {
        // The plain field map stays empty, so the object's data has one way in, the sealed part.
        // Two stamps are in play: each field gets h, at(5000) by default, while the payload itself
        // carries at(6000).
        Payload p = remote(ObjectKind::Recording, rec.id, {});
        const auto fields = all_fields(ObjectKind::Recording, json::to_value(rec), h);
        auto data = sync::seal_folder_fields(fields, folder, key);
        EXPECT_TRUE(data.has_value());
        // A failed seal is reported by the EXPECT above and leaves an empty text here, so the
        // helper still returns a payload.
        p.sealed = SealedFields{std::string(folder), data.value_or("")};
        return p;
    }
    // Dereferences the sealed part and the decoded bytes unchecked, so p must carry a sealed part
    // whose data is valid sync base64.
    static std::vector<std::uint8_t> blob_of(const Payload& p) { return *sync::decode_sync_base64(p.sealed->data); }
    // Takes the payload by value, so a test can derive many damaged variants from one good payload
    // without changing it.
    static Payload with_blob(Payload p, std::span<const std::uint8_t> blob) {
        p.sealed->data = sync::encode_sync_base64(blob);
        return p;
    }
    // What a refused sealed part must leave alone.
    struct Untouched {
        // The state and the shadows are compared as raw file bytes, so even a rewrite with the
        // same contents can show up as a change.
        std::string clock, state, shadows;
        bool operator==(const Untouched&) const = default;
    };
    static Untouched untouched() {
        return {sync::current_sync_clock_text(), file_bytes(sync::sync_state_path()),
                file_bytes(sync::shadow_store_path())};
    }
    // Copies the list out of the view callback, so the result can be compared with a later one
    // after the state has changed.
    static std::vector<sync::PendingSealed> pending() {
        std::vector<sync::PendingSealed> out;
        sync::view_sync_state([&](const sync::SyncState& s) { out = s.pendingSealed; });
        return out;
    }
};

TEST_F(Sealed, OpensWhatItSealsAndTakesOnlyTheSealedMap) {
    const Vorgang rec = recording();
    Payload p = sealed_recording(rec, kFolderA, key_a_);
    // Fields beside a sealed part are dropped.
    p.fields.insert_or_assign("title", sync::Versioned{at(9000), json::Value("daneben")});
    const auto keys = keys_with_a();
    ASSERT_TRUE(sync::apply_remote_payload(&keys, p));
    ASSERT_TRUE(load_vorgang(rec.id).has_value());
    // The plain title has the newer stamp, at(9000) against at(5000), and would win a merge by
    // stamp. The sealed title and its at(5000) in the shadow show that it never took part.
    EXPECT_EQ(load_vorgang(rec.id)->title, "Titel");
    EXPECT_EQ(shadow_of(ObjectKind::Recording, rec.id)->fields.at("title").hlc, at(5000));
}

TEST_F(Sealed, DamagedBlobsChangeNothingAndUnopenedOnesWait) {
    const Vorgang rec = recording();
    // The stored object's stamps are older than the at(5000) in the sealed part, so a payload that
    // opened would visibly change the title.
    synced(rec, at(-10'000));
    ASSERT_TRUE(sync::modify_sync_state([](sync::SyncState& s) -> Result<sync::StateChange> {
        s.epoch = 3;
        return sync::StateChange::Save;
    }));
    const std::string record = file_bytes(*vorgang_path(rec.id));
    const auto keys = keys_with_a();
    Vorgang changed = rec;
    changed.title = "Fern";
    const Payload good = sealed_recording(changed, kFolderA, key_a_);
    const auto blob = blob_of(good);
    // Taken after the last write of the setup. Each refusal below is compared with this one
    // snapshot, so a side effect of one case also fails the cases after it.
    const Untouched before = untouched();

    // No DUR1 blob at all: refused, nothing changes.
    auto expect_refused = [&](const Payload& p, std::string_view code, const std::string& what) {
        EXPECT_EQ(code_of(sync::apply_remote_payload(&keys, p)), code) << what;
        EXPECT_EQ(untouched(), before) << what;
    };
    // Bytes 0 to 3 are the magic. A flip there means the data is no DUR1 blob, which is an error;
    // a flip from byte 4 on makes the payload wait instead.
    for (std::size_t i = 0; i < 4; ++i) {
        auto flipped = blob;
        flipped[i] ^= 0x01;
        expect_refused(with_blob(good, flipped), "E-SYNC-02", "magic byte " + std::to_string(i));
    }
    // The shortest blob is 4 bytes of magic, 12 of nonce and 16 of tag, 32 in all, so 31 is one
    // byte too few.
    expect_refused(with_blob(good, std::span(blob).first(31)), "E-SYNC-02", "31 bytes");
    auto dad1 = blob;
    std::copy_n("DAD1", 4, dad1.begin());
    expect_refused(with_blob(good, dad1), "E-SYNC-02", "DAD1 magic");
    Payload padded = good;
    // The same blob bytes in another text form: the encoding alone is reason enough to refuse.
    padded.sealed->data = base64_encode(Base64::Standard, blob);
    ASSERT_NE(padded.sealed->data.back(), 'A');  // the blob's length leaves padding
    expect_refused(padded, "E-SYNC-02", "standard alphabet with padding");
    // Here the alphabet is right and the one added sign is what gets the text refused.
    Payload url_padded = good;
    url_padded.sealed->data += "=";
    expect_refused(url_padded, "E-SYNC-02", "url alphabet with padding");

    // A blob the held key does not open (sealed under another password, or
    // altered, or moved to another folder) waits in the kept entries; the
    // object and its shadow stay as they were.
    for (std::size_t i = 4; i < blob.size(); ++i) {
        // From byte 4 on come the nonce, the ciphertext and the tag. A flip in any of them looks
        // the same as a wrong key, so the call reports success and keeps the payload.
        auto flipped = blob;
        flipped[i] ^= 0x01;
        EXPECT_TRUE(sync::apply_remote_payload(&keys, with_blob(good, flipped))) << "byte " << i;
    }
    Payload moved = good;
    // Both folders have the same key here, so the folder id in the associated data is the one
    // thing that stops the moved blob from opening.
    const sync::FolderKeys both = {{std::string(kFolderA), key_a_}, {std::string(kFolderB), key_a_}};
    moved.sealed->folder = std::string(kFolderB);
    EXPECT_TRUE(sync::apply_remote_payload(&both, moved));
    EXPECT_EQ(file_bytes(*vorgang_path(rec.id)), record);
    EXPECT_EQ(file_bytes(sync::shadow_store_path()), before.shadows);
    // One entry per object and clock: a copy of the same change is not kept twice.
    const auto kept = pending();
    // All the flipped copies and the moved one share the object id and clock. The moved one came
    // last, so folder A in the entry shows that a later copy does not replace the one already
    // kept.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].folderId, kFolderA);
    ASSERT_TRUE(sync::modify_sync_state([](sync::SyncState& s) -> Result<sync::StateChange> {
        s.pendingSealed.clear();
        return sync::StateChange::Save;
    }));

    // A valid blob of an empty plaintext opens but holds no field map.
    const sync::Nonce12 nonce = sync::random_nonce12();
    // The associated data is the magic followed directly by the folder id, here the 12 bytes of
    // DUR1folder-a. It has to match what the opening side builds, or the blob would be kept
    // instead of opened.
    std::vector<std::uint8_t> ad{'D', 'U', 'R', '1'};
    ad.insert(ad.end(), kFolderA.begin(), kFolderA.end());
    auto sealed = sync::sync_aes_gcm_seal(key_a_, nonce, {}, ad);
    std::vector<std::uint8_t> empty{'D', 'U', 'R', '1'};
    empty.insert(empty.end(), nonce.begin(), nonce.end());
    empty.insert(empty.end(), sealed->begin(), sealed->end());
    // An empty plaintext leaves only the tag after the nonce: 4 + 12 + 0 + 16 = 32, the smallest
    // size that passes the length check.
    ASSERT_EQ(empty.size(), 32u);
    // The key fits, so waiting would not help. The error is E-APP-03 for the contents, not
    // E-SYNC-02 for the blob's form.
    EXPECT_EQ(code_of(sync::apply_remote_payload(&keys, with_blob(good, empty))), "E-APP-03") << "empty plaintext";

    EXPECT_EQ(file_bytes(*vorgang_path(rec.id)), record);
    // The refused and kept copies had this payload's id and clock. It still applies, so neither
    // refusing nor keeping marks a change as done.
    ASSERT_TRUE(sync::apply_remote_payload(&keys, good));
    EXPECT_EQ(load_vorgang(rec.id)->title, "Fern");
}

TEST_F(Sealed, PythonAndCppAgreeOnDur1) {
    const std::string python = DOVAR_PYTHON3;
    ASSERT_FALSE(python.empty());
    const Vorgang rec = recording();
    const Payload ours = sealed_recording(rec, kFolderA, key_a_);
    // The plaintext form both sides must share: each field name maps to its stamp in h and its
    // value in v. Only the title is given, with a stamp newer than the stored one.
    const std::string plain = R"({"title":{"h":")" + at(5000) + R"(","v":"Aus Python"}})";
    const std::string request = std::string(R"({"dur1_key":")") + hex_encode(key_a_.bytes()) + R"(","dur1_folder":")" +
                                std::string(kFolderA) + R"(","dur1_plain":)" + [&] {
                                    // The plaintext is JSON that travels inside JSON, so its
                                    // quotes must be escaped by the writer. The other members are
                                    // hex or a plain folder id and are pasted in as they are.
                                    std::string s;
                                    json::Writer w(s);
                                    w.string(plain);
                                    return s;
                                }() + R"(,"their_dur1":")" + hex_encode(blob_of(ours)) + R"("})";
    // The process id in the name keeps test runs at the same time out of each other's directory.
    const auto dir = fs::temp_directory_path() / ("dovar-sync-dur1-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The unnamed stream is destroyed at the end of this statement, which writes out and closes
    // the file before the command reads it.
    std::ofstream(dir / "request.json") << request;
    const std::string answer = run_command(python + " " + DOVAR_SYNC_BLOBS + " < " + (dir / "request.json").string());
    fs::remove_all(dir);
    auto parsed = json::parse_value(answer);
    ASSERT_TRUE(parsed) << answer;

    // Our blob opens there to the compact field map.
    auto theirs_plain = json::parse_value(*parsed->find("their_dur1_plain")->as_string());
    ASSERT_TRUE(theirs_plain);
    // The value comes from the sample recording, so the other side has read the sealed fields and
    // not just accepted the tag.
    EXPECT_EQ(*theirs_plain->find("text")->find("v")->as_string(), "eins zwei drei");

    // Theirs applies here.
    synced(rec, at(-10'000));
    Payload p = remote(ObjectKind::Recording, rec.id, {});
    p.sealed = SealedFields{std::string(kFolderA),
                            sync::encode_sync_base64(unhex(*parsed->find("our_dur1")->as_string()))};
    // The blobs cross to the script and back as hex; only the payload form uses sync base64. The
    // key map is the same one the blobs made here are opened with.
    const auto keys = keys_with_a();
    ASSERT_TRUE(sync::apply_remote_payload(&keys, p));
    EXPECT_EQ(load_vorgang(rec.id)->title, "Aus Python");
}

TEST_F(Sealed, WithoutTheKeyThePayloadWaitsAndNothingElseMoves) {
    const Vorgang rec = recording();
    synced(rec, at(-10'000));
    const std::string record = file_bytes(*vorgang_path(rec.id));
    const std::string shadows = shadow_text();
    // Keeping a payload is no local change, so the journal must equal this copy afterwards.
    const auto journal = sync::snapshot_sync_journal();
    const Payload p = sealed_recording(rec, kFolderB, key_b_);
    const auto keys = keys_with_a();
    // Folder A's key is held and folder B's is not. The null map in the next call leads to the
    // same waiting, so a missing map and a missing key are treated alike.
    ASSERT_TRUE(sync::apply_remote_payload(&keys, p));
    ASSERT_TRUE(sync::apply_remote_payload(nullptr, p));  // pulled twice, kept once
    const auto kept = pending();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].folderId, kFolderB);
    // The whole payload, its members in byte order, still sealed.
    std::string text;
    json::Writer w(text);
    w.value(kept[0].payload);
    // The data member is still the text that arrived, so the entry can be opened later with the
    // right key. The hlc is the payload's own at(6000), not the fields' at(5000).
    EXPECT_EQ(text, R"({"device":")" + std::string(kRemoteNode) + R"(","fields":{},"hlc":")" + at(6000) + R"(","id":")" +
                        rec.id + R"(","kind":"recording","sealed":{"data":")" + p.sealed->data +
                        R"(","folder":"folder-b"},"v":1})");
    EXPECT_EQ(file_bytes(*vorgang_path(rec.id)), record);
    EXPECT_EQ(shadow_text(), shadows);
    EXPECT_EQ(sync::snapshot_sync_journal(), journal);
    // The clock moved past the kept payload's stamp.
    EXPECT_GT(sync::current_sync_clock_text(), at(6000));
}

// Covers the second half of the path: payloads are first kept by applying them without keys, then
// apply_pending_sealed goes through the kept entries with the keys now held. Tests check its
// count, the entries left and the objects written.
class PendingSealed : public Sealed {
protected:
    // Kept payloads for A, B, A; the recordings exist nowhere yet.
    std::vector<Vorgang> keep_abA() {
        std::vector<Vorgang> recs = {recording(), recording(), recording()};
        // The two folder A recordings get titles of their own, so a check can tell which entry was
        // applied.
        recs[0].title = "erstes A";
        recs[2].title = "zweites A";
        const std::pair<std::string_view, const Key32*> folders[] = {
            {kFolderA, &key_a_}, {kFolderB, &key_b_}, {kFolderA, &key_a_}};
        for (std::size_t i = 0; i < 3; ++i) {
            // The null key map makes even the folder A payloads wait.
            EXPECT_TRUE(sync::apply_remote_payload(nullptr, sealed_recording(recs[i], folders[i].first, *folders[i].second)));
        }
        EXPECT_EQ(pending().size(), 3u);
        return recs;
    }
    static sync::SyncKeys keys_of(sync::FolderKeys folders) {
        sync::SyncKeys k;
        k.folders = std::move(folders);
        return k;
    }
    // Counts every such event in the test's diagnose folder, so a test has to compare with a count
    // taken beforehand.
    std::size_t rejected_count() const {
        const auto actions = test_support::ui_actions(data() / "diagnose");
        return static_cast<std::size_t>(std::ranges::count(actions, std::string("sync.entry_rejected")));
    }
};

TEST_F(PendingSealed, AppliesTheEntriesWhoseKeyIsHeld) {
    const auto recs = keep_abA();
    auto applied = sync::apply_pending_sealed(keys_of(keys_with_a()));
    ASSERT_TRUE(applied.has_value());
    // The result counts applied entries: two for folder A. The folder B entry is left in place and
    // is not counted.
    EXPECT_EQ(*applied, 2u);
    EXPECT_EQ(load_vorgang(recs[0].id)->title, "erstes A");
    EXPECT_EQ(load_vorgang(recs[2].id)->title, "zweites A");
    EXPECT_FALSE(load_vorgang(recs[1].id).has_value());
    const auto left = pending();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].folderId, kFolderB);
}

TEST_F(PendingSealed, AFailingApplyKeepsEveryEntry) {
    const auto recs = keep_abA();
    int writes = 0;
    sync::testing::set_apply_local_writer(
        [&](ObjectKind kind, std::string_view id, std::optional<json::Value> v) -> Status {
            // The first entry is really written and the second fails, which leaves the run half
            // done.
            if (++writes == 2) return fail(ErrorCode::E_APP_02, "disk");
            return sync::write_local_object(kind, id, std::move(v));
        });
    const auto before = pending();
    auto applied = sync::apply_pending_sealed(keys_of(keys_with_a()));
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().code, "E-APP-02");
    // Not even the entry whose object was already written is taken off the list; a failed run
    // leaves the list as it was.
    EXPECT_EQ(pending(), before);
    sync::drop_sync_state();
    EXPECT_EQ(pending(), before);
    // Applying the first again later is harmless.
    sync::testing::set_apply_local_writer({});
    // The count is 2 again, so the entry applied in the failed run goes through a second time like
    // the others.
    EXPECT_EQ(sync::apply_pending_sealed(keys_of(keys_with_a())).value_or(0), 2u);
    EXPECT_EQ(load_vorgang(recs[0].id)->title, "erstes A");
}

TEST_F(PendingSealed, AnEmptyFolderMapAppliesNothingAndRewritesTheState) {
    keep_abA();
    const std::string file = file_bytes(sync::sync_state_path());
    const std::string plain = state_text();
    // The fallback of 99 keeps an error from passing as the expected 0.
    EXPECT_EQ(sync::apply_pending_sealed(keys_of({})).value_or(99), 0u);
    // Saving the same contents gives different file bytes. Changed bytes with unchanged text
    // therefore prove that the state was written anew.
    EXPECT_NE(file_bytes(sync::sync_state_path()), file);
    EXPECT_EQ(state_text(), plain);
}

TEST_F(PendingSealed, AnEntryKeptDuringTheRunSurvivesIt) {
    keep_abA();
    const Vorgang late = recording();
    // The apply of the first entry is where a folder share's keeping lands.
    bool kept = false;
    sync::testing::set_apply_local_writer(
        [&](ObjectKind kind, std::string_view id, std::optional<json::Value> v) -> Status {
            if (!kept) {
                kept = true;
                // The keeping runs on another thread and is joined inside the writer. If the run
                // held a lock that keeping needs, the join would never return.
                std::thread([&] {
                    EXPECT_TRUE(sync::apply_remote_payload(nullptr, sealed_recording(late, kFolderB, key_b_)));
                }).join();
            }
            return sync::write_local_object(kind, id, std::move(v));
        });
    EXPECT_EQ(sync::apply_pending_sealed(keys_of(keys_with_a())).value_or(0), 2u);
    const auto left = pending();
    // Left are folder B's entry from the start and the late one, added at the end. A run that
    // wrote back the list it began with would lose the late one.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(sync::read_payload_value(left[1].payload)->id, late.id);
}

TEST_F(PendingSealed, AnUnreadableEntryStaysWithoutStoppingTheOthers) {
    const auto recs = keep_abA();
    ASSERT_TRUE(sync::modify_sync_state([&](sync::SyncState& s) -> Result<sync::StateChange> {
        // A payload that is no payload, and one sealed under another key.
        s.pendingSealed.insert(s.pendingSealed.begin(), {std::string(kFolderA), json::Value("kaputt")});
        // Folder A's key is held, so this entry is tried and does not open under it. Folder B's
        // entry is different: with no key there is nothing to try.
        s.pendingSealed.push_back({std::string(kFolderA), *json::parse_value(sync::payload_json_text(sealed_recording(recording(), kFolderA, key_b_)))});
        return sync::StateChange::Save;
    }));
    const std::size_t rejected_before = rejected_count();
    EXPECT_EQ(sync::apply_pending_sealed(keys_of(keys_with_a())).value_or(0), 2u);
    // One event for each of the two unreadable entries; the one that only waits for its key is not
    // reported.
    EXPECT_EQ(rejected_count(), rejected_before + 2);
    const auto left = pending();
    // Five entries minus two applied leaves three, still in their old order: the broken one,
    // folder B's, then the one under the other key.
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].payload, json::Value("kaputt"));
    EXPECT_EQ(left[1].folderId, kFolderB);
    EXPECT_EQ(load_vorgang(recs[2].id)->title, "zweites A");
}

// A payload set aside with its sealed part that, tried again, now waits for
// its folder's key is kept pending, not lost as stood for by itself.
TEST_F(PendingSealed, ASetAsidePayloadThatWaitsForItsKeyAgainStaysKept) {
    const Vorgang rec = recording();
    ASSERT_TRUE(sync::set_aside_remote(sealed_recording(rec, kFolderB, key_b_)));
    // The count is 1 although folder B's key is missing: the payload is dealt with by moving from
    // the set-aside list to the pending one.
    EXPECT_EQ(sync::retry_set_aside(keys_of(keys_with_a())).value_or(0), 1u);
    const auto left = pending();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(sync::read_payload_value(left[0].payload)->id, rec.id);
    // Starts at a value that cannot pass for an empty list, in case the view never runs the
    // callback.
    std::size_t set_aside = 99;
    sync::view_sync_state([&](const sync::SyncState& s) { set_aside = s.setAside.size(); });
    EXPECT_EQ(set_aside, 0u);
    // With folder B's key held, the moved entry applies like any other and leaves the list.
    EXPECT_EQ(sync::apply_pending_sealed(keys_of({{std::string(kFolderB), key_b_}})).value_or(0), 1u);
    EXPECT_EQ(load_vorgang(rec.id)->title, rec.title);
    EXPECT_TRUE(pending().empty());
}

}  // namespace
}  // namespace dovar::sync_test
