// The test sync server's own routes: what every later sync test relies on
// it to answer, refuse and announce.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "crypto/labels.hpp"
#include "dovar/account/cloud_request.hpp"
#include "dovar/account/signing.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/net/http_client.hpp"
#include "dovar/sync/client/graphql.hpp"
#include "dovar/sync/stream.hpp"
#include "sync_server_fixture.h"
#include "support/test_paths.h"

namespace dovar::sync_test {
namespace {

using test_support::ScriptedAnswer;

constexpr std::string_view kSyncKeys =
    "{ syncKeys { vault { id epoch keyId headSeq floorSeq rotateRequested usedBytes quotaBytes } keys { holderId "
    "epoch wrapped publicKey salt params } chain { holderId epoch wrapped publicKey salt params } recovery { holderId "
    "epoch wrapped publicKey salt params } } }";
constexpr std::string_view kMembers = "{ syncMembers { holderKind holderId publicKey name lastSeenAt current } }";
constexpr std::string_view kRotate = "mutation($input: RotateVaultInput!) { rotateVault(input: $input) { epoch } }";
constexpr std::string_view kCreate = "mutation($input: CreateVaultInput!) { createVault(input: $input) { id } }";
constexpr std::string_view kRegister =
    "mutation($input: SnapshotInput!) { registerSnapshot(input: $input) { id seq epoch blockId } }";
constexpr std::string_view kCompact =
    "mutation($id: ID!) { compactVault(snapshotId: $id) { removedEntries removedBlocks } }";

// Reports bad JSON as a test failure and continues with a null value, so the caller does not
// dereference an empty result.
json::Value parse(std::string_view text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

// Objects are written with their member names in alphabetical order and without spaces. The
// expected strings in these tests rely on that, so "chain" precedes "keys" there although the
// query asks for it later.
std::string compact(const json::Value& v) { return json::to_json(v); }

// Goes through the client's own GraphQL path and waits for it, so errors arrive as the
// application's codes and not as the server's raw answer.
Result<json::Value> gql(std::string_view query, std::string_view variables = "{}") {
    return run_task(sync::sync_graphql(std::string(query), parse(variables)));
}

// One REST call through the signed cloud request.
Result<json::Value> rest(std::string method, std::string path, std::string body = {}) {
    account::CloudRequest request{std::move(method), std::move(path), std::move(body), false};
    auto response = run_task(account::send_cloud_request(std::move(request)));
    // A failed transport is returned as it is; an answer that did arrive is judged by the client's
    // own reader, which turns refusals into error codes.
    if (!response) return std::unexpected(response.error());
    return sync::read_sync_rest_answer(*response);
}

// A push entry signed by this installation's key.
std::string entry(std::string_view id, std::uint32_t epoch, std::string_view record, std::string_view vault = "vault-1") {
    // The signed text is a label followed by vault, id, epoch and the hash of the record, one per
    // line. For entry("e1", 1, "ZOZ1-one") the part after the label is "vault-1", "e1", "1" and
    // the hash. The vault is signed but not sent in the entry, so a signature made for another
    // vault can only show up as one that does not verify.
    const std::string text = std::string(sync::labels::kPushEntryLine) + std::string(vault) + "\n" + std::string(id) +
                             "\n" + std::to_string(epoch) + "\n" + account::sha256_hex(as_bytes(record));
    auto signature = account::sign_with_installation_key(text);
    EXPECT_TRUE(signature.has_value());
    // "size" counts the raw record, not its encoded form: "record" is sent as size 6 although its
    // base64 text has 8 characters.
    return R"({"id":")" + std::string(id) + R"(","epoch":)" + std::to_string(epoch) + R"(,"size":)" +
           std::to_string(record.size()) + R"(,"ciphertext":")" + base64_encode(Base64::UrlNoPad, as_bytes(record)) +
           R"(","signature":")" + signature.value_or("") + R"("})";
}

using sync_server = SyncServerTest;

