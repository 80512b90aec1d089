// Snapshots against the test sync server: what the body holds, the body
// sealed as it streams giving the same bytes as one built in memory, and
// the temporary file and the stored head on success and failure.

#include <gtest/gtest.h>

#include <cstdio>

#include "dovar/library/folders.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/recording_audio.hpp"
#include "dovar/sync/client/blocks.hpp"
#include "dovar/sync/crypto/sealed.hpp"
#include "dovar/sync/engine/snapshot.hpp"
#include "dovar/sync/objects.hpp"
#include "engine_fixture.h"

namespace dovar::sync_test {
namespace {

using storage::ObjectKind;

// Fixture for snapshots built from the shadow store. A test saves objects, records what was synced
// with shadow() or put_shadow(), runs snapshot(head) and reads the uploaded block back with
// snapshot_body(). An object saved without a shadow does not reach the body, so forgetting
// shadow() changes the result without any error.
class sync_snapshot : public EngineTest {
protected:
    // A shadow of the object as it stands: every path at `hlc`, `later`
    // paths at "h5", and paths the object does not have.
    void shadow(ObjectKind kind, const std::string& id, std::vector<std::string> later = {},
                std::vector<std::string> ghosts = {}) {
        // The marks are plain strings that order as text: "h2" for ordinary paths, "h3" for
        // ghosts, "h4" for the deletion in the first test and "h5" for later paths. The tests rely
        // on that order, since a payload's own hlc is expected to be the greatest mark among its
        // fields.
        sync::Shadow sh;
        auto local = sync::read_local_object_fields(kind, id);
        // A failed ASSERT here leaves this helper but not the calling test, which goes on without
        // the shadow.
        ASSERT_TRUE(local.has_value());
        // An absent object still gets a shadow, with no marks but the ghosts. That is how a
        // recording which is gone, with no deletion known, is set up.
        if (local->state != sync::LocalObject::State::Absent) {
            for (const auto& [path, v] : sync::split_object_fields(kind, local->value)) {
                const bool is_later = std::ranges::find(later, path) != later.end();
                // The hash is taken from the value as stored now, so the shadow describes an
                // object unchanged since it was synced. Call this after the last save of the
                // object, or the hashes belong to older values.
                sh.fields.emplace(path, sync::FieldMark{is_later ? "h5" : "h2", sync::field_hash(v)});
            }
        }
        // emplace keeps an existing mark, so a ghost named like a path the object does have would
        // stay at "h2" or "h5".
        for (const auto& g : ghosts) sh.fields.emplace(g, sync::FieldMark{"h3", "0"});
        put_shadow(sync::object_key(kind, id), std::move(sh));
    }
    // Replaces an earlier shadow under the same key. The store stays locked until access goes out
    // of scope, and the change is saved before that.
    void put_shadow(const std::string& key, sync::Shadow sh) {
        auto access = sync::lock_shadow_store();
        ASSERT_TRUE(access.has_value());
        access->map().insert_or_assign(key, std::move(sh));
        ASSERT_TRUE(access->save());
    }
    // Gives a recording whose work is done. The folder decides whether it goes into the body in
    // the open, sealed or not at all, and the text sets how large the body gets.
    static Vorgang finished(std::optional<std::string> folder = std::nullopt, std::string text = "eins") {
        Vorgang v = new_vorgang(VorgangKind::Dictation, VorgangOrigin::Hotkey, "microphone");
        v.status = VorgangStatus::Done;
        v.text = std::move(text);
        v.title = "Titel";
        v.folderId = std::move(folder);
        return v;
    }
    // The registered snapshot's block, opened.
    std::string snapshot_body() {
        // The snapshot entry is copied out inside the callback and used after it has returned, so
        // the download does not run within with_account.
        std::optional<test_support::SyncSnapshot> snap;
        server_.with_account("account-1", [&](test_support::SyncAccount& a) { snap = a.snapshot; });
        EXPECT_TRUE(snap.has_value());
        // ASSERT macros need a void function, so a missing snapshot is recorded by the EXPECT and
        // an empty string is returned. That does not parse as JSON, which stops callers at their
        // own check.
        if (!snap) return {};
        auto body = run_task(sync::download_block(keys(), snap->blockId, snap->epoch));
        EXPECT_TRUE(body.has_value());
        return body ? std::string(as_text(*body)) : std::string();
    }
    // Runs the body writer with a sink that appends each piece to a string, without chunks,
    // encryption or a temporary file. This is the reference the uploaded body is compared with.
    // The pieces are views, so they are copied at once.
    std::string body_in_memory() {
        std::string out;
        EXPECT_TRUE(sync::write_snapshot_body(keys().folders, [&](std::string_view piece) -> Status {
            out.append(piece);
            return {};
        }));
        return out;
    }
    // Reads the stored head. It is 0 until a snapshot has succeeded, which is what the failure
    // tests look for.
    std::uint64_t snapshot_seq() const {
        std::uint64_t seq = 0;
        sync::view_sync_state([&](const sync::SyncState& s) { seq = s.snapshotSeq; });
        return seq;
    }
    // Looks at the direct entries of the sync folder for names beginning with "snapshot-". The
    // iterator throws if the folder does not exist, so call it after something has created the
    // folder.
    bool part_files_left() const {
        for (const auto& e : std::filesystem::directory_iterator(sync::sync_folder_path())) {
            if (e.path().filename().string().starts_with("snapshot-")) return true;
        }
        return false;
    }
    // Adds 1 for each GraphQL request whose body contains the operation's name. It counts what
    // arrived, whatever the answer was.
    std::size_t requests_naming(std::string_view operation) const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) n += r.target == "/graphql" && r.body.find(operation) != std::string::npos;
        return n;
    }
    // Runs the whole path: build, upload, register, compact. After success, head is what
    // snapshot_seq() returns.
    Status snapshot(std::uint64_t head) { return run_task(sync::register_snapshot(keys(), head)); }
};

