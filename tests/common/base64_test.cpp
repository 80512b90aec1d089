/*
 * Checks the base64 and hex coders against fixed vectors, random round trips and malformed input.
 * The base64 tests cover the standard and the URL alphabet, each with and without padding, and
 * expect the decoder to accept only the exact form the encoder of that variant writes. Refusals
 * are compared by their error value, so the reason for a refusal is part of the tested behaviour.
 * The secure variants are measured against the plain ones instead of having vectors of their own.
 */
#include "dovar/common/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovar/common/hex.hpp"
#include "dovar/common/random.hpp"

namespace dovar {
namespace {

// Turns the characters into bytes one by one, with no terminating zero added.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// One input with its two expected encodings; the alphabet makes no difference for these inputs.
struct Vector {
    std::string_view plain;
    std::string_view padded;
    std::string_view unpadded;
};

// RFC 4648 section 10.
constexpr Vector kRfcVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(Base64, RfcVectorsInEveryVariant) {
    for (const auto& v : kRfcVectors) {
        const auto plain = bytes_of(v.plain);
        // The vectors hold none of the two characters the alphabets differ in.
        for (Base64 variant : {Base64::Standard, Base64::Url}) {
            EXPECT_EQ(base64_encode(variant, plain), v.padded);
            EXPECT_EQ(base64_decode(variant, v.padded), plain) << v.padded;
        }
        for (Base64 variant : {Base64::StandardNoPad, Base64::UrlNoPad}) {
            EXPECT_EQ(base64_encode(variant, plain), v.unpadded);
            EXPECT_EQ(base64_decode(variant, v.unpadded), plain) << v.unpadded;
        }
    }
}

TEST(Base64, AlphabetsDifferInTheLastTwoCharacters) {
    // In groups of six bits these bytes read 62, 63, 62, 63, so the text consists of nothing but
    // the two characters that differ between the alphabets.
    const std::vector<std::uint8_t> b{0xFB, 0xFF, 0xBF};
    EXPECT_EQ(base64_encode(Base64::Standard, b), "+/+/");
    EXPECT_EQ(base64_encode(Base64::Url, b), "-_-_");
    // Two bytes leave a last group of 1111 filled up with two zero bits, which is 60 and therefore
    // "8".
    EXPECT_EQ(base64_encode(Base64::UrlNoPad, std::vector<std::uint8_t>{0xFB, 0xFF}), "-_8");
    EXPECT_EQ(base64_decode(Base64::Url, "-_-_"), b);
    // Each decoder refuses the other alphabet instead of accepting both.
    EXPECT_EQ(base64_decode(Base64::Standard, "-_-_").error(), DecodeError::InvalidCharacter);
    EXPECT_EQ(base64_decode(Base64::UrlNoPad, "+/+/").error(), DecodeError::InvalidCharacter);
}

TEST(Base64, RoundTripOfEveryLengthAndVariant) {
    for (Base64 variant : {Base64::Standard, Base64::StandardNoPad, Base64::Url, Base64::UrlNoPad}) {
        // Lengths up to 40 meet each remainder of a division by 3 many times, and so each amount
        // of padding. For 40 bytes the text has 56 characters with padding and 54 without.
        for (std::size_t n = 0; n <= 40; ++n) {
            const auto data = random_vector(n);
            const std::string text = base64_encode(variant, data);
            EXPECT_EQ(text.size(), base64_encoded_size(variant, n));
            EXPECT_EQ(base64_decode(variant, text), data) << text;
        }
    }
}

TEST(Base64, DecoderRefusesWhatTheEncoderNeverWrites) {
    // The expected error is stored with the input because several inputs break more than one rule,
    // and the decoder must settle on this one.
    struct Case {
        Base64 variant;
        std::string_view text;
        DecodeError error;
    };
    // In "Zh==" the letter h is 33, binary 100001; two of its bits complete the byte and the other
    // four must be zero, but the last is set. "Zg==" uses 100000 and is valid. A lone character
    // left over after groups of four holds six bits, too few for a byte, hence the length error.
    const Case cases[] = {
        // padding missing, short or in the wrong place
        {Base64::Standard, "Zg", DecodeError::InvalidPadding},
        {Base64::Standard, "Zg=", DecodeError::InvalidPadding},
        {Base64::Url, "Zm9vYmE", DecodeError::InvalidPadding},
        {Base64::Standard, "Zg=A", DecodeError::InvalidPadding},
        {Base64::Standard, "Zm8==", DecodeError::InvalidPadding},
        {Base64::Standard, "====", DecodeError::InvalidPadding},
        {Base64::Standard, "x===", DecodeError::InvalidPadding},
        // padding in an unpadded variant
        {Base64::StandardNoPad, "Zg==", DecodeError::InvalidPadding},
        {Base64::UrlNoPad, "Zm8=", DecodeError::InvalidPadding},
        // bits beyond the data in the last character
        {Base64::Standard, "Zh==", DecodeError::TrailingBits},
        {Base64::Standard, "Zm9=", DecodeError::TrailingBits},
        {Base64::UrlNoPad, "Zh", DecodeError::TrailingBits},
        {Base64::StandardNoPad, "Zm9", DecodeError::TrailingBits},
        // a length no encoder writes
        {Base64::Standard, "Z", DecodeError::InvalidLength},
        {Base64::UrlNoPad, "Zm9vY", DecodeError::InvalidLength},
        // anything outside the alphabet, white space included
        {Base64::Standard, "Zm9v\nYmFy", DecodeError::InvalidCharacter},
        {Base64::Standard, "Zm9v\r\nYmFy", DecodeError::InvalidCharacter},
        {Base64::Standard, "Zm9vYmFy\n", DecodeError::InvalidCharacter},
        {Base64::UrlNoPad, "Zm9v YmFy", DecodeError::InvalidCharacter},
        {Base64::Standard, std::string_view("Zm\0v", 4), DecodeError::InvalidCharacter},
        {Base64::Url, "Zm9v\xC3\xA4==", DecodeError::InvalidCharacter},
    };
    for (const auto& c : cases) {
        const auto r = base64_decode(c.variant, c.text);
        // Stops here on an accepted input, because there is no error to compare then.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(Base64, SecureVariantsMatchThePlainOnes) {
    const auto key = random_vector(32);
    const SecureString text = base64_encode_secure(Base64::Standard, key);
    // 32 bytes make 11 groups of three, the last one incomplete, and 11 times 4 is 44.
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text.view(), base64_encode(Base64::Standard, key));
    const auto back = base64_decode_secure(Base64::Standard, text.view());
    ASSERT_TRUE(back.has_value());
    // The form with four iterators also compares the lengths, so a shorter result does not pass.
    EXPECT_TRUE(std::equal(back->begin(), back->end(), key.begin(), key.end()));
    EXPECT_EQ(base64_decode_secure(Base64::Standard, "Zg").error(), DecodeError::InvalidPadding);
}

TEST(Hex, LowerCaseOutStrictIn) {
    const std::vector<std::uint8_t> b{0x00, 0x0F, 0xAB, 0xFF};
    EXPECT_EQ(hex_encode(b), "000fabff");
    EXPECT_EQ(hex_encode({}), "");
    EXPECT_EQ(hex_decode("000fabff"), b);
    // Upper and mixed case are accepted on input, although the encoder writes lower case.
    EXPECT_EQ(hex_decode("000FaBfF"), b);
    EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});

    EXPECT_EQ(hex_decode("abc").error(), DecodeError::InvalidLength);
    // Most of these have an even length, so it is the characters that must be refused: a prefix, a
    // space on either side or a letter past f.
    for (std::string_view bad : {"0x00", "zz", " 0", "0 ", "0g", "ab\n"}) {
        EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace dovar