// Takes one vault through its life: absent, created, rotated, and then seen by a device that is
// not a member. The steps build on each other, because each expects the epoch and keys left by the
// one before.
TEST_F(sync_server, VaultOperations) {
    // A second account without a vault creates one.
    server_.default_caller.account = "account-2";
    // Asking for keys before a vault exists is an error with its own code, not an empty answer.
    auto none = gql(kSyncKeys);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), app_error(ErrorCode::E_SYNC_06));
    // Creation passes the device's wrapped key and the recovery key together, and both are read
    // back below at epoch 1.
    ASSERT_TRUE(gql(kCreate, R"({"input":{"vaultId":"v2","keyId":"k1",)"
                             R"("device":{"holderKind":"device","holderId":"device-1","publicKey":"pd","wrapped":"w1"},)"
                             R"("recovery":{"holderKind":"recovery","holderId":"recovery","publicKey":"pr","wrapped":"r1",)"
                             R"("salt":"s","params":"p"}}})")
                    .has_value());
    auto keys = gql(kSyncKeys);
    ASSERT_TRUE(keys.has_value()) << debug_string(keys.error());
    // The quota is the largest unsigned 64-bit number, so this comparison also shows that it
    // passes through the JSON code without loss. The vault starts with head and floor at 0 because
    // nothing has been pushed.
    EXPECT_EQ(compact(*keys),
              R"({"syncKeys":{"chain":[],"keys":[{"epoch":1,"holderId":"device-1","params":null,"publicKey":"pd",)"
              R"("salt":null,"wrapped":"w1"}],"recovery":[{"epoch":1,"holderId":"recovery","params":"p",)"
              R"("publicKey":"pr","salt":"s","wrapped":"r1"}],"vault":{"epoch":1,"floorSeq":0,"headSeq":0,"id":"v2",)"
              R"("keyId":"k1","quotaBytes":18446744073709551615,"rotateRequested":false,"usedBytes":0}}})");
    EXPECT_FALSE(gql(kCreate, R"({"input":{}})").has_value());

    // Rotation: a stale epoch is refused, a current one moves on and removes.
    const std::string rotate = R"({"input":{"fromEpoch":%,"keyId":"k2","chain":"link-2","remove":[)"
                               R"({"holderKind":"recovery","holderId":"recovery"}],"keys":[{"holderKind":"device",)"
                               R"("holderId":"device-1","publicKey":"pd","wrapped":"w2","name":null}]}})";
    const auto with_epoch = [&](int e) {
        std::string t = rotate;
        // Replaces the first "%", which is the only one in the template: with_epoch(1) yields
        // "fromEpoch":1.
        t.replace(t.find('%'), 1, std::to_string(e));
        return t;
    };
    // The vault is at epoch 1, so rotating from 0 is what a device would send that missed a
    // rotation.
    auto stale = gql(kRotate, with_epoch(0));
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error(), app_error(ErrorCode::E_SYNC_09));
    // Set by hand so that the "false" read after the rotation proves that rotating clears the
    // request.
    server_.with_account("account-2", [](auto& a) { a.vault->rotateRequested = true; });
    auto rotated = gql(kRotate, with_epoch(1));
    ASSERT_TRUE(rotated.has_value()) << debug_string(rotated.error());
    EXPECT_EQ(compact(*rotated), R"({"rotateVault":{"epoch":2}})");
    keys = gql(kSyncKeys);
    ASSERT_TRUE(keys.has_value());
    // Refers into the value held by keys, so keys must not be assigned again while this reference
    // is in use.
    const json::Value& answer = *keys->find("syncKeys");
    EXPECT_EQ(compact(*answer.find("vault")->find("epoch")), "2");
    EXPECT_EQ(compact(*answer.find("vault")->find("rotateRequested")), "false");
    // The device has two wrapped keys now, for epoch 1 and epoch 2: rotation adds a key and keeps
    // the old one.
    EXPECT_EQ(answer.find("keys")->as_array()->size(), 2u);
    // The link is stored under the new epoch with "chain" as its holder, beside the device keys
    // and not among them.
    EXPECT_EQ(compact(*answer.find("chain")), R"([{"epoch":2,"holderId":"chain","params":null,"publicKey":"",)"
                                              R"("salt":null,"wrapped":"link-2"}])");
    EXPECT_TRUE(answer.find("recovery")->as_array()->empty());

    auto members = gql(kMembers);
    ASSERT_TRUE(members.has_value());
    EXPECT_EQ(compact(*members), R"({"syncMembers":[{"current":true,"holderId":"device-1","holderKind":"device",)"
                                 R"("lastSeenAt":null,"name":null,"publicKey":"pd"}]})");

    // Another device of the account is no member: it sees the vault (so that
    // it knows to join) without a key of its own, and not the member list.
    server_.default_caller.device = "device-9";
    auto outside = gql(kSyncKeys);
    ASSERT_TRUE(outside.has_value()) << debug_string(outside.error());
    EXPECT_EQ(compact(*outside->find("syncKeys")->find("vault")->find("epoch")), "2");
    EXPECT_TRUE(outside->find("syncKeys")->find("keys")->as_array()->empty());
    auto refused = gql(kMembers);
    ASSERT_FALSE(refused.has_value());
    // Not being a member has its own code, distinct from the one for an account without a vault.
    EXPECT_EQ(refused.error(), app_error(ErrorCode::E_SYNC_10));
}