TEST_F(sync_snapshot, TheBodyHoldsWhatTheShadowsKnowWithinTheScopeRules) {
    // "inner" has no hash of its own but lies in "locked", so a recording in it must be sealed for
    // "locked". "secret" stands alone and its key stays missing.
    ASSERT_TRUE(save_folders(std::vector<StoredFolder>{
        StoredFolder{"locked", "Geheim", std::nullopt, "slate", "hash", 1},
        StoredFolder{"inner", "Innen", "locked", "slate", std::nullopt, 2},
        StoredFolder{"secret", "Privat", std::nullopt, "slate", "hash2", 3}}));
    ASSERT_TRUE(storage::update_settings([](storage::Settings& s) { s.sync.sharedFolders = {"locked", "secret"}; }));
    sync::SyncKeys k = keys();
    k.folders.emplace("locked", filled_key(5));  // "secret" is shared, but its key is not held
    ASSERT_TRUE(sync::save_sync_keys(k));

    // The four recordings take four ways: open is written in plain fields, shared is sealed,
    // secret is left out for want of a key, and busy is left out because it gets no shadow.
    const Vorgang open = finished(), shared = finished("inner"), secret = finished("secret");
    Vorgang busy = finished();
    busy.status = VorgangStatus::Processing;
    for (const Vorgang* v : std::initializer_list<const Vorgang*>{&open, &shared, &secret, &busy}) ASSERT_TRUE(save_vorgang(*v));
    ASSERT_TRUE(save_people(std::vector<Person>{Person{"p1", "Anna", "", "", 0, 0, 0, false},
                                                Person{"p-del", "Bert", "", "", 0, 0, 0, false}}));
    // The title alone is at "h5" and the other paths are at "h2", so the payload's hlc must come
    // out as "h5".
    shadow(ObjectKind::Recording, open.id, {"title"});
    shadow(ObjectKind::Recording, shared.id);
    shadow(ObjectKind::Recording, secret.id);
    // A busy recording never sent stays out; a sent one makes the snapshot wait.
    shadow(ObjectKind::Recording, "gone-recording");  // no longer here, no deletion known
    // The path "ghost" has a mark but no local value. The body must carry it as null at "h3", so
    // that the removal of a field is not lost.
    shadow(ObjectKind::Person, "p1", {}, {"ghost"});
    // No field marks and a deletion at "h4". The person is still stored, so this shows that the
    // shadow's deletion wins over the local object.
    put_shadow("person:p-del", sync::Shadow{{}, "h4"});  // deleted, though still here
    // Neither this key nor the next names an object of a known kind. Both must be passed over
    // without failing the whole snapshot.
    put_shadow("nocolon", sync::Shadow{});
    put_shadow("unknown:x", sync::Shadow{});
    // "f2" stands before "f1" on purpose: pending entries must keep their stored order, and a
    // sorted list would fail the checks below.
    const std::vector<sync::PendingSealed> pending = {{"f2", *json::parse_value(R"({"b":1})")},
                                                      {"f1", *json::parse_value(R"({"a":2})")}};
    ASSERT_TRUE(sync::modify_sync_state([&](sync::SyncState& s) -> Result<sync::StateChange> {
        s.pendingSealed = pending;
        return sync::StateChange::Save;
    }));

    ASSERT_TRUE(snapshot(7));
    auto body = json::parse_value(snapshot_body());
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->find("v")->as_number()->u, 1u);
    std::map<std::string, sync::Payload> objects;
    // The map alone would hide the order and swallow duplicates, so the keys are also kept in the
    // order they were read.
    std::vector<std::string> order;
    for (const json::Value& o : *body->find("objects")->as_array()) {
        auto p = sync::read_payload_value(o);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->device, code_);
        order.push_back(p->kind + ":" + p->id);
        // The key is put into the list before the payload is moved from, because its kind and id
        // are gone afterwards.
        objects.emplace(order.back(), std::move(*p));
    }
    std::vector<std::string> expected = {"person:p-del", "person:p1", "recording:" + open.id, "recording:" + shared.id};
    // The recordings' ids are not known in advance, so the expected keys are sorted here. The
    // exact comparison also proves that the secret, busy and gone recordings and the two odd keys
    // are missing.
    std::ranges::sort(expected);
    EXPECT_EQ(order, expected);

    const sync::Payload& deleted = objects.at("person:p-del");
    EXPECT_TRUE(deleted.fields.empty());
    EXPECT_EQ(deleted.deleted, "h4");
    EXPECT_EQ(deleted.hlc, "h4");
    const sync::Payload& person = objects.at("person:p1");
    EXPECT_EQ(person.fields.at("ghost"), (sync::Versioned{"h3", json::Value()}));
    EXPECT_EQ(*person.fields.at("firstName").v.as_string(), "Anna");
    // "h3" comes from the ghost field alone, as the person's real fields are at "h2".
    EXPECT_EQ(person.hlc, "h3");
    const sync::Payload& plain = objects.at("recording:" + open.id);
    EXPECT_FALSE(plain.sealed);
    EXPECT_EQ(plain.hlc, "h5");
    EXPECT_EQ(plain.fields.at("title"), (sync::Versioned{"h5", json::Value("Titel")}));

    // Sealed under the locked folder's key, bound to that folder.
    const sync::Payload& sealed = objects.at("recording:" + shared.id);
    ASSERT_TRUE(sealed.sealed.has_value());
    EXPECT_TRUE(sealed.fields.empty());
    EXPECT_EQ(sealed.sealed->folder, "locked");
    auto opened = sync::open_sealed_fields(*sealed.sealed, filled_key(5));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened->at("text").v.as_string(), "eins");
    // The key and the sealed bytes stay the same and just the folder name changes, so a failure to
    // open can come only from the binding to the folder.
    sync::SealedFields moved = *sealed.sealed;
    moved.folder = "inner";
    EXPECT_FALSE(sync::open_sealed_fields(moved, filled_key(5)).has_value());

    const json::Array& kept = *body->find("pending")->as_array();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(*kept[0].find("folderId")->as_string(), "f2");
    EXPECT_EQ(*kept[0].find("payload"), pending[0].payload);
    EXPECT_EQ(*kept[1].find("folderId")->as_string(), "f1");

    sync::SyncState state;
    sync::view_sync_state([&](const sync::SyncState& s) { state = s; });
    // The stored head is the 7 passed to snapshot(), and one compaction request went out for it.
    EXPECT_EQ(state.snapshotSeq, 7u);
    EXPECT_EQ(state.reencryptEpoch, 1u);
    EXPECT_EQ(requests_naming("compactVault"), 1u);
    EXPECT_FALSE(part_files_left());
}

