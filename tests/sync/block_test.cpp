// Blocks through the test sync server: how data is framed and cut, what
// the upload sends for each kind of announcement answer, and every way a
// downloaded block can be damaged.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dovar/common/hex.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/random.hpp"
#include "dovar/sync/client/blocks.hpp"
#include "dovar/sync/client/graphql.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "sync_fixture.h"
#include "sync_server_fixture.h"
#include "support/test_paths.h"

namespace dovar::sync_test {
namespace {

using test_support::BlockEdit;
using test_support::ScriptedAnswer;

// Gives the same key on each call, which lets the upload, the hand-sealed chunks and the download
// agree without sharing state. The bytes run 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so the
// cast never wraps.
Key32 epoch_key() {
    std::array<std::uint8_t, 32> b;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return Key32(b);
}

// Holds a key for epoch 1 and no other. A download that asks for another epoch, such as 7 in a
// later table, therefore finds no key.
sync::SyncKeys keys() {
    sync::SyncKeys k;
    k.vaultId = "vault-1";
    k.epochs[1] = epoch_key();
    return k;
}

// Test data in which misplaced bytes show up. The product repeats every 256 bytes, but the shifted
// term changes every 512, so byte 0 is 0 while byte 512 is 1. The whole sequence repeats only
// after 131,072 bytes.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
    return out;
}

// Copies by range, not as a C string, so zero bytes inside sealed blobs survive.
std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

ScriptedAnswer json_answer(std::string body, int status = 200) {
    ScriptedAnswer a;
    a.status = status;
    a.headers = {{"Content-Type", "application/json"}};
    a.body = std::move(body);
    return a;
}

// Fixture for the block tests. Its helpers seal with epoch_key() under epoch 1, so a test varies
// just the id, the data or the chunk fields.
class block : public SyncServerTest {
protected:
    // On success the value is the summed size of the sealed chunks, not the size of `data`: ten
    // bytes come back as 4,137.
    Result<std::uint64_t> upload(const std::vector<std::uint8_t>& data, const std::string& id) {
        return run_task(sync::upload_block(ByteSpan(data), epoch_key(), 1, id));
    }
    // `epoch` is the epoch the caller asks for. It need not match the one the block was stored
    // under, which is how a missing key is tested.
    Result<SecureBytes> download(const std::string& id, std::uint32_t epoch = 1) {
        return run_task(sync::download_block(keys(), id, epoch));
    }
    // A chunk blob sealed as the upload would, under block `id`.
    std::string chunk(const std::string& id, std::uint32_t index, bool last, const std::vector<std::uint8_t>& piece) {
        // The key depends on the block id as well as the epoch key, so a chunk sealed here belongs
        // to `id` alone.
        auto key = sync::derive_block_key(epoch_key(), id);
        // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and
        // cannot be used in a function that returns a string.
        EXPECT_TRUE(key.has_value());
        // `index` and `last` are sealed as given, with no check against the rest of the block.
        // That lets the tamper table build chunks that are correctly sealed but wrong for their
        // position.
        auto blob = sync::seal_chunk(*key, id, 1, index, last, piece);
        EXPECT_TRUE(blob.has_value());
        return text(*blob);
    }
    // A framed plaintext of `bucket` bytes holding `content`.
    static std::vector<std::uint8_t> framed(std::string_view content, std::size_t bucket, std::uint8_t fill = 0) {
        // `bucket` must be at least content.size() + 4, or the copy below runs past the vector.
        // framed("abc", 4096) gives 00 00 00 03, the three letters, then 4,089 fill bytes.
        std::vector<std::uint8_t> out(bucket, fill);
        sync::put_u32_be(out.data(), static_cast<std::uint32_t>(content.size()));
        std::copy(content.begin(), content.end(), out.begin() + 4);
        return out;
    }
};

// Each size sits on or just past an edge. The content gets a 4-byte length and is padded up to
// 4,096, 65,536 or 4,194,304 bytes, and sealing adds 41 bytes per chunk. So 4092 + 4 fills the
// smallest bucket exactly, while 4093 + 4 = 4097 moves to the next. At 4,194,301 the frame is one
// byte over a full chunk, and the second chunk is padded to full size too.
TEST_F(block, FramingAndChunkCounts) {
    const struct {
        std::size_t size;
        std::vector<std::uint64_t> chunks;  // blob sizes
    } cases[] = {
        {0, {4096 + 41}},
        {4092, {4096 + 41}},
        {4093, {65536 + 41}},
        {100'000, {4'194'304 + 41}},
        {4'194'300, {4'194'304 + 41}},
        {4'194'301, {4'194'304 + 41, 4'194'304 + 41}},
    };
    // A fresh id for each size keeps the stored blocks apart.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string id = "block-size-" + std::to_string(n++);
        const auto data = pattern(c.size);
        auto total = upload(data, id);
        ASSERT_TRUE(total.has_value()) << debug_string(total.error());
        std::uint64_t sum = 0;
        for (auto s : c.chunks) sum += s;
        EXPECT_EQ(*total, sum);

        // Looks at what the server holds before downloading, since a round trip alone would not
        // notice a layout that both directions got wrong in the same way.
        auto stored = server_.block("account-1", id);
        ASSERT_TRUE(stored.has_value());
        ASSERT_EQ(stored->chunks.size(), c.chunks.size());
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            const auto& bytes = stored->chunks[i].bytes;
            ASSERT_TRUE(bytes.has_value());
            EXPECT_EQ(bytes->size(), c.chunks[i]);
            EXPECT_EQ(bytes->substr(0, 4), "DUV1");
            // Epoch 1 and the chunk index, each as four big-endian bytes. The length 7 must be
            // spelled out: the literal starts with a zero byte, and without a length the string
            // would be empty. The last index byte comes from `i`, which is enough below 256
            // chunks.
            EXPECT_EQ(bytes->substr(4, 8), std::string("\0\0\0\1\0\0\0", 7) + static_cast<char>(i));
            // Byte 12 marks the last chunk. With two chunks it is 0 and then 1, which lets a
            // reader notice a missing tail.
            EXPECT_EQ((*bytes)[12], i + 1 == c.chunks.size() ? 1 : 0);
        }
        auto back = download(id);
        ASSERT_TRUE(back.has_value()) << debug_string(back.error());
        EXPECT_TRUE(std::ranges::equal(*back, data));
    }
    // The chunks go up unauthenticated and as announced.
    for (const auto& r : server_.requests()) {
        // The request log also holds the downloads made above, so the two header checks cover
        // fetching chunks as well as putting them. The content type matters just for PUT.
        if (!r.target.starts_with("/blob/")) continue;
        EXPECT_FALSE(r.header("Authorization").has_value());
        EXPECT_FALSE(r.header("x-dovar-signature").has_value());
        if (r.method == "PUT") {
            EXPECT_EQ(r.header("content-type"), "application/octet-stream");
        }
    }
}