// Follows the log from two pushed entries through refusals, a block entry and a snapshot to
// compaction. Sequence numbers run through the whole test: the two entries take 1 and 2, and the
// block entry takes 3.
TEST_F(sync_server, PushPullSnapshotAndCompaction) {
    const std::string batch = R"({"entries":[)" + entry("e1", 1, "ZOZ1-one") + "," + entry("e2", 1, "ZOZ1-two") + "]}";
    auto pushed = rest("POST", "/sync/push", batch);
    ASSERT_TRUE(pushed.has_value()) << debug_string(pushed.error());
    EXPECT_EQ(compact(*pushed), R"({"head":2})");

    // With limit=1 the page holds one entry while the head is still 2: the head describes the log,
    // not the page, and so tells a reader that more follows.
    auto page = rest("GET", "/sync/pull?cursor=0&limit=1");
    ASSERT_TRUE(page.has_value()) << debug_string(page.error());
    const auto key = server_.cloud().public_key();
    ASSERT_TRUE(key.has_value());
    // The server adds the sender's public key to a pulled entry. It is encoded here in the same
    // unpadded form so that the texts can be compared directly.
    const std::string device_key = base64_encode(Base64::UrlNoPad, *key);
    const json::Value& first = page->find("entries")->as_array()->at(0);
    EXPECT_EQ(compact(*first.find("seq")), "1");
    EXPECT_EQ(*first.find("devicePublicKey")->as_string(), device_key);
    // "size" is sent with a push but is not part of a pulled entry.
    EXPECT_EQ(first.find("size"), nullptr);
    EXPECT_EQ(page->find("entries")->as_array()->size(), 1u);
    EXPECT_EQ(compact(*page->find("head")), "2");
    EXPECT_EQ(compact(*page->find("snapshot")), "null");

    // Refusals: stale epoch, a bad signature, the quota, an incomplete block.
    const struct {
        std::string name;
        std::string body;
        AppError want;
    } refused[] = {
        {"stale epoch", R"({"entries":[)" + entry("e3", 2, "r") + "]}", app_error(ErrorCode::E_SYNC_09)},
        {"other vault signed", R"({"entries":[)" + entry("e3", 1, "r", "vault-x") + "]}",
         app_error_with_detail(ErrorCode::E_SYNC_08, "an entry signature does not verify")},
        {"incomplete block",
         R"({"entries":[{"id":"e4","epoch":1,"size":9,"blockId":"nope","signature":"c2ln"}]})",
         app_error_with_detail(ErrorCode::E_SYNC_08, "the block is not complete")},
    };
    // None of these pushes may leave anything in the log. The head of 3 after the block entry
    // confirms it, since a stored refusal would have taken that number.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        auto result = rest("POST", "/sync/push", r.body);
        ASSERT_FALSE(result.has_value());
        // Compares the whole error, so two refusals with the same code are still told apart by
        // their detail.
        EXPECT_EQ(result.error(), r.want);
    }
    // Leaves room for three bytes, and the record "four" needs four, so the push misses the quota
    // by a single byte.
    server_.with_account("account-1", [](auto& a) { a.vault->quota = a.used() + 3; });
    auto full = rest("POST", "/sync/push", R"({"entries":[)" + entry("e5", 1, "four") + "]}");
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), app_error(ErrorCode::E_SYNC_05));
    // Restored, or the block entry below would meet the same limit.
    server_.with_account("account-1", [](auto& a) { a.vault->quota = UINT64_MAX; });

    // A block entry signs the marker and the block id.
    server_.put_block("account-1", "blk", 1, {"chunk"});
    // Built by hand because entry() hashes the record, while here the hash covers the marker
    // joined to "blk". The remaining lines of the signed text are the same. Its size of 5 matches
    // the block's content "chunk".
    const std::string block_entry = [] {
        const std::string marker = std::string(sync::labels::kBlockMarker) + "blk";
        auto sig = account::sign_with_installation_key(std::string(sync::labels::kPushEntryLine) +
                                                      "vault-1\ne6\n1\n" + account::sha256_hex(as_bytes(marker)));
        return R"({"entries":[{"id":"e6","epoch":1,"size":5,"blockId":"blk","signature":")" + sig.value_or("") +
               R"("}]})";
    }();
    auto with_block = rest("POST", "/sync/push", block_entry);
    ASSERT_TRUE(with_block.has_value()) << debug_string(with_block.error());
    EXPECT_EQ(compact(*with_block), R"({"head":3})");

    // A snapshot over the first two entries, then compaction.
    server_.put_block("account-1", "snap", 1, {"snapshot chunk"});
    server_.put_block("account-1", "orphan", 1, {"nobody points here"});
    // The snapshot stands for everything up to and including seq 2, so entry 3 lies beyond it.
    auto snapshot = gql(kRegister, R"({"input":{"seq":2,"epoch":1,"blockId":"snap"}})");
    ASSERT_TRUE(snapshot.has_value()) << debug_string(snapshot.error());
    const std::string snap_id = *snapshot->find("registerSnapshot")->find("id")->as_string();
    auto compacted = gql(kCompact, R"({"id":")" + snap_id + R"("})");
    ASSERT_TRUE(compacted.has_value()) << debug_string(compacted.error());
    // Two entries go, seq 1 and 2, and one block goes, "orphan". "blk" stays because entry 3 still
    // points to it, and "snap" stays because it holds the snapshot itself.
    EXPECT_EQ(compact(*compacted), R"({"compactVault":{"removedBlocks":1,"removedEntries":2}})");
    EXPECT_TRUE(server_.block("account-1", "blk").has_value());
    EXPECT_FALSE(server_.block("account-1", "orphan").has_value());
    auto after = rest("GET", "/sync/pull?cursor=0&limit=500");
    ASSERT_TRUE(after.has_value());
    // The floor rises to the snapshot's seq. A reader starting from 0 is thereby told that it
    // cannot get the earlier entries and has to begin with the snapshot; what is left to pull is
    // entry 3.
    EXPECT_EQ(compact(*after->find("floor")), "2");
    EXPECT_EQ(compact(*after->find("snapshot")),
              R"({"blockId":"snap","epoch":1,"id":")" + snap_id + R"(","seq":2})");
    EXPECT_EQ(after->find("entries")->as_array()->size(), 1u);
}