// The round's keys were read before the folder was shared; its push sent the
// folder's recording under the new key. The snapshot that stands for that
// entry holds the recording too.
TEST_F(sync_snapshot, AFolderSharedDuringTheRoundIsInItsSnapshot) {
    ASSERT_TRUE(save_folders(std::vector<StoredFolder>{StoredFolder{"locked", "Geheim", std::nullopt, "slate", "hash", 1}}));
    // This copy is taken before the folder is shared and does not get the folder key that is saved
    // below.
    const sync::SyncKeys round_keys = keys();
    ASSERT_TRUE(storage::update_settings([](storage::Settings& s) { s.sync.sharedFolders = {"locked"}; }));
    sync::SyncKeys k = keys();
    k.folders.emplace("locked", filled_key(5));
    ASSERT_TRUE(sync::save_sync_keys(k));
    const Vorgang inside = finished("locked");
    ASSERT_TRUE(save_vorgang(inside));
    shadow(ObjectKind::Recording, inside.id);

    // Called directly, because the snapshot() helper would pass keys read now. With just the old
    // copy's folder keys, the recording would be left out like the one in "secret" above, so the
    // keys stored since must count.
    ASSERT_TRUE(run_task(sync::register_snapshot(round_keys, 7)));
    auto body = json::parse_value(snapshot_body());
    ASSERT_TRUE(body.has_value());
    const json::Array& objects = *body->find("objects")->as_array();
    ASSERT_EQ(objects.size(), 1u);
    auto p = sync::read_payload_value(objects.front());
    ASSERT_TRUE(p && p->sealed);
    EXPECT_EQ(p->id, inside.id);
    EXPECT_TRUE(sync::open_sealed_fields(*p->sealed, filled_key(5)).has_value());
}