TEST_F(block, AnnouncementAnswersDecideWhatIsSent) {
    const auto data = pattern(4'194'301);  // two chunks

    // Every chunk present: nothing is put, the total still comes back.
    server_.script("POST /graphql",
                   json_answer(R"({"data":{"announceSyncBlock":{"complete":true,"chunks":[)"
                               R"({"index":0,"present":true,"url":null},{"index":1,"present":true}]}}})"));
    // One answer entry has a null url and the other has none at all. Both are accepted because a
    // chunk that is present needs no address.
    auto total = upload(data, "present");
    ASSERT_TRUE(total.has_value()) << debug_string(total.error());
    // The total counts the sealed size of both chunks even though no bytes were sent, so it cannot
    // be read as bytes transferred.
    EXPECT_EQ(*total, 2u * (4'194'304 + 41));
    EXPECT_EQ(count("PUT", "/blob/"), 0u);

    // The answer's order is followed, not the index order.
    server_.script_after("POST /graphql",
                         json_answer(R"({"data":{"announceSyncBlock":{"chunks":[{"index":1,"present":false,"url":")" +
                                     server_.chunk_url("reversed", 1) + R"("},{"index":0,"present":false,"url":")" +
                                     server_.chunk_url("reversed", 0) + R"("}]}}})"));
    // script_after lets the server handle the announcement and then swaps the answer. The block is
    // thus known to the server, and the PUTs that follow land in it.
    ASSERT_TRUE(upload(data, "reversed").has_value());
    std::vector<std::string> puts;
    // The log still includes the earlier "present" upload. That one made no PUT, so the full list
    // can be compared with just these two.
    for (const auto& r : server_.requests()) {
        if (r.method == "PUT") puts.push_back(r.target);
    }
    EXPECT_EQ(puts, (std::vector<std::string>{"/blob/reversed/1", "/blob/reversed/0"}));
    // The chunks arrived as 1 then 0, yet the content comes back in index order.
    auto back = download("reversed");
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(std::ranges::equal(*back, data));
}