// Checks the server's controls for misbehaviour. Scripted answers are used up by one request,
// whereas edits to the log stay, so later steps see the result of earlier ones.
TEST_F(sync_server, ScriptsAreUsedOnceAndLogEditsApply) {
    ASSERT_TRUE(rest("POST", "/sync/push", R"({"entries":[)" + entry("e1", 1, "ZOZ1-record-bytes-long-enough") + "]}"));
    ScriptedAnswer html;
    html.status = 502;
    html.headers = {{"Content-Type", "text/html"}};
    html.body = "<html>Bad Gateway</html>";
    server_.script("GET /sync/pull", html);
    auto first = rest("GET", "/sync/pull?cursor=0&limit=10");
    ASSERT_FALSE(first.has_value());
    // A gateway's HTML page is no answer from the sync service, and the client reports it as
    // E_SYNC_01 instead of failing on the JSON.
    EXPECT_EQ(first.error(), app_error(ErrorCode::E_SYNC_01));
    // The same request succeeds now, so the script was used up by the first one.
    ASSERT_TRUE(rest("GET", "/sync/pull?cursor=0&limit=10").has_value());

    // A push stored, then its answer lost.
    ScriptedAnswer cut;
    cut.body = R"({"head":2})";
    cut.cut_after = 0;
    // Lets the request take effect first and then replaces the answer, while script() above
    // answers in place of the real route. With cut_after at 0 the connection ends before any of
    // the body is sent.
    server_.script_after("POST /sync/push", cut);
    // The client sees a failure although the entry was stored. The two entries counted further
    // down prove it, which is the case a repeated push has to cope with.
    EXPECT_FALSE(rest("POST", "/sync/push", R"({"entries":[)" + entry("e2", 1, "second") + "]}").has_value());
    server_.fail_graphql("SOMETHING", "scripted");
    auto refused = gql(kMembers);
    ASSERT_FALSE(refused.has_value());
    // A server code that the client does not know becomes the general refusal, with the server's
    // message kept as the detail.
    EXPECT_EQ(refused.error(), app_error_with_detail(ErrorCode::E_SYNC_08, "scripted"));
    EXPECT_TRUE(gql(kMembers).has_value());

    const auto pulled = [&] {
        auto page = rest("GET", "/sync/pull?cursor=0&limit=10");
        EXPECT_TRUE(page.has_value());
        // Returns a copy, since the page it comes from ends with the lambda.
        return page ? *page->find("entries") : json::Value();
    };
    const json::Value original = pulled();
    ASSERT_EQ(original.as_array()->size(), 2u);
    // Turns one field of one entry into text. A missing field becomes "absent", so removing a
    // field counts as a change just like altering it.
    const auto text_of = [](const json::Value& entries, std::size_t i, std::string_view key) {
        const json::Value* v = entries.as_array()->at(i).find(key);
        return v != nullptr ? compact(*v) : std::string("absent");
    };
    using test_support::LogEdit;
    // Each edit is paired with the field in which it must become visible. All of them hit the same
    // entry and add up, so the order matters: the device key is swapped and padded before it is
    // dropped.
    const struct {
        LogEdit edit;
        std::string key;
    } edits[] = {{LogEdit::FlipCiphertext, "ciphertext"}, {LogEdit::FlipNonce, "ciphertext"},
                 {LogEdit::FlipSignature, "signature"},    {LogEdit::SwapDevicePublicKey, "devicePublicKey"},
                 {LogEdit::PadDevicePublicKey, "devicePublicKey"}, {LogEdit::DropDevicePublicKey, "devicePublicKey"},
                 {LogEdit::UnknownEpoch, "epoch"},         {LogEdit::DropBoth, "ciphertext"}};
    for (const auto& e : edits) {
        // Read anew for each edit, because the earlier edits have already changed the entry and
        // the original would no longer be a fair comparison.
        const std::string before = text_of(pulled(), 0, e.key);
        server_.edit_log("account-1", 1, e.edit, std::string(32, 'k'));
        EXPECT_NE(text_of(pulled(), 0, e.key), before) << e.key;
    }
    // Confirms that the edits lasted: the key is still missing and the epoch is one that the vault
    // never had, even after the edits that followed.
    EXPECT_EQ(text_of(pulled(), 0, "devicePublicKey"), "absent");
    EXPECT_EQ(text_of(pulled(), 0, "epoch"), "999");

    // Entry 2 is appended again as seq 3 and then seq 1 is removed. What remains is 2 and 3 with
    // the same id, so a repeated entry can be recognised by its id but not by its sequence number.
    server_.replay_entry("account-1", 2);
    server_.drop_entry("account-1", 1);
    const json::Value edited = pulled();
    ASSERT_EQ(edited.as_array()->size(), 2u);
    EXPECT_EQ(text_of(edited, 0, "seq"), "2");
    EXPECT_EQ(text_of(edited, 1, "seq"), "3");
    EXPECT_EQ(text_of(edited, 1, "id"), text_of(edited, 0, "id"));

    // Produces a log that claims its first 50 entries are gone yet offers no snapshot to replace
    // them, a state that regular compaction does not leave behind.
    server_.raise_floor_without_snapshot("account-1", 50);
    auto page = rest("GET", "/sync/pull?cursor=0&limit=10");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(compact(*page->find("floor")), "50");
    EXPECT_EQ(compact(*page->find("snapshot")), "null");
}