TEST_F(sync_snapshot, AStreamedBodyIsTheBodyBuiltInMemory) {
    // About 1 KiB, 5 MiB and 13 MiB: one chunk, two, four.
    struct Case {
        // Each entry of texts becomes one recording, and chunks is the number of chunks the
        // uploaded block must have.
        std::vector<std::size_t> texts;
        std::size_t chunks;
    };
    const std::vector<Case> cases = {{{600}, 1}, {{5u << 20}, 2}, {{7u << 20, 6u << 20}, 4}};
    std::uint64_t head = 0;
    for (const Case& c : cases) {
        for (std::size_t size : c.texts) {
            std::string text(size, 'a');
            // The step of 7 runs through all 26 letters, and the size shifts the start: for 600
            // bytes, 600 % 26 = 2, so the text begins "cj". Plain letters need no JSON escapes, so
            // the body stays close to the size of its texts.
            for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + size) % 26);
            const Vorgang v = finished(std::nullopt, std::move(text));
            ASSERT_TRUE(save_vorgang(v));
            shadow(ObjectKind::Recording, v.id);
        }
        // Built from the same shadows and recordings that the snapshot reads next. A change to the
        // library between the two would make them differ.
        const std::string expected = body_in_memory();
        ASSERT_TRUE(snapshot(++head));
        // Compared with == inside EXPECT_TRUE, so that a failure does not print megabytes of text.
        EXPECT_TRUE(snapshot_body() == expected) << "body of " << expected.size() << " bytes differs";
        std::size_t chunks = 0;
        server_.with_account("account-1", [&](test_support::SyncAccount& a) {
            chunks = a.blocks.at(a.snapshot->blockId).chunks.size();
        });
        EXPECT_EQ(chunks, c.chunks);
        // Clear the library for the next size.
        auto access = sync::lock_shadow_store();
        ASSERT_TRUE(access.has_value());
        // The saved recordings stay, but without shadows they do not enter the next body.
        // Otherwise the third case would hold 5 + 7 + 6 = 18 MiB of text and miss its chunk count.
        access->map().clear();
        ASSERT_TRUE(access->save());
    }
}