TEST_F(block, UploadFailures) {
    // Ten bytes are still padded and sealed to 4,096 + 41 = 4,137 bytes, which is why a quota of
    // 100 refuses them.
    const auto small = pattern(10);
    const auto two = pattern(4'194'301);
    const struct {
        std::string name;
        // Runs just before the upload of its own case and either scripts an answer or alters the
        // account.
        std::function<void(test_support::SyncServer&)> arrange;
        // Points at `small` or `two` above, so those vectors must outlive the table.
        const std::vector<std::uint8_t>* data;
        AppError want;
    } cases[] = {
        {"index beyond the chunks",
         [](auto& s) {
             // A block of two chunks has indexes 0 and 1, so 5 is out of range. The url "x" is
             // unusable too, but the expected error is the one for a malformed answer, so the
             // index has to be judged before the address.
             s.script("POST /graphql",
                      json_answer(R"({"data":{"announceSyncBlock":{"chunks":[{"index":5,"present":false,"url":"x"}]}}})"));
         },
         &two, app_error(ErrorCode::E_SYNC_08)},
        {"chunk without present",
         [](auto& s) { s.script("POST /graphql", json_answer(R"({"data":{"announceSyncBlock":{"chunks":[{"index":0}]}}})")); },
         &small, app_error(ErrorCode::E_SYNC_08)},
        {"no announceSyncBlock",
         [](auto& s) { s.script("POST /graphql", json_answer(R"({"data":{}})")); }, &small,
         app_error(ErrorCode::E_SYNC_08)},
        {"announcement not json",
         [](auto& s) { s.script("POST /graphql", json_answer("<html>", 502)); }, &small,
         app_error(ErrorCode::E_SYNC_01)},
        {"quota on the chunk",
         [](auto& s) { s.script("PUT /blob", test_support::rest_error(507, "QUOTA", "full")); }, &small,
         app_error(ErrorCode::E_SYNC_05)},
        {"other refusal on the chunk",
         [](auto& s) { s.script("PUT /blob", json_answer(R"({"message":"no"})", 403)); }, &small,
         app_error_with_detail(ErrorCode::E_SYNC_08, "no")},
        {"chunk answer not json",
         [](auto& s) { s.script("PUT /blob", json_answer("stored", 200)); }, &small, app_error(ErrorCode::E_SYNC_01)},
        {"null url",
         [](auto& s) {
             // Null is fine for a chunk that is present, as the test above shows. Here the chunk
             // must be sent and there is nowhere to send it, so it counts as a bad address and not
             // as a malformed answer.
             s.script("POST /graphql",
                      json_answer(R"({"data":{"announceSyncBlock":{"chunks":[{"index":0,"present":false,"url":null}]}}})"));
         },
         &small, app_error(ErrorCode::E_NET_02)},
        {"url without host",
         [](auto& s) {
             // Has an accepted scheme but nothing after it, so checking the prefix alone would let
             // it through.
             s.script("POST /graphql", json_answer(R"({"data":{"announceSyncBlock":{"chunks":[)"
                                                   R"({"index":0,"present":false,"url":"https://"}]}}})"));
         },
         &small, app_error(ErrorCode::E_NET_02)},
        {"server quota", [](auto& s) { s.with_account("account-1", [](auto& a) { a.vault->quota = 100; }); }, &small,
         app_error(ErrorCode::E_SYNC_05)},
        {"stale epoch", [](auto& s) { s.with_account("account-1", [](auto& a) { a.vault->epoch = 2; }); }, &small,
         app_error(ErrorCode::E_SYNC_09)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the vault back to epoch 1 with no practical quota before each case. Without this,
        // the quota of 100 from one case would still apply in the stale epoch case after it.
        server_.put_vault("account-1", test_support::SyncVault{"vault-1", 1, "", false, UINT64_MAX});
        c.arrange(server_);
        // A new id per case, so chunks announced or stored by an earlier case cannot influence
        // this one.
        auto result = upload(*c.data, "failing-" + std::to_string(n++));
        ASSERT_FALSE(result.has_value());
        // Compares the whole error and not just its code, so the detail "no" taken from the 403
        // answer is checked as well.
        EXPECT_EQ(result.error(), c.want) << debug_string(result.error());
    }
}

TEST_F(block, FailedChunkIsNotRetriedAndEarlierOnesStay) {
    // The two scripts are used in order. The first PUT is really stored and then answered with
    // "{}"; the second is refused with 500.
    server_.script_after("PUT /blob", json_answer("{}"));
    server_.script("PUT /blob", test_support::rest_error(500, "INTERNAL", "disk"));
    auto result = upload(pattern(4'194'301), "partial");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), app_error_with_detail(ErrorCode::E_SYNC_08, "disk"));
    // One PUT for each of the two chunks. A retry of the failed one would make three.
    EXPECT_EQ(count("PUT", "/blob/partial/"), 2u);
    auto stored = server_.block("account-1", "partial");
    ASSERT_TRUE(stored.has_value());
    // A failed upload does not roll back: chunk 0 keeps its bytes, while chunk 1 stays listed
    // without any.
    EXPECT_TRUE(stored->chunks[0].bytes.has_value());
    EXPECT_FALSE(stored->chunks[1].bytes.has_value());
}

TEST_F(block, DownloadTamperTable) {
    const std::string content = "the block's content";
    const auto one = framed(content, 4096);
    const std::vector<std::uint8_t> big_a(4 * 1024 * 1024, 0xA5);
    auto big_first = big_a;
    // The length is 4,194,314. The first chunk has 4,194,304 - 4 = 4,194,300 bytes left after the
    // prefix, so 14 come from the second.
    sync::put_u32_be(big_first.data(), 4 * 1024 * 1024 + 10);

    // A good two-chunk block and another block to steal a chunk from.
    server_.put_block("account-1", "two", 1, {chunk("two", 0, false, big_first), chunk("two", 1, true, big_a)});
    server_.put_block("account-1", "other", 1, {chunk("other", 0, true, one)});
    {
        // The content runs 14 bytes into the second chunk; the rest of it is fill.
        auto two = download("two");
        ASSERT_TRUE(two.has_value()) << debug_string(two.error());
        // Skips the 4 length bytes, which are part of the frame but not of the content.
        std::vector<std::uint8_t> want(big_first.begin() + 4, big_first.end());
        want.insert(want.end(), big_a.begin(), big_a.begin() + 14);
        EXPECT_TRUE(std::ranges::equal(*two, want));
    }

    // Starts as a good chunk and is then stretched to one byte over the size limit.
    std::string oversized = chunk("huge", 0, true, one);
    oversized.resize(sync::kMaxChunkBlob + 1, 'x');
    // Sealing an empty piece gives the 41 bytes of overhead alone, so 40 is one short of the
    // smallest possible blob.
    std::string forty = chunk("short", 0, true, {}).substr(0, 40);
    auto beyond = framed("abc", 4096);
    sync::put_u32_be(beyond.data(), 4093);  // one byte more than the frame holds
    // Over two chunks: a length the second chunk could hold but does not, and
    // one no second chunk could.
    auto past_second = big_a;
    // Claims 101 bytes from the second chunk, which is sealed with just the 100 of `hundred`. The
    // claim fits a full-size chunk, so it can be refused only once the real length is known.
    sync::put_u32_be(past_second.data(), 4 * 1024 * 1024 - 4 + 101);
    auto past_any = big_a;
    // Claims 8,388,605 bytes, but two full chunks hold 8,388,608 - 4 = 8,388,604 after the prefix.
    sync::put_u32_be(past_any.data(), 2 * 4 * 1024 * 1024 - 3);
    const std::vector<std::uint8_t> hundred(100, 0x11);

    // Some cases seal genuine chunks with the wrong position, flag or length, while others change
    // bytes after sealing: byte 3 is the end of the magic, byte 7 the low byte of the epoch, and
    // byte 30 lies beyond the 13 header bytes.
    const struct {
        std::string name;
        std::string block;
        std::vector<std::string> blobs;  // empty: the block is already stored
        // Changes the block the server hands out next and leaves the stored one alone, so "two"
        // can serve several cases.
        std::optional<BlockEdit> edit;
    } cases[] = {
        {"swapped chunks", "two", {}, BlockEdit::SwapFirstTwo},
        {"chunk of another block", "two", {}, BlockEdit::FromOtherBlock},
        {"empty list", "two", {}, BlockEdit::EmptyList},
        {"single chunk not last", "single", {chunk("single", 0, false, one)}, {}},
        {"first of two flagged last", "first-last", {chunk("first-last", 0, true, big_first), chunk("first-last", 1, true, big_a)}, {}},
        {"40 bytes", "short", {forty}, {}},
        {"41 bytes open to nothing", "empty", {chunk("empty", 0, true, {})}, {}},
        {"length beyond the data", "long", {chunk("long", 0, true, beyond)}, {}},
        {"length beyond the second chunk", "past-second",
         {chunk("past-second", 0, false, past_second), chunk("past-second", 1, true, hundred)}, {}},
        {"length beyond two chunks", "past-any",
         {chunk("past-any", 0, false, past_any), chunk("past-any", 1, true, big_a)}, {}},
        {"oversized chunk", "huge", {oversized}, {}},
        {"wrong magic", "magic", {[&] { auto b = chunk("magic", 0, true, one); b[3] = '2'; return b; }()}, {}},
        {"flipped ciphertext", "flipped", {[&] { auto b = chunk("flipped", 0, true, one); b[30] ^= 1; return b; }()}, {}},
        {"other epoch in header", "epoch", {[&] { auto b = chunk("epoch", 0, true, one); b[7] = 2; return b; }()}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.blobs.empty()) server_.put_block("account-1", c.block, 1, c.blobs);
        // "other" names the donor block for FromOtherBlock. It must already be stored, which was
        // done at the top of the test.
        if (c.edit) server_.edit_next_block(*c.edit, "other");
        auto result = download(c.block);
        ASSERT_FALSE(result.has_value());
        // Every kind of damage gives the same error, so a caller cannot tell from it which check
        // failed.
        EXPECT_EQ(result.error(), app_error(ErrorCode::E_SYNC_02)) << debug_string(result.error());
    }
}

TEST_F(block, DownloadAcceptsFillAndRefusesOtherFailures) {
    // The fill is 0x5A instead of zero. Reading goes by the length prefix and must not demand or
    // strip zero padding.
    server_.put_block("account-1", "fill", 1, {chunk("fill", 0, true, framed("abc", 4096, 0x5A))});
    auto filled = download("fill");
    ASSERT_TRUE(filled.has_value()) << debug_string(filled.error());
    EXPECT_EQ(text(std::vector<std::uint8_t>(filled->begin(), filled->end())), "abc");

    const struct {
        std::string name;
        std::function<void()> arrange;
        std::string block;
        std::uint32_t epoch;
        AppError want;
    } cases[] = {
        {"unknown epoch", [] {}, "fill", 7, app_error(ErrorCode::E_SYNC_02)},
        {"unknown block", [] {}, "nothing", 1, app_error(ErrorCode::E_SYNC_08)},
        {"null url", [&] { server_.edit_next_block(BlockEdit::NullUrl); }, "fill", 1, app_error(ErrorCode::E_NET_02)},
        {"plain http", [&] { server_.edit_next_block(BlockEdit::HttpUrl); }, "fill", 1, app_error(ErrorCode::E_NET_02)},
        {"unparsable url", [&] { server_.edit_next_block(BlockEdit::BadUrl); }, "fill", 1,
         app_error(ErrorCode::E_NET_02)},
        {"chunk fetch refused", [&] { server_.script("GET /blob", test_support::rest_error(404, "NOT_FOUND")); },
         "fill", 1, app_error(ErrorCode::E_SYNC_01)},
        {"connection cut in the body",
         [&] {
             // The body has the size of a real one-chunk blob, 4,096 + 41 = 4,137 bytes, but the
             // connection ends after 100. This must be reported as a transfer failure and not as a
             // damaged block.
             ScriptedAnswer cut;
             cut.body = std::string(4137, 'x');
             cut.cut_after = 100;
             server_.script("GET /blob", cut);
         },
         "fill", 1, app_error(ErrorCode::E_SYNC_01)},
        {"server error on the query", [&] { server_.fail_graphql("FORBIDDEN", "removed"); }, "fill", 1,
         app_error(ErrorCode::E_SYNC_10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come right before the download, which uses up the queued edit or scripted answer
        // and leaves the next case a normal server.
        c.arrange();
        auto result = download(c.block, c.epoch);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.want) << debug_string(result.error());
    }
}

TEST_F(block, UnpadPlaintext) {
    EXPECT_FALSE(sync::unpad_plaintext({}).has_value());
    // Three bytes cannot hold the 4-byte length.
    EXPECT_FALSE(sync::unpad_plaintext(std::vector<std::uint8_t>{0, 0, 1}).has_value());
    // Claims two bytes where one follows.
    EXPECT_FALSE(sync::unpad_plaintext(std::vector<std::uint8_t>{0, 0, 0, 2, 'a'}).has_value());
    // The largest possible length. Adding 4 to it in 32 bits would wrap to 3, which looks as if it
    // fits these five bytes, so the bounds check must not wrap.
    EXPECT_FALSE(sync::unpad_plaintext(std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 'a'}).has_value());
    // A length of zero is valid and differs from the failures above: it is how an empty block is
    // framed.
    auto empty = sync::unpad_plaintext(std::vector<std::uint8_t>{0, 0, 0, 0});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // The two trailing 9s lie past the length and are dropped as fill.
    auto two = sync::unpad_plaintext(std::vector<std::uint8_t>{0, 0, 0, 2, 'a', 'b', 9, 9});
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(text(std::vector<std::uint8_t>(two->begin(), two->end())), "ab");
}

TEST_F(block, TransferClientAddresses) {
    // Under a loopback cloud (this test), loopback and https pass.
    EXPECT_TRUE(sync::sync_transfer_client(server_.chunk_url("b", 0)).has_value());
    EXPECT_TRUE(sync::sync_transfer_client("https://blobs.example.com/b/0").has_value());
    // In turn: plain http to another machine, an empty address, text that is no address, and a
    // scheme that is not supported.
    for (const char* refused : {"http://blobs.example.com/b/0", "", "not a url", "ftp://blobs.example.com/b"}) {
        auto client = sync::sync_transfer_client(refused);
        ASSERT_FALSE(client.has_value()) << refused;
        EXPECT_EQ(client.error().code, error_code_text(ErrorCode::E_NET_02)) << refused;
    }

    set_strict_offline(true);
    EXPECT_TRUE(sync::sync_transfer_client(server_.chunk_url("b", 0)).has_value());
    // This address was accepted a few lines earlier. It now fails with a different code from the
    // refused ones, which separates a forbidden connection from a bad address.
    auto offline = sync::sync_transfer_client("https://blobs.example.com/b/0");
    ASSERT_FALSE(offline.has_value());
    EXPECT_EQ(offline.error().code, error_code_text(ErrorCode::E_NET_01));
    // Must be off again before the https check at the end, which would otherwise be refused.
    set_strict_offline(false);

    // A server off this machine must not reach services on it.
    const char* saved = std::getenv("DOVAR_CLOUD_BASE");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string restore = saved != nullptr ? saved : "";
    ::setenv("DOVAR_CLOUD_BASE", "https://cloud.example.com", 1);
    // Covers the IPv4, name and bracketed IPv6 forms of loopback. The last uses https, so the
    // scheme does not make a local address acceptable.
    for (const char* local : {"http://127.0.0.1:9/blob/b/0", "http://localhost:9/b", "https://[::1]:9/b"}) {
        auto client = sync::sync_transfer_client(local);
        ASSERT_FALSE(client.has_value()) << local;
        EXPECT_EQ(client.error().code, error_code_text(ErrorCode::E_NET_02)) << local;
    }
    EXPECT_TRUE(sync::sync_transfer_client("https://blobs.example.com/b/0").has_value());
    ::setenv("DOVAR_CLOUD_BASE", restore.c_str(), 1);
}

TEST_F(block, StrictOfflineStopsNonLoopbackChunks) {
    server_.put_block("account-1", "fill", 1, {chunk("fill", 0, true, framed("abc", 4096))});
    set_strict_offline(true);
    // The test server is on loopback, so strict offline mode still lets its chunks through.
    ASSERT_TRUE(download("fill").has_value());
    // The same edit gives the bad address error when strict offline is off. Here the offline error
    // is expected, so that check has to come first.
    server_.edit_next_block(BlockEdit::HttpUrl);
    auto result = download("fill");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, error_code_text(ErrorCode::E_NET_01));
}