// A block is announced with the size and hash of its chunks, and uploads are then held to that
// announcement. The second half announces the same block id again with equal and with different
// content.
TEST_F(sync_server, ChunksMustMatchTheirAnnouncement) {
    const std::string blob = "chunk bytes";
    // The size 11 is the length of "chunk bytes". Nothing has been uploaded yet, so the chunk is
    // reported as not present and the block as not complete.
    auto announced = gql("mutation($input: AnnounceBlockInput!) { announceSyncBlock(input: $input) { complete chunks { "
                         "index present url } } }",
                         R"({"input":{"blockId":"b1","epoch":1,"chunks":[{"size":11,"sha256":")" +
                             account::sha256_hex(as_bytes(blob)) + R"("}]}})");
    ASSERT_TRUE(announced.has_value()) << debug_string(announced.error());
    EXPECT_EQ(compact(*announced), R"({"announceSyncBlock":{"chunks":[{"index":0,"present":false,"url":")" +
                                       server_.chunk_url("b1", 0) + R"("}],"complete":false}})");
    // Chunks are sent with a plain HTTP client to the addresses the server hands out, not through
    // the signed cloud request.
    auto client = net::build_http_client(net::NetPurpose::Cloud).build();
    ASSERT_TRUE(client.has_value());
    const auto send = [&](std::string method, std::string path, std::string body) {
        auto request = net::request_for_url(*client, method, server_.base_url() + path);
        if (!body.empty()) request.body(std::move(body));
        auto response = client->send(std::move(request));
        EXPECT_TRUE(response.has_value());
        // A request without an answer gives status 0, which matches none of the expected codes.
        return std::pair{response ? response->status() : 0, response ? response->read_all().value_or("") : ""};
    };
    EXPECT_EQ(send("GET", "/blob/b1/0", "").first, 404);
    // This body has the announced 11 bytes but another last letter, so it is refused for its hash.
    // The next one has 10 bytes and is refused too.
    EXPECT_EQ(send("PUT", "/blob/b1/0", "chunk bytez").first, 409);
    EXPECT_EQ(send("PUT", "/blob/b1/0", "chunk byte").first, 409);
    // Index 1 was not announced. That gives 404, unlike the 409 for wrong content at a known
    // index.
    EXPECT_EQ(send("PUT", "/blob/b1/1", blob).first, 404);
    EXPECT_EQ(send("PUT", "/blob/b1/0", blob), (std::pair{200, std::string("{}")}));
    EXPECT_EQ(send("GET", "/blob/b1/0", ""), (std::pair{200, blob}));
    auto again = gql("query($id: ID!) { syncBlock(blockId: $id) { complete chunks { index present url } } }",
                     R"({"id":"b1"})");
    ASSERT_TRUE(again.has_value());
    // The single chunk has arrived, so the block counts as complete without a separate closing
    // request.
    EXPECT_EQ(compact(*again->find("syncBlock")->find("complete")), "true");

    // A block id names one content: announced again with the same chunks it
    // is complete at once; with other chunks it is refused and kept, unless
    // the server is told to let one replacement through.
    const auto announce = [&](std::string_view chunks) {
        return gql("mutation($input: AnnounceBlockInput!) { announceSyncBlock(input: $input) { complete chunks { "
                   "index present url } } }",
                   R"({"input":{"blockId":"b1","epoch":1,"chunks":)" + std::string(chunks) + "}}");
    };
    const std::string same = R"([{"size":11,"sha256":")" + account::sha256_hex(as_bytes(blob)) + R"("}])";
    // "other bytes" also has 11 bytes, so this announcement differs from the first in the hash
    // alone.
    const std::string other = R"([{"size":11,"sha256":")" + account::sha256_hex(as_bytes(std::string_view("other bytes"))) +
                              R"("}])";
    struct Case {
        const char* name;
        std::string chunks;
        bool replaceable;
        std::string answer;  // the data, or the error code
    };
    // The third row takes the object out of the brackets of "same" and lists it twice, giving two
    // equal chunks where one was announced. The last row has to stay last: it replaces the block's
    // content, after which the rows above would no longer hold.
    const Case cases[] = {
        {"same chunks", same, false, R"({"announceSyncBlock":{"chunks":[{"index":0,"present":true,"url":")" +
                                         server_.chunk_url("b1", 0) + R"("}],"complete":true}})"},
        {"other chunk", other, false, "E-SYNC-08"},
        {"one chunk more", R"([)" + same.substr(1, same.size() - 2) + "," + same.substr(1), false, "E-SYNC-08"},
        {"let through", other, true, R"({"announceSyncBlock":{"chunks":[{"index":0,"present":false,"url":")" +
                                         server_.chunk_url("b1", 0) + R"("}],"complete":false}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.replaceable) server_.allow_block_replacement("account-1", "b1");
        auto answer = announce(c.chunks);
        // Puts success and failure into one text, the data or the error code, so that one column
        // of the table covers both.
        EXPECT_EQ(answer ? compact(*answer) : std::string(answer.error().code), c.answer);
        if (!c.replaceable) {
            // After each refusal, and after the repeated announcement, the bytes uploaded earlier
            // must still be there.
            EXPECT_EQ(server_.block("account-1", "b1")->chunks.at(0).bytes, std::optional<std::string>(blob));
        }
    }
}

