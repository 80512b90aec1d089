/*
 * Checks two encodings against fixed results: form bodies and the short device code derived from a
 * 32-byte key. append_form_component escapes one value and encode_form joins whole fields; both
 * produce SecureBytes, which text turns into a string for comparison. The device code is compared
 * exactly for known keys and then by shape and alphabet over many more.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "dovar/account/device_code.hpp"
#include "dovar/account/form.hpp"

namespace dovar::account {
namespace {

std::string text(const SecureBytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(FormEncoding, UrlStandardSerialisation) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // "~", "!" and "'" are kept by other encoders; this serialisation escapes them.
    const Case cases[] = {
        {"", ""},
        {"AZaz09*-._", "AZaz09*-._"},
        {"a b", "a+b"},
        {"+", "%2B"},
        {"~!'()", "%7E%21%27%28%29"},
        {"a/b=c&d?e#f%", "a%2Fb%3Dc%26d%3Fe%23f%25"},
        {"\xc3\xa9", "%C3%A9"},
        {std::string_view("\0\n\x7f\xff", 4), "%00%0A%7F%FF"},
    };
    // The last row passes its length explicitly, because a view built from the literal alone would
    // end at the leading zero byte.
    for (const auto& c : cases) {
        // Each row needs a fresh buffer, since the function appends to what is there.
        SecureBytes out;
        append_form_component(out, c.in);
        EXPECT_EQ(text(out), c.out) << c.in;
    }
}

TEST(FormEncoding, FieldsInOrderJoinedByAmpersand) {
    // The first value shows two escapes, space to + and slash to %2F. A field with an empty value
    // still keeps its name and equals sign.
    const std::array<FormField, 3> fields{{{"token", "r1 /x"}, {"client_id", "dovar-voice"}, {"empty", ""}}};
    EXPECT_EQ(text(encode_form(fields)), "token=r1+%2Fx&client_id=dovar-voice&empty=");
    EXPECT_EQ(text(encode_form({})), "");
}

TEST(DeviceCode, KnownKeysAndAlphabet) {
    std::array<std::uint8_t, 32> key{};
    EXPECT_EQ(device_code(key), "TV-CSM7-NBFR");
    // RFC 8032 test 1 public key, and all ones; expected values computed apart.
    constexpr std::array<std::uint8_t, 32> rfc{0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                               0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                               0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    EXPECT_EQ(device_code(rfc), "TV-47Z3-3QX1");
    key.fill(0xff);
    EXPECT_EQ(device_code(key), "TV-NYB1-6XGF");

    // Over many keys: the shape holds and I, L, O, U and lower case never appear.
    for (int i = 0; i < 256; ++i) {
        key.fill(static_cast<std::uint8_t>(i));
        // The cast keeps the low 8 bits: at i = 40, 280 becomes 24 while the other bytes are 40,
        // so most keys are not uniform.
        key[0] = static_cast<std::uint8_t>(i * 7);
        const std::string code = device_code(key);
        // Prefix, four characters, a dash and four more make 3 + 4 + 1 + 4 = 12. The check is
        // fatal because fixed positions are indexed below.
        ASSERT_EQ(code.size(), 12u);
        EXPECT_TRUE(code.starts_with("TV-") && code[7] == '-') << code;
        for (std::size_t p : {3u, 4u, 5u, 6u, 8u, 9u, 10u, 11u}) {
            const char c = code[p];
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) << code;
            // Ten digits and 26 capitals without these four leave 32 possible symbols.
            EXPECT_EQ(std::string_view("ILOU").find(c), std::string_view::npos) << code;
        }
    }
}

}  // namespace
}  // namespace dovar::account