TEST_F(sync_snapshot, AudioStreamsIntoTheBodyAsTheWholeObjectReads) {
    ASSERT_TRUE(save_folders(std::vector<StoredFolder>{StoredFolder{"locked", "Geheim", std::nullopt, "slate", "hash", 1}}));
    // Audio is off in the default settings, so it has to be switched on here for the audio objects
    // to take part.
    ASSERT_TRUE(storage::update_settings([](storage::Settings& s) {
        s.sync.sharedFolders = {"locked"};
        s.sync.audio = true;
    }));
    sync::SyncKeys k = keys();
    k.folders.emplace("locked", filled_key(5));
    ASSERT_TRUE(sync::save_sync_keys(k));
    // Audio of several read ranges and sealing pieces, its file length no
    // multiple of three, in the open and in a shared locked folder.
    constexpr std::uint64_t kSamples = (13u << 18) / 2 + 1;
    // With 1,703,937 samples of two bytes after 44 header bytes, the file has 3,407,918 bytes,
    // which leaves 2 when divided by 3. The last group of the encoded text is therefore incomplete
    // and must be padded at the very end, not where a read range ends.
    static_assert((44 + 2 * kSamples) % 3 != 0);
    std::vector<std::string> ids;
    for (std::optional<std::string> folder : {std::optional<std::string>(), std::optional<std::string>("locked")}) {
        Vorgang v = finished(folder);
        v.hasAudio = true;
        ASSERT_TRUE(save_vorgang(v));
        // Declared outside the callback, since the samples arrive in several batches and the
        // pattern must run on across them.
        std::uint64_t at = 0;
        ASSERT_TRUE(store_recording_audio(v.id, kSamples, [&](std::span<float> batch) {
            // The remainder lies between 0 and 65534, so the samples stay within -1 and 1. The
            // first is -1.0 and the second 7919 / 32767 - 1, about -0.76.
            for (float& s : batch) s = static_cast<float>((at++ * 7919) % 65535) / 32767.0F - 1.0F;
            return batch.size();
        }));
        shadow(ObjectKind::Recording, v.id);
        shadow(ObjectKind::Audio, v.id);
        // The order matters below: ids[0] is the open recording and ids[1] the one in the locked
        // folder.
        ids.push_back(v.id);
    }
    const std::string body = body_in_memory();
    auto tree = json::parse_value(body);
    ASSERT_TRUE(tree.has_value());
    std::map<std::string, sync::Payload> audio;
    for (const json::Value& o : *tree->find("objects")->as_array()) {
        auto p = sync::read_payload_value(o);
        ASSERT_TRUE(p.has_value());
        // The body also holds the two recordings themselves; here the audio objects alone are
        // kept.
        if (p->kind == "audio") audio.emplace(p->id, std::move(*p));
    }
    ASSERT_EQ(audio.size(), 2u);
    for (const std::string& id : ids) {
        // The object as read whole from the store.
        auto local = sync::read_local_object_fields(ObjectKind::Audio, id);
        ASSERT_TRUE(local.has_value());
        // The payload the writer should have produced, built without streaming. Its hlc is "h2"
        // because shadow() marked every audio path with that.
        sync::Payload whole{1, "audio", id, "h2", code_, std::nullopt, {}, std::nullopt};
        for (auto& [path, v] : sync::split_object_fields(ObjectKind::Audio, local->value)) {
            whole.fields.emplace(path, sync::Versioned{"h2", std::move(v)});
        }
        // The file itself is below 4 MiB, at 3,407,918 bytes. At four characters for three bytes
        // its text comes to 4,543,892, which is above it. A smaller sample count could fit into
        // fewer pieces and test less.
        ASSERT_GT(whole.fields.at("wav").v.as_string()->size(), std::size_t{4} << 20);
        const sync::Payload& streamed = audio.at(id);
        if (id == ids[0]) {
            EXPECT_FALSE(streamed.sealed);
            // Searches for the exact JSON text, which is stricter than comparing parsed values:
            // member order and escapes must match too. The sealed object has no such text to
            // search for, so its opened fields are compared instead.
            EXPECT_NE(body.find(sync::payload_json_text(whole)), std::string::npos) << "the open audio's text differs";
            continue;
        }
        ASSERT_TRUE(streamed.sealed.has_value());
        EXPECT_TRUE(streamed.fields.empty());
        EXPECT_EQ(streamed.sealed->folder, "locked");
        auto opened = sync::open_sealed_fields(*streamed.sealed, filled_key(5));
        ASSERT_TRUE(opened.has_value());
        EXPECT_TRUE(*opened == whole.fields) << "the sealed audio opens to other fields";
    }
}