// A second implementation, written from the byte layout and the labels
// alone, opens what upload_block wrote and writes what download_block opens.
TEST_F(block, PythonOpensOurBlocksAndWritesOnesWeOpen) {
    // The process id keeps test processes that run at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("dovar-sync-block-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto write_file = [&](const std::string& name, std::string_view bytes) {
        // The stream is a temporary, so it is flushed and closed by the end of this statement and
        // the script sees complete files.
        std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    // 100 bytes make a single small chunk; 4,194,301 need two, which also exercises the index and
    // the last flag.
    for (const std::size_t size : {std::size_t{100}, std::size_t{4'194'301}}) {
        SCOPED_TRACE(size);
        const auto ours = pattern(size);
        const std::string id = "ours-" + std::to_string(size);
        ASSERT_TRUE(upload(ours, id).has_value());
        const auto stored = server_.block("account-1", id);
        ASSERT_TRUE(stored.has_value());
        std::string chunk_names;
        for (std::size_t i = 0; i < stored->chunks.size(); ++i) {
            const std::string name = "ours-" + std::to_string(i) + ".bin";
            write_file(name, *stored->chunks[i].bytes);
            // Builds the inside of a JSON list, with a comma before each name but the first:
            // "ours-0.bin","ours-1.bin".
            chunk_names += (i ? ",\"" : "\"") + name + "\"";
        }
        // Differs from `ours` in both length and order, so the script cannot pass by handing back
        // the data it has just opened.
        std::vector<std::uint8_t> theirs = pattern(size + 7);
        std::reverse(theirs.begin(), theirs.end());
        write_file("theirs.bin", text(theirs));
        write_file("request.json", R"({"epoch_key":")" + hex_encode(epoch_key().bytes()) + R"(","block_id":")" + id +
                                       R"(","epoch":1,"chunks":[)" + chunk_names +
                                       R"(],"data":"theirs.bin","new_block_id":"theirs","new_epoch":1})");
        // The script's output is the number of chunk files it wrote for the new block.
        const std::string count = run_command(std::string(DOVAR_PYTHON3) + " " + DOVAR_SYNC_BLOCK_CHECK + " " +
                                              dir.string());
        // Also guards std::stoi below, which throws on an empty string.
        ASSERT_FALSE(count.empty()) << "the check script failed";
        std::ifstream opened(dir / "opened.bin", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(opened), {}), text(ours));

        std::vector<std::string> blobs;
        // Reads just as many files as the script reported. The directory is shared by both sizes,
        // so names found there prove nothing about the current pass.
        for (int i = 0; i < std::stoi(count); ++i) {
            std::ifstream in(dir / ("new-" + std::to_string(i) + ".bin"), std::ios::binary);
            blobs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        server_.put_block("account-1", "theirs", 1, blobs);
        auto back = download("theirs");
        ASSERT_TRUE(back.has_value()) << debug_string(back.error());
        EXPECT_TRUE(std::ranges::equal(*back, theirs));
    }
    std::filesystem::remove_all(dir);
}

