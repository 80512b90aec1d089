// HMAC-SHA-256 and HKDF-SHA-256 against the published test vectors.

#include <gtest/gtest.h>

#include <vector>

#include "dovar/common/hex.hpp"
#include "dovar/storage/mac.hpp"

namespace dovar::storage {
namespace {

std::vector<std::uint8_t> hex(std::string_view s) { return hex_decode(s).value(); }

TEST(Mac, HmacSha256Rfc4231) {
    struct Case {
        std::vector<std::uint8_t> key;
        std::string data;
        const char* tag;
    };
    const std::vector<Case> cases = {
        {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than the block is hashed first.
        {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 32> out{};
        ASSERT_TRUE(hmac_sha256(c.key, as_bytes(c.data), out));
        EXPECT_EQ(hex_encode(ByteSpan(out)), c.tag);
        // The keyed form gives the same tag, also when it is used again
        // after another message (and after an empty one).
        HmacSha256 keyed(c.key);
        ASSERT_TRUE(keyed.ok());
        std::array<std::uint8_t, 32> again{};
        for (const std::string_view first : {std::string_view("other"), std::string_view()}) {
            ASSERT_TRUE(keyed.tag(as_bytes(first), again));
            std::array<std::uint8_t, 32> direct{};
            ASSERT_TRUE(hmac_sha256(c.key, as_bytes(first), direct));
            EXPECT_EQ(again, direct);
            ASSERT_TRUE(keyed.tag(as_bytes(c.data), again));
            EXPECT_EQ(hex_encode(ByteSpan(again)), c.tag);
        }
    }
}

TEST(Mac, HkdfSha256Rfc5869) {
    const auto ikm = hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    const auto salt = hex("000102030405060708090a0b0c");
    const auto info = hex("f0f1f2f3f4f5f6f7f8f9");
    std::vector<std::uint8_t> okm(42);
    ASSERT_TRUE(hkdf_sha256(HkdfMode::ExtractAndExpand, ikm, ByteSpan(salt), info, okm));
    EXPECT_EQ(hex_encode(okm),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

    // The two halves give the same.
    std::array<std::uint8_t, 32> prk{};
    ASSERT_TRUE(hkdf_sha256(HkdfMode::ExtractOnly, ikm, ByteSpan(salt), {}, prk));
    EXPECT_EQ(hex_encode(ByteSpan(prk)), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    std::vector<std::uint8_t> expanded(42);
    ASSERT_TRUE(hkdf_sha256(HkdfMode::ExpandOnly, prk, std::nullopt, info, expanded));
    EXPECT_EQ(expanded, okm);

    // No salt and no info (test case 3): the salt is 32 zero bytes.
    ASSERT_TRUE(hkdf_sha256(HkdfMode::ExtractAndExpand, ikm, std::nullopt, {}, okm));
    EXPECT_EQ(hex_encode(okm),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");

    std::vector<std::uint8_t> too_long(255 * 32 + 1);
    EXPECT_FALSE(hkdf_sha256(HkdfMode::ExtractAndExpand, ikm, std::nullopt, {}, too_long));
}

}  // namespace
}  // namespace dovar::storage