TEST_F(sync_snapshot, ChunkBoundariesFrameAsTheUploadDoes) {
    constexpr std::size_t P = sync::kChunkPiece;
    // After the empty body, the lengths stand in pairs around a limit. With four bytes added they
    // give 4096 and 4097, P and P + 1, 2P and 2P + 1, so an error of one byte in the framing
    // shows.
    for (std::size_t length : {std::size_t{0}, std::size_t{4092}, std::size_t{4093}, P - 4, P - 3, 2 * P - 4, 2 * P - 3}) {
        std::string data(length, 'x');
        // The pattern repeats after 251 bytes, which fits no power of two. Data shifted by 4096
        // bytes, for example, is off by 4096 % 251 = 80 places and does not match.
        for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<char>(i * 131 % 251);
        const std::string block_id = "block-" + std::to_string(length);
        // The download derives the key from the block id again, so the writer, this key and
        // put_block must all use the same id.
        const Key32 key = *sync::derive_block_key(vault_key_, block_id);
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        sync::SnapshotChunkWriter writer(key, block_id, 1, file);
        // The step of 1,000,003 bytes makes appended parts straddle the piece boundaries. For
        // length 0 the loop does not run, and finish() alone has to produce a valid block.
        for (std::size_t at = 0; at < length; at += 1'000'003) {
            ASSERT_TRUE(writer.append(std::string_view(data).substr(at, 1'000'003)));
        }
        ASSERT_TRUE(writer.finish());
        std::vector<std::string> blobs;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < writer.chunks().size(); ++i) {
            std::string blob(writer.chunks()[i].size, '\0');
            // The seek finds the chunk, and C also requires it when a stream changes from writing
            // to reading.
            std::fseek(file, static_cast<long>(writer.offsets()[i]), SEEK_SET);
            ASSERT_EQ(std::fread(blob.data(), 1, blob.size(), file), blob.size());
            EXPECT_EQ(writer.chunks()[i].sha256, sync::chunk_sha256_hex(as_bytes(blob)));
            total += blob.size();
            blobs.push_back(std::move(blob));
        }
        std::fclose(file);
        // Together the chunks hold the padded size for this length plus a fixed overhead for each
        // chunk, so padding belongs to the block as a whole.
        EXPECT_EQ(total, sync::size_bucket_for(length) + blobs.size() * sync::kChunkOverhead) << length;
        // The block is handed to the server as it was written and read through the normal
        // download, so the reader used by clients judges the framing.
        server_.put_block("account-1", block_id, 1, std::move(blobs));
        auto opened = run_task(sync::download_block(keys(), block_id, 1));
        ASSERT_TRUE(opened.has_value()) << length;
        EXPECT_TRUE(std::string(as_text(*opened)) == data) << length;
    }
}