// One raw event-stream request with a bearer token of the test's choosing.
class StreamReader {
public:
    // Starts the request on its own thread, since reading an event stream blocks until the server
    // ends it. The address and the token are copied into the thread because the arguments may be
    // gone before it uses them.
    StreamReader(const std::string& base, const std::string& token) {
        thread_ = std::thread([this, base, token] {
            auto client = net::build_http_client(net::NetPurpose::Cloud).build();
            // Each way through the thread sets the promise once, so opened() gets its answer even
            // when no client or response could be made.
            if (!client) return opened_.set_value(false);
            auto request = net::request_for_url(*client, "GET", base + "/sync/events");
            request.header("Authorization", "Bearer " + token);
            auto response = client->send(std::move(request));
            opened_.set_value(response.has_value() && response->status() == 200);
            if (!response) return;
            for (;;) {
                // Waits for the next piece; an error or the end of the stream leaves the loop and
                // thereby ends the thread. The lock is taken after the wait, so text() can be
                // called while the stream is idle.
                auto chunk = response->next_chunk();
                if (!chunk || !chunk->has_value()) break;
                const std::lock_guard lock(mutex_);
                text_.append(as_text(**chunk));
            }
        });
    }
    // Waits for the stream to end, so the server has to close it before a reader goes out of
    // scope.
    ~StreamReader() { join(); }
    // May be called once for each reader, because a promise hands out its future a single time.
    bool opened() { return opened_.get_future().get(); }
    // Returns a copy made under the lock, since the thread may be appending at that moment.
    std::string text() {
        const std::lock_guard lock(mutex_);
        return text_;
    }
    void join() {
        // The check allows a second call: tests join explicitly and the destructor joins again.
        if (thread_.joinable()) thread_.join();
    }

private:
    std::promise<bool> opened_;
    std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

// Opens three streams, for another device of the account, the pushing device and a foreign
// account, and makes one push. The first must hear of it and the other two must stay silent.
TEST_F(sync_server, EventsReachOnlyTheOtherDevicesAndEndOnClose) {
    server_.check_signatures = false;  // the raw stream requests are unsigned
    server_.add_token("token-2", test_support::SyncCaller{"account-1", "device-2", std::nullopt});
    server_.add_token("token-other", test_support::SyncCaller{"account-9", "device-3", std::nullopt});
    StreamReader other(server_.base_url(), "token-2");
    // This token belongs to the installation signed in by the fixture, which is also the one that
    // pushes below.
    StreamReader own(server_.base_url(), "access-0");
    StreamReader foreign(server_.base_url(), "token-other");
    // opened() returns when the status has arrived, which may be before the server has listed the
    // stream. The loop that follows waits until it counts all three, otherwise the event could be
    // sent before a listener is in place.
    ASSERT_TRUE(other.opened() && own.opened() && foreign.opened());
    while (server_.open_streams() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The streams are already open and stay so; from here on the signed push is checked as usual.
    server_.check_signatures = true;
    ASSERT_TRUE(rest("POST", "/sync/push", R"({"entries":[)" + entry("e1", 1, "record") + "]}"));
    const std::string event = "event: sync\ndata: {\"head\":1}\n\n";
    // Waits in steps of 5 ms, at most 400 times, so about two seconds. Running out is not reported
    // here; the comparison of the full text below then fails.
    for (int i = 0; i < 400 && other.text().find(event) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Closing ends the readers' loops, which lets the joins return. After the joins the texts are
    // final, so silence on the other two streams can be judged.
    server_.close_streams();
    other.join();
    own.join();
    foreign.join();
    // Compares everything received, so an event sent twice would fail as well.
    EXPECT_EQ(other.text(), ": open\n\n" + event);
    // The pushing device and other accounts hear nothing.
    EXPECT_EQ(own.text(), ": open\n\n");
    EXPECT_EQ(foreign.text(), ": open\n\n");
    EXPECT_EQ(server_.open_streams(), 0u);
}

using sync_server_pairing = SyncServerTest;

// Creating a pairing request must wake the account's other device and not the one that made the
// request. The event is then given to the client's own parser, so server and client are held to
// the same format.
TEST_F(sync_server_pairing, CreationAndRevealReachTheAccountsOtherStreams) {
    server_.check_signatures = false;  // the raw stream requests are unsigned
    server_.add_token("token-2", test_support::SyncCaller{"account-1", "device-2", std::nullopt});
    StreamReader other(server_.base_url(), "token-2");
    StreamReader own(server_.base_url(), "access-0");
    // The loop after this waits until the server counts both streams, so that the event cannot
    // precede a listener.
    ASSERT_TRUE(other.opened() && own.opened());
    while (server_.open_streams() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Ends with the two closing braces of the query, so the mutation text below is complete once
    // this is appended.
    const std::string fields = "id kind name state commitment holderId newPublicKey answerPublicKey expiresAt } }";
    auto made = gql("mutation($input: PairingInput!) { createPairingRequest(input: $input) { " + fields,
                    R"({"input":{"kind":"desktop","name":"Neu","commitment":"c"}})");
    ASSERT_TRUE(made.has_value());
    const json::Value* record = made->find("createPairingRequest");
    ASSERT_TRUE(record != nullptr);
    EXPECT_EQ(*record->find("state")->as_string(), "waiting");
    // The request is filed under the device that made it, although no holder was given in the
    // input.
    EXPECT_EQ(*record->find("holderId")->as_string(), "device-1");
    for (int i = 0; i < 400 && other.text().find("pairing") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server_.close_streams();
    other.join();
    own.join();
    const std::string text = other.text();
    // Skips the ": open" comment that begins each stream and starts at the first event. The parser
    // then gets the text up to the blank line that ends the event.
    const auto block = text.substr(text.find("event:"));
    // What the client's stream reads as a pairing wake-up.
    EXPECT_EQ(sync::event_block_action(block.substr(0, block.find("\n\n"))), (sync::EventBlockAction{true, true}));
    EXPECT_EQ(own.text(), ": open\n\n");
}

// Destroying a server while a stream is open must end that stream, so the reader's thread can
// finish and the destructor does not hang.
TEST(sync_server_lifecycle, ShutdownEndsOpenStreams) {
    test_support::TempDataFolder folder("dovar-sync-stop");
    std::string seen;
    {
        // Held by pointer so that the test can destroy the server at a chosen moment, while the
        // reader still exists.
        auto server = std::make_unique<test_support::SyncServer>();
        server->check_signatures = false;
        StreamReader reader(server->base_url(), "any");
        ASSERT_TRUE(reader.opened());
        // The first piece is out before the server goes (a stopping server
        // writes nothing more).
        for (int i = 0; i < 1000 && reader.text().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        server.reset();  // returns only once the stream has ended
        reader.join();
        // Read after the join, when the text can no longer change, and kept outside the block
        // because the reader ends with it.
        seen = reader.text();
    }
    EXPECT_EQ(seen, ": open\n\n");
}

// The program form answers a second process, takes its controls on its
// input, and ends when its input closes.
TEST(sync_server_program, ServesAnotherProcessUntilItsInputCloses) {
    test_support::TempDataFolder folder("dovar-sync-program");
    test_support::SyncServerProcess server;
    // The token argument maps "t1" to account "acct" and device "dev". Signatures are switched off
    // because the requests below carry a bearer token and nothing else.
    ASSERT_TRUE(server.start(DOVAR_SYNC_TEST_SERVER, {"--no-signatures", "--token", "t1=acct,dev"}));
    const std::string base = server.base_url();

    auto client = net::build_http_client(net::NetPurpose::Cloud).build();
    ASSERT_TRUE(client.has_value());
    auto request = net::request_for_url(*client, "POST", base + "/graphql");
    request.header("Authorization", "Bearer t1");
    request.body(std::string(R"({"query":"{ syncMembers { holderKind holderId publicKey name lastSeenAt current } }",)"
                             R"("variables":{}})"));
    auto response = client->send(std::move(request));
    ASSERT_TRUE(response.has_value());
    auto body = response->read_all();
    ASSERT_TRUE(body.has_value());
    // The account has no vault yet. Getting this code and not a refusal of the token shows that
    // the request reached the route under the right account.
    EXPECT_NE(body->find("NO_VAULT"), std::string::npos) << *body;

    // The hostile cloud's controls on its input, seen through what the
    // other process is answered (the token's account is not the default one).
    const auto send = [&](std::string method, std::string target, std::string text) -> std::string {
        // Failures come back as marker texts instead of ending the test here, so they show up in
        // the comparison that uses the answer.
        auto r = net::request_for_url(*client, method, base + target);
        r.header("Authorization", "Bearer t1");
        if (!text.empty()) r.body(std::move(text));
        auto answered = client->send(std::move(r));
        if (!answered) return "<no answer>";
        auto read = answered->read_all();
        return read ? std::move(*read) : std::string("<unread>");
    };
    const auto graphql = [&](std::string_view query, std::string_view variables) {
        std::string text = R"({"query":)";
        // The writer adds the query as a quoted and escaped JSON string. The variables are
        // appended unchanged and must already be valid JSON.
        json::Writer w(text);
        w.string(query);
        text += R"(,"variables":)";
        text.append(variables);
        text += "}";
        return send("POST", "/graphql", std::move(text));
    };
    // Takes one field out of the answer's "data". An answer that does not parse or lacks the field
    // gives a null value; the result is a copy because the parsed document ends with the lambda.
    const auto data = [](const std::string& text, std::string_view field) {
        auto v = json::parse_value(text);
        const json::Value* d = v ? v->find("data") : nullptr;
        const json::Value* f = d ? d->find(field) : nullptr;
        return f ? *f : json::Value();
    };
    const auto text_at = [](const json::Value& v, std::string_view key) {
        const json::Value* m = v.find(key);
        return m && m->as_string() ? *m->as_string() : std::string(m && m->is_null() ? "<null>" : "<none>");
    };
    // Gives the account the vault that the pairing, block and snapshot steps below work in.
    ASSERT_NE(graphql(kCreate, R"({"input":{"vaultId":"vault-1","keyId":"k","device":{"holderKind":"device",)"
                               R"("holderId":"dev","publicKey":"p","wrapped":"w"},"recovery":{"holderKind":"recovery",)"
                               R"("holderId":"recovery","publicKey":"r","wrapped":"w","salt":"s","params":"p"}}})")
                  .find("vault-1"),
              std::string::npos);
    // Each of these leaves out fields that the accepted commands further down carry, such as the
    // account. The program has to report the failure and keep running, since the following steps
    // use the same process.
    for (const char* refused : {R"({"cmd":"pair-other-key","id":"x"})", R"({"cmd":"replace-block"})",
                                R"({"cmd":"offer-snapshot","index":0})"}) {
        EXPECT_FALSE(server.command(refused)) << refused;
    }
    {
        SCOPED_TRACE("pair-other-key: the second reading shows the other key and commitment");
        constexpr std::string_view kFields =
            "id kind name state commitment holderId newPublicKey answerPublicKey expiresAt } }";
        const std::string id = text_at(
            data(graphql(std::string("mutation($input: PairingInput!) { createPairingRequest(input: $input) { ") +
                             std::string(kFields),
                         R"({"input":{"kind":"desktop","name":"B","commitment":"c1"}})"),
                 "createPairingRequest"),
            "id");
        // Sent before either reading. The first reading still gives the true commitment and no
        // key, and the change appears from the second, as if the server had altered its story in
        // between.
        ASSERT_TRUE(server.command(R"({"cmd":"pair-other-key","account":"acct","id":")" + id +
                                   R"(","key":"K2","commitment":"c2"})"));
        const std::string read = std::string("query($id: ID!) { pairingRequest(id: $id) { ") + std::string(kFields);
        const json::Value first = data(graphql(read, R"({"id":")" + id + "\"}"), "pairingRequest");
        EXPECT_EQ(text_at(first, "newPublicKey"), "<null>");
        EXPECT_EQ(text_at(first, "commitment"), "c1");
        const json::Value second = data(graphql(read, R"({"id":")" + id + "\"}"), "pairingRequest");
        EXPECT_EQ(text_at(second, "newPublicKey"), "K2");
        EXPECT_EQ(text_at(second, "commitment"), "c2");
    }
    // Announces a block with one chunk of one byte. Nothing is uploaded in these steps, so short
    // texts such as "aa" will do as hashes.
    const auto announce = [&](std::string_view block, std::string_view sha) {
        return graphql("mutation($input: AnnounceBlockInput!) { announceSyncBlock(input: $input) { complete chunks { "
                       "index present url } } }",
                       R"({"input":{"blockId":")" + std::string(block) + R"(","epoch":1,"chunks":[{"size":1,"sha256":")" +
                           std::string(sha) + R"("}]}})");
    };
    {
        SCOPED_TRACE("replace-block: one announcement of other content goes through");
        EXPECT_EQ(announce("b1", "aa").find("errors"), std::string::npos);
        EXPECT_NE(announce("b1", "bb").find("BLOCK_EXISTS"), std::string::npos);
        ASSERT_TRUE(server.command(R"({"cmd":"replace-block","account":"acct","blockId":"b1"})"));
        EXPECT_EQ(announce("b1", "bb").find("errors"), std::string::npos);
        // The permission was used up by "bb", so a third content is refused again until another
        // command allows it.
        EXPECT_NE(announce("b1", "cc").find("BLOCK_EXISTS"), std::string::npos);
    }
    {
        SCOPED_TRACE("offer-snapshot: the first registered snapshot again, under another seq and floor");
        EXPECT_EQ(announce("b2", "dd").find("errors"), std::string::npos);
        // Two snapshots are registered in this order, "b1" at seq 1 and "b2" at seq 2, so that
        // index 0 below means "b1".
        for (const char* input : {R"({"input":{"seq":1,"epoch":1,"blockId":"b1"}})",
                                  R"({"input":{"seq":2,"epoch":1,"blockId":"b2"}})"}) {
            EXPECT_NE(graphql(kRegister, input).find("registerSnapshot"), std::string::npos) << input;
        }
        const auto pulled = [&] {
            auto v = json::parse_value(send("GET", "/sync/pull?cursor=0", ""));
            return v ? std::move(*v) : json::Value();
        };
        const json::Value before = pulled();
        ASSERT_NE(before.find("snapshot"), nullptr);
        // Left alone, the server offers the most recent snapshot.
        EXPECT_EQ(text_at(*before.find("snapshot"), "blockId"), "b2");
        // Presents old content as new: the block of the first snapshot appears under seq 7, higher
        // than either registered one, with the floor at 5. A reader cannot tell from the numbers
        // alone that it is being sent back.
        ASSERT_TRUE(server.command(R"({"cmd":"offer-snapshot","account":"acct","index":0,"seq":7,"floor":5})"));
        const json::Value after = pulled();
        ASSERT_NE(after.find("snapshot"), nullptr);
        EXPECT_EQ(text_at(*after.find("snapshot"), "blockId"), "b1");
        ASSERT_NE(after.find("snapshot")->find("seq"), nullptr);
        EXPECT_EQ(after.find("snapshot")->find("seq")->as_number()->u, 7u);
        ASSERT_NE(after.find("floor"), nullptr);
        EXPECT_EQ(after.find("floor")->as_number()->u, 5u);
    }

    const int status = server.finish();
    // Closing the input has to lead to a normal exit with code 0. Testing WIFEXITED first excludes
    // an end by signal, for which the exit code would have no meaning.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace dovar::sync_test
