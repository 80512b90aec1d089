// The pure half of pairing: hashes against a second implementation, the
// code's digits, the expiry rule, the record reader, key decoding and the
// pairing text; the shared-folder salt; the derivation labels.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "crypto/labels.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/common/hex.hpp"
#include "dovar/common/random.hpp"
#include "dovar/sync/membership.hpp"
#include "dovar/sync/pairing/pairing.hpp"
#include "sync_fixture.h"
#include "support/test_paths.h"

namespace dovar::sync_test {
namespace {

namespace fs = std::filesystem;

// Pipes the lines into the vector script through a temporary file and returns what it prints.
// Without an interpreter it returns an empty string, which callers avoid by skipping first. The
// process id in the file name keeps test processes running side by side apart.
std::string python_answer(const std::string& lines) {
    const std::string python = DOVAR_PYTHON3;
    if (python.empty()) return {};
    const auto file = fs::temp_directory_path() / ("dovar-pairing-" + std::to_string(::getpid()) + ".txt");
    // The stream is a temporary and closes at the end of this statement, so the text is written
    // out before the command reads the file.
    std::ofstream(file) << lines;
    std::string answer = run_command(python + " " + DOVAR_PAIRING_VECTORS + " < " + file.string());
    fs::remove(file);
    return answer;
}

// Plain random bytes will do, since these keys are only hashed or encoded and no secret is needed
// for them.
sync::PublicKey32 random_key() {
    sync::PublicKey32 k{};
    random_bytes(std::span<std::uint8_t>(k));
    return k;
}

TEST(pairing_labels, HaveTheirLengthsAndAllDiffer) {
    using namespace sync::labels;
    // The sizes are written out so that a label that gains or loses a character fails here.
    // kShareFolder counts 12 because its 11 visible characters are followed by a NUL that belongs
    // to the label.
    const std::vector<std::pair<std::string_view, std::size_t>> all{
        {kSyncContext, 13}, {kBlock, 5},         {kChain, 5},      {kKeyId, 6},     {kWrap, 4},
        {kEntity, 9},       {kRecordKey, 6},     {kPushEntryLine, 9}, {kBlockMarker, 6}, {kPairCommit, 20},
        {kPairCode, 18},    {kShareFolder, 12}};
    std::set<std::string_view> distinct;
    for (const auto& [label, size] : all) {
        EXPECT_EQ(label.size(), size) << label;
        distinct.insert(label);
    }
    // A repeated label would collapse in the set and make it smaller than the table. Two
    // derivations sharing a label would no longer be kept apart by it.
    EXPECT_EQ(distinct.size(), all.size());
    EXPECT_EQ(kShareFolder.back(), '\0');
    EXPECT_EQ(kShareFolder.substr(0, 11), "dovar-share");
}

TEST(pairing_codes, CommitmentAndCodeAgreeWithPythonForRandomKeys) {
    if (std::string(DOVAR_PYTHON3).empty()) GTEST_SKIP() << "no python3";
    std::vector<std::pair<sync::PublicKey32, sync::PublicKey32>> pairs;
    std::string lines;
    for (int i = 0; i < 50; ++i) {
        pairs.emplace_back(random_key(), random_key());
        // The script gets the answer key first and the new key second, the same order as
        // pairing_code's arguments.
        lines += "pair " + hex_encode(pairs.back().first) + " " + hex_encode(pairs.back().second) + "\n";
    }
    std::istringstream answer(python_answer(lines));
    for (const auto& [answer_key, new_key] : pairs) {
        std::string commitment, code;
        // Reads two words per pair, in the order the pairs were sent. If the output ends early the
        // strings stay empty and the comparisons fail.
        answer >> commitment >> code;
        EXPECT_EQ(sync::pairing_commitment(new_key), commitment);
        EXPECT_EQ(sync::pairing_code(answer_key, new_key), code);
        EXPECT_EQ(commitment.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // The order of the keys is part of the code.
    int differ = 0;
    for (const auto& [a, b] : pairs) differ += sync::pairing_code(a, b) != sync::pairing_code(b, a);
    // Two different inputs can share a six-digit code by chance, so the test asks for 45 of 50
    // instead of the full number.
    EXPECT_GE(differ, 45);
}

TEST(pairing_codes, KeepSixDigits) {
    // Codes are compared as text, so leading zeros count: 42 becomes "000042".
    EXPECT_EQ(sync::format_pairing_code(42), "000042");
    EXPECT_EQ(sync::format_pairing_code(999'999), "999999");
    EXPECT_EQ(sync::format_pairing_code(0), "000000");
}

TEST(pairing_codes, FolderSaltAgreesWithPythonHkdf) {
    if (std::string(DOVAR_PYTHON3).empty()) GTEST_SKIP() << "no python3";
    const Key32 entity = filled_key(0x5a);
    const std::string folder = "0193c1f2-7b1a-7cc0-9f00-aa11bb22cc33";
    const std::string expected = python_answer("salt " + hex_encode(entity.bytes()) + " " + folder + "\n");
    auto salt = sync::folder_share_salt(entity, folder);
    ASSERT_TRUE(salt);
    // The script ends its output with a line break, which is added here before comparing.
    EXPECT_EQ(hex_encode(*salt) + "\n", expected);
    auto other = sync::folder_share_salt(entity, folder + "x");
    ASSERT_TRUE(other);
    // One more character in the folder id under the same entity key must give a different salt.
    EXPECT_NE(*other, *salt);
}

sync::Request request_with(std::string state, std::string expires) {
    sync::Request r;
    r.id = "r1";
    r.kind = "desktop";
    r.name = "Neu";
    r.state = std::move(state);
    r.commitment = std::string(64, 'a');
    r.expiresAt = std::move(expires);
    return r;
}

TEST(pairing_views, ExpiryComparesUtcMillisecondsWithTheClock) {
    constexpr std::uint64_t k2000 = 946'684'800'000;
    struct Case {
        const char* state;
        const char* expires;
        std::uint64_t now;
        std::uint64_t expiresMs;
        const char* shown;
    };
    // Expired means strictly later than expiresMs. 02:00 at +02:00 is midnight UTC, so it still
    // holds at k2000 and has passed at k2000 + 1. Unreadable times and times before 1970 become 0,
    // which is past for a clock at k2000. "approved" is kept in spite of expiry.
    const Case cases[] = {
        {"waiting", "2000-01-01T00:00:00Z", k2000 + 1, k2000, "expired"},
        {"approved", "2000-01-01T00:00:00Z", k2000 + 1, k2000, "approved"},
        {"answered", "2000-01-01T00:00:00Z", k2000, k2000, "answered"},           // equal is not past
        {"answered", "2000-01-01T02:00:00+02:00", k2000 + 1, k2000, "expired"},   // same moment in UTC
        {"answered", "2000-01-01T02:00:00+02:00", k2000, k2000, "answered"},
        {"waiting", "later", k2000, 0, "expired"},
        {"approved", "later", k2000, 0, "approved"},
        {"waiting", "1969-12-31T23:59:59Z", k2000, 0, "expired"},
        {"waiting", "2000-01-01T00:00:00Z", 0, k2000, "waiting"},  // a clock before 1970 reads 0
        {"rejected", "2100-01-01T00:00:00Z", k2000, 4'102'444'800'000, "rejected"},
    };
    for (const Case& c : cases) {
        FakeClock clock(c.now);
        const auto v = sync::build_pairing_view(request_with(c.state, c.expires), std::nullopt, "123456", clock);
        EXPECT_EQ(v.expiresMs, c.expiresMs) << c.expires;
        EXPECT_EQ(v.state, c.shown) << c.state << " " << c.expires << " at " << c.now;
        // The code is passed through even when the state turns into "expired"; leaving it out is
        // up to the caller.
        EXPECT_EQ(v.code, "123456");
    }
}

TEST(pairing_views, WriteEveryKeyInOrder) {
    FakeClock clock(0);
    auto v = sync::build_pairing_view(request_with("waiting", "2000-01-01T00:00:00Z"), "dovar-pair:1:r1:", std::nullopt,
                                      clock);
    // Compared as exact text, which fixes the order of the keys, the lack of spaces, and null for
    // an absent code. With the clock at 0 the request has not expired, so "waiting" stays.
    EXPECT_EQ(sync::write_pairing_view(v),
              R"({"id":"r1","name":"Neu","kind":"desktop","state":"waiting","uri":"dovar-pair:1:r1:","code":null,)"
              R"("expiresMs":946684800000})");
    EXPECT_EQ(sync::write_pairing_view_list({}), "[]");
}

TEST(pairing_records, ReadObjectsAndArraysAndRefuseRepeats) {
    // Leaves out state and holderId, so that each object case built on it decides whether they are
    // there, null, repeated or of the wrong type.
    const std::string base = R"("id":"r1","kind":"desktop","name":"Neu","commitment":"c","expiresAt":"x")";
    struct Case {
        std::string text;
        bool reads;
        std::optional<std::string> holder;
    };
    // A record may be an object or an array of nine values in fixed order. Unknown keys are
    // ignored, but a repeated one is refused even when unknown. A null holderId reads as absent,
    // while a number there fails the whole record.
    const Case cases[] = {
        {"{" + base + R"(,"state":"waiting","holderId":"d2","extra":[1,{"a":2}]})", true, "d2"},
        {R"(["r1","desktop","Neu","waiting","c","d2",null,null,"x"])", true, "d2"},
        {"{" + base + "}", false, {}},                                           // no state
        {"{" + base + R"(,"state":"a","state":"b"})", false, {}},                // state twice
        {"{" + base + R"(,"state":"a","extra":1,"extra":2})", false, {}},        // an unknown key twice
        {R"({"id":5,"kind":"desktop","name":"Neu","state":"a","commitment":"c","expiresAt":"x"})", false, {}},
        {"{" + base + R"(,"state":"a","holderId":null})", true, std::nullopt},
        {"{" + base + R"(,"state":"a","holderId":7})", false, {}},
        {R"(["r1","desktop","Neu","waiting","c","d2",null,null])", false, {}},  // eight elements
        {"null", false, {}},
    };
    for (const Case& c : cases) {
        const auto r = sync::read_pairing_request(c.text);
        EXPECT_EQ(r.has_value(), c.reads) << c.text;
        if (r && c.reads) EXPECT_EQ(r->holderId, c.holder) << c.text;
    }
}

TEST(pairing_keys, DecodeOnlyUrlSafeUnpaddedThirtyTwoBytes) {
    const sync::PublicKey32 key = random_key();
    std::vector<std::uint8_t> with_specials(32, 0xfb);  // gives '-' and '_' in URL-safe, '+' and '/' in standard
    const std::string url = base64_encode(Base64::UrlNoPad, key);
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
    ASSERT_EQ(url.size(), 43u);
    auto decoded = sync::decode_pairing_key(url);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, key);
    // The same bytes in the standard alphabet are in the refused list below, so it is the encoding
    // that decides, not the content.
    EXPECT_TRUE(sync::decode_pairing_key(base64_encode(Base64::UrlNoPad, with_specials)));

    // Putting "*" in place of the first character keeps the length at 43, so that case fails on
    // the alphabet alone. 31 and 33 bytes are well encoded and fail on their size.
    const std::vector<std::optional<std::string>> refused{
        base64_encode(Base64::UrlNoPad, std::vector<std::uint8_t>(31, 1)),
        base64_encode(Base64::UrlNoPad, std::vector<std::uint8_t>(33, 1)),
        "*" + url.substr(1),
        url + "=",
        base64_encode(Base64::Standard, with_specials),
        std::nullopt,
        std::string(),
    };
    for (const auto& text : refused) {
        auto r = sync::decode_pairing_key(text);
        // ASSERT rather than EXPECT, as r.error() below may be read only when decoding has failed.
        ASSERT_FALSE(r) << text.value_or("<absent>");
        EXPECT_EQ(r.error().code, "E-SYNC-04");
    }
}

TEST(pairing_texts, CutTheCommitmentOnACharacterBoundary) {
    const std::string commitment(64, 'f');
    EXPECT_EQ(sync::pairing_text("id-1", commitment), "dovar-pair:1:id-1:ffffffffffffffff");
    // Ten characters are fewer than the 16 to be cut, so the part is left empty instead of being
    // shortened.
    EXPECT_EQ(sync::pairing_text("id-1", "0123456789"), "dovar-pair:1:id-1:");
    // "ä" takes bytes 16 and 17: the cut falls inside it.
    EXPECT_EQ(sync::pairing_text("id-1", "012345678901234\xc3\xa4" "789"), "dovar-pair:1:id-1:");
    // 13 letters and the two bytes of "ä" make 15, and "7" is the 16th, so the cut falls between
    // characters and the part is kept.
    EXPECT_EQ(sync::pairing_text("id-1", "0123456789012\xc3\xa4" "789"), "dovar-pair:1:id-1:0123456789012\xc3\xa4" "7");
}

}  // namespace
}  // namespace dovar::sync_test