TEST_F(block, SnapshotAndBlockReaders) {
    // The extra member "x" is ignored, so a server may add fields without breaking the reader.
    auto snapshot = sync::read_snapshot(json::parse_value(R"({"id":"s","seq":9,"epoch":2,"blockId":"b","x":[]})").value());
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(*snapshot, (sync::Snapshot{"s", 9, 2, "b"}));
    // The same snapshot as a plain array, read by position: id, seq, epoch, blockId.
    EXPECT_EQ(sync::read_snapshot(json::parse_value(R"(["s",9,2,"b"])").value()), snapshot);
    // "seq" appears twice, and LastWins keeps the 9, so the result equals the first snapshot.
    EXPECT_EQ(sync::read_snapshot(json::parse_value(R"({"id":"s","seq":1,"epoch":2,"blockId":"b","seq":9})",
                                                    json::Repeats::LastWins)
                                      .value()),
              snapshot);
    // In turn: a missing blockId, a negative seq, an epoch of 2^32, which is one more than 32 bits
    // can hold, and a value that is no object at all.
    for (const char* bad : {R"({"id":"s","seq":9,"epoch":2})", R"({"id":"s","seq":-1,"epoch":2,"blockId":"b"})",
                            R"({"id":"s","seq":9,"epoch":4294967296,"blockId":"b"})", "null"}) {
        EXPECT_FALSE(sync::read_snapshot(json::parse_value(bad).value()).has_value()) << bad;
    }

    auto block = sync::read_block_value(
        json::parse_value(R"({"complete":false,"chunks":[{"index":1,"present":true,"url":null,"z":0},{"index":0,"present":false,"url":"u"}]})")
            .value());
    ASSERT_TRUE(block.has_value());
    // The list keeps the order of the answer, index 1 before 0, which the upload relies on. A null
    // url becomes an empty optional.
    EXPECT_EQ(block->chunks, (std::vector<sync::Chunk>{{1, true, std::nullopt}, {0, false, "u"}}));
    // In turn: no chunk list, a chunk without an index, a negative index, and `present` as the
    // number 1, which is not taken for true.
    for (const char* bad : {R"({"complete":true})", R"({"chunks":[{"present":true}]})",
                            R"({"chunks":[{"index":-1,"present":true}]})", R"({"chunks":[{"index":0,"present":1}]})"}) {
        EXPECT_FALSE(sync::read_block_value(json::parse_value(bad).value()).has_value()) << bad;
    }
}

}  // namespace
}  // namespace dovar::sync_test
