// The service's timings, the stream's block splitting and the wire records.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>

#include "dovar/common/hex.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/engine/records.hpp"
#include "dovar/sync/service.hpp"
#include "dovar/sync/stream.hpp"
#include "sync_fixture.h"

namespace dovar::sync_test {
namespace {

using namespace std::chrono_literals;

TEST(SyncTimingValues, TheServiceRunsOnTheseDelaysAndBounds) {
    // A default-constructed value, so the checks pin the defaults. The durations compare with
    // their units, while reservation_ms is a bare count: 600'000 ms is ten minutes.
    const sync::SyncTiming t;
    EXPECT_EQ(t.debounce, 2s);
    EXPECT_EQ(t.interval, 60s);
    EXPECT_EQ(t.idle_poll, 10s);
    EXPECT_EQ(t.backoff_first, 2s);
    EXPECT_EQ(t.backoff_cap, 120s);
    EXPECT_EQ(t.reservation_ms, 600'000u);
    EXPECT_EQ(t.snapshot_every, 10'000u);
    EXPECT_EQ(t.page_limit, 500u);
    EXPECT_EQ(t.push_batch, 64u);
}

TEST(SyncStreamBackoff, DoublesUpToTheCap) {
    const sync::SyncTiming t;
    std::chrono::milliseconds d = t.backoff_first;
    std::vector<std::int64_t> seen;
    for (int i = 0; i < 9; ++i) {
        // Recorded before the step, so the first value is backoff_first itself.
        seen.push_back(d.count() / 1000);
        d = sync::next_stream_backoff(d, t);
    }
    // After 64 s doubling would give 128 s, which is cut to the cap of 120 s and stays there.
    EXPECT_EQ(seen, (std::vector<std::int64_t>{2, 4, 8, 16, 32, 64, 120, 120, 120}));
}

TEST(SyncStreamBlocks, CutAtTwoLineFeedsOnly) {
    // The chunks as they arrive, the blocks expected from all of them together, and what must stay
    // in the buffer afterwards.
    struct Row {
        std::vector<std::string> chunks;
        std::vector<std::string> blocks;
        std::string rest;
    };
    const std::string umlaut = "\xC3\xA4";  // ä
    // In the third row the two line feeds arrive in separate chunks, so the block ends only with
    // the second chunk and "next" stays behind. Carriage returns between line feeds prevent a cut.
    // An invalid byte does not fail the block; it becomes the replacement character U+FFFD.
    const Row rows[] = {
        {{"event: sync\ndata: {}\n\n"}, {"event: sync\ndata: {}"}, ""},
        {{"event: sync\ndata: {}"}, {}, "event: sync\ndata: {}"},
        {{"event: sync\n", "\nnext"}, {"event: sync"}, "next"},
        {{"a\n\nb\n\n"}, {"a", "b"}, ""},
        {{"a\r\n\r\nb"}, {}, "a\r\n\r\nb"},
        // A character split between chunks stays whole.
        {{"x" + umlaut.substr(0, 1), umlaut.substr(1) + "\n\n"}, {"x" + umlaut}, ""},
        {{"bad \xFF\n\n"}, {"bad \xEF\xBF\xBD"}, ""},
    };
    for (const Row& r : rows) {
        // Lives across the chunks of a row: take_event_blocks removes finished blocks from its
        // front and leaves the unfinished rest for the next call.
        std::string received;
        std::vector<std::string> blocks;
        for (const std::string& c : r.chunks) {
            received += c;
            for (auto& b : sync::take_event_blocks(received)) blocks.push_back(std::move(b));
        }
        EXPECT_EQ(blocks, r.blocks) << r.chunks.front();
        EXPECT_EQ(received, r.rest);
    }
}

TEST(SyncStreamBlocks, OnlySyncEventsWakeAndOnlyTheyTellOfPairing) {
    using A = sync::EventBlockAction;
    // The first flag is the wake-up, the second the news of a pairing.
    EXPECT_EQ(sync::event_block_action("event: sync\ndata: {\"head\":3}"), (A{true, false}));
    EXPECT_EQ(sync::event_block_action("event: sync\ndata: {\"kind\":\"pairing\"}"), (A{true, true}));
    // The event name decides first: pairing data under another event sets neither flag.
    EXPECT_EQ(sync::event_block_action("event: other\ndata: {\"kind\":\"pairing\"}"), (A{false, false}));
    // The bare word is not a kind member, so the block wakes without telling of a pairing.
    EXPECT_EQ(sync::event_block_action("event: sync\ndata: pairing"), (A{true, false}));
    // In an event stream a line that starts with a colon is a comment, so a keep-alive must not
    // wake anything.
    EXPECT_EQ(sync::event_block_action(": keep-alive"), (A{false, false}));
}

// An Ed25519 key made here, as another device's installation key.
struct EdKey {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    std::array<std::uint8_t, 32> pub{};
    EdKey() {
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        // Passed as the buffer's size and overwritten with the number of bytes written.
        std::size_t n = 32;
        EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n);
    }
    // Ed25519 signs the whole text in one call and takes no separate digest, hence the null digest
    // at the start. The signature is 64 bytes long.
    std::vector<std::uint8_t> sign(std::string_view text) const {
        std::vector<std::uint8_t> sig(64);
        std::size_t n = 64;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(ctx, sig.data(), &n, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        EVP_MD_CTX_free(ctx);
        return sig;
    }
};

TEST(SyncRecords, SignaturesMustBeCanonicalAndKeysPoints) {
    const EdKey k;
    const std::string text = "dz-entry\nvault\nid\n1\nabc";
    auto sig = k.sign(text);
    EXPECT_TRUE(sync::verify_entry_signature(k.pub, sig, text));
    EXPECT_FALSE(sync::verify_entry_signature(k.pub, sig, text + "x"));
    // S + L: the same point equation, but not the canonical scalar.
    constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    auto big = sig;
    unsigned carry = 0;
    // The second half of the signature is the scalar S, lowest byte first, so the carry runs
    // upward from index 0. If S starts with 0xFF, then 0xFF + 0xED = 0x1EC stores 0xEC and carries
    // 1.
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = big[32 + i] + kOrder[i] + carry;
        big[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    if (carry == 0) EXPECT_FALSE(sync::verify_entry_signature(k.pub, big, text));
    // A y coordinate with no point on the curve (y = 2).
    std::array<std::uint8_t, 32> not_point{};
    not_point[0] = 2;
    EXPECT_FALSE(sync::verify_entry_signature(not_point, sig, text));
    // A key one byte short and a signature one byte short are refused, not read past their end.
    EXPECT_FALSE(sync::verify_entry_signature(std::span(k.pub).first(31), sig, text));
    EXPECT_FALSE(sync::verify_entry_signature(k.pub, std::span(sig).first(63), text));
}

TEST(SyncRecords, ARecordOpensOnlyAsSealed) {
    const Key32 key = filled_key(7);
    const std::string payload = R"({"v":1,"kind":"person"})";
    auto record = sync::seal_record(key, 3, "entry-1", as_bytes(payload));
    ASSERT_TRUE(record.has_value());
    // The 23 bytes of payload are padded to a 4096-byte body, so a record's size does not show how
    // long a short payload is. Opening has to give back the exact payload without the padding.
    EXPECT_EQ(record->size(), 20u + 4096u + 16u);
    EXPECT_EQ(std::string(record->begin(), record->begin() + 4), "ZOZ1");
    auto opened = sync::open_record(key, "entry-1", *record);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(as_text(*opened), payload);
    // The entry id is bound into the record, so a record moved to another entry does not open even
    // with the right key.
    EXPECT_FALSE(sync::open_record(key, "entry-2", *record).has_value());
    EXPECT_FALSE(sync::open_record(filled_key(8), "entry-1", *record).has_value());
    // Bytes 0, 5 and 10 lie in the 20 bytes ahead of the body, so the header is covered as well as
    // the end of the record.
    for (std::size_t i : {std::size_t{0}, std::size_t{5}, std::size_t{10}, record->size() - 1}) {
        auto flipped = *record;
        flipped[i] ^= 1;
        EXPECT_FALSE(sync::open_record(key, "entry-1", flipped).has_value()) << i;
    }
    // Sealing the same input twice gives different bytes, so records cannot be compared to find
    // equal payloads.
    EXPECT_NE(*sync::seal_record(key, 3, "entry-1", as_bytes(payload)), *record);
    // The last line is a hex digest of the record's bytes, not the bytes themselves, so the signed
    // text stays short whatever the record's size.
    EXPECT_EQ(sync::entry_signing_text("v", "e", 12, as_bytes(std::string_view("abc"))),
              "dz-entry\nv\ne\n12\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace dovar::sync_test