TEST_F(sync_snapshot, TheTemporaryFileGoesAndAFailedUploadKeepsTheHead) {
    // 5 MiB of text make two chunks, as in the streaming test, so the failure comes after part of
    // the block was uploaded.
    const Vorgang v = finished(std::nullopt, std::string(5u << 20, 'z'));
    ASSERT_TRUE(save_vorgang(v));
    shadow(ObjectKind::Recording, v.id);
    // The first chunk arrives, the second is refused.
    server_.script_after("PUT /blob", test_support::json_reply(200, json::Value(json::Object{})));
    server_.script("PUT /blob", test_support::rest_error(500, "BROKEN", "disk full"));
    auto failed = snapshot(9);
    ASSERT_FALSE(failed.has_value());
    // Exactly two uploads: the refused chunk was not sent again.
    EXPECT_EQ(count("PUT", "/blob"), 2u);
    EXPECT_FALSE(part_files_left());
    EXPECT_EQ(snapshot_seq(), 0u);
    // Registration comes after the last chunk, so a block that is not complete is not named to the
    // server.
    EXPECT_EQ(requests_naming("registerSnapshot"), 0u);

    // The same head works at the second attempt, so the failed one left nothing behind that blocks
    // it.
    ASSERT_TRUE(snapshot(9));
    EXPECT_FALSE(part_files_left());
    EXPECT_EQ(snapshot_seq(), 9u);
}

TEST_F(sync_snapshot, TheHeadPassedInIsStoredOnceTheServerCompacted) {
    // An empty shadow store still registers a body.
    std::string answer = "null";
    // This handler takes the place of the normal registration. It holds answer by reference, so
    // each assignment below changes the next reply. It registers the uploaded block under "s-1"
    // and seq 99 whatever it answers, which lets the client's view and the server's differ.
    server_.on_operation(std::string(sync::kRegisterSnapshotMutation),
                         [&answer](test_support::SyncServer& self, const test_support::SyncCaller& caller,
                                   const json::Value& variables) {
                             auto& a = self.account_locked(caller.account);
                             const json::Value* input = variables.find("input");
                             a.snapshot = test_support::SyncSnapshot{"s-1", 99, 1,
                                                                     *input->find("blockId")->as_string(), {}, {}};
                             json::Object data;
                             data.emplace("registerSnapshot", *json::parse_value(answer));
                             return test_support::GraphqlAnswer::ok(json::Value(std::move(data)));
                         });
    // Null, an object with missing members, and a value of the wrong type.
    for (const char* unreadable : {"null", R"({"id":"s-1"})", "[]"}) {
        answer = unreadable;
        auto failed = snapshot(12);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().code, "E-SYNC-08");
        EXPECT_EQ(failed.error().message, app_error(ErrorCode::E_SYNC_08).message);
    }
    // Without a readable answer there is no snapshot to compact to, so neither the request nor the
    // new head may follow.
    EXPECT_EQ(requests_naming("compactVault"), 0u);
    EXPECT_EQ(snapshot_seq(), 0u);

    // A compaction the server refuses keeps the head too.
    answer = R"({"id":"other","seq":99,"epoch":1,"blockId":"b"})";
    // The answer names "other", while the account holds "s-1". The client can read it, and the
    // failure comes one step later, at the compaction.
    auto refused = snapshot(12);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(snapshot_seq(), 0u);

    answer = R"({"id":"s-1","seq":99,"epoch":1,"blockId":"b"})";
    ASSERT_TRUE(snapshot(12));
    // The client stores the 12 it passed in, not the 99 from the answer. The server's floor,
    // checked below, moves to 99.
    EXPECT_EQ(snapshot_seq(), 12u);
    EXPECT_EQ(snapshot_body(), R"({"v":1,"objects":[],"pending":[]})");
    std::uint64_t floor = 0;
    server_.with_account("account-1", [&](test_support::SyncAccount& a) { floor = a.floor; });
    EXPECT_EQ(floor, 99u);

    // No epoch key: nothing is built or sent.
    const std::size_t before = server_.requests().size();
    auto none = run_task(sync::register_snapshot(sync::SyncKeys{}, 13));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code, "E-SYNC-06");
    // The request count is unchanged, so the missing key is noticed before anything goes to the
    // server.
    EXPECT_EQ(server_.requests().size(), before);
}

}  // namespace
}  // namespace dovar::sync_test
