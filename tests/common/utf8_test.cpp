/*
 * Checks validation, counting, cutting, repair and lower-casing of UTF-8, including text that is
 * not well formed. One rule ties the tests together: an ill-formed stretch is split into maximal
 * subparts, and each of them counts as one unit and becomes one U+FFFD when repaired. Inputs are
 * spelled as byte escapes so that the exact bytes are visible.
 */
#include "dovar/common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dovar {
namespace {

constexpr std::string_view kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
// A macro and not a constant, because neighbouring string literals are joined by the compiler, as
// in "a" FFFD.
#define FFFD "\xEF\xBF\xBD"

TEST(Utf8, ValidationFollowsTheWellFormedTable) {
    // The accepted texts include the scalars right beside the surrogate gap, U+D7FF and U+E000,
    // and the highest one, U+10FFFF. The last text needs its length of 3, or it would end at the
    // NUL.
    for (std::string_view ok : std::initializer_list<std::string_view>{"", "abc", "\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
                                "\xED\x9F\xBF", "\xEE\x80\x80", std::string_view("a\0b", 3)}) {
        EXPECT_TRUE(utf8_valid(ok)) << ok;
    }
    for (std::string_view bad : {
             "\x80",              // stray continuation
             "\xC0\x80",          // overlong NUL
             "\xC1\xBF",          // overlong
             "\xE0\x80\x80",      // overlong
             "\xF0\x80\x80\x80",  // overlong
             "\xED\xA0\x80",      // surrogate
             "\xF4\x90\x80\x80",  // above U+10FFFF
             "\xF5\x80\x80\x80",
             "\xFF",
             "\xE2\x82",      // cut short
             "\xF0\x9F\x98",  // cut short
             "a\xC3",
         }) {
        EXPECT_FALSE(utf8_valid(bad)) << testing::PrintToString(bad);
    }
}

TEST(Utf8, CountsAndCutsWholeScalars) {
    // Ten bytes but six scalars: the emoji takes bytes 2 to 5 and the next letter bytes 6 and 7. A
    // limit of 7 bytes would split that letter, so the cut falls back to 6.
    const std::string text = "ab" + std::string(kEmoji) + "\xC3\xA4" + "cd";
    EXPECT_EQ(utf8_count_scalars(text), 6u);
    EXPECT_EQ(utf8_count_scalars(""), 0u);

    EXPECT_EQ(utf8_prefix_scalars(text, 0), "");
    EXPECT_EQ(utf8_prefix_scalars(text, 2), "ab");
    EXPECT_EQ(utf8_prefix_scalars(text, 3), "ab" + std::string(kEmoji));
    EXPECT_EQ(utf8_prefix_scalars(text, 100), text);

    // A byte limit that falls inside the emoji leaves the emoji out whole.
    for (std::size_t limit : {2u, 3u, 4u, 5u}) EXPECT_EQ(utf8_prefix_bytes(text, limit), "ab") << limit;
    EXPECT_EQ(utf8_prefix_bytes(text, 6), "ab" + std::string(kEmoji));
    EXPECT_EQ(utf8_prefix_bytes(text, 7), "ab" + std::string(kEmoji));
    EXPECT_EQ(utf8_prefix_bytes(text, 0), "");
    EXPECT_EQ(utf8_prefix_bytes(text, 1000), text);
}

TEST(Utf8, IllFormedInputIsCountedByMaximalSubparts) {
    // Each unit is one U+FFFD when repaired; nothing reads past the end.
    const std::string text = "\xF0\x9F\x98" "a\xE2\x82";
    EXPECT_EQ(utf8_count_scalars(text), 3u);
    EXPECT_EQ(utf8_prefix_scalars(text, 1), "\xF0\x9F\x98");
    EXPECT_EQ(utf8_prefix_scalars(text, 3), text);
    // The first unit is three bytes long, so a limit of two leaves nothing; broken sequences are
    // not cut apart either.
    EXPECT_EQ(utf8_prefix_bytes(text, 2), "");
}

TEST(Utf8, StripsC0AndC1ControlCharacters) {
    // The lengths are given because the second piece starts with a NUL, which would end a plain
    // literal at once.
    const std::string text = std::string("a\tb\nc\rd\x7F", 8) + std::string("\0e", 2) +
                             "\xC2\x85"   // U+0085 NEXT LINE
                             "\xC2\x9F"   // U+009F, last C1 control
                             "\xC2\xA0"   // U+00A0, no control
                             "\x1F" "f\xE2\x80\xA8";  // U+2028 is no control character
    EXPECT_EQ(strip_control_chars(text), "abcde\xC2\xA0" "f\xE2\x80\xA8");
    // Stripping also repairs: the stray byte is replaced, not removed.
    EXPECT_EQ(strip_control_chars("\xC3\xA4\xFF"), "\xC3\xA4" FFFD);
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // \xF1\x80\x80 is the valid start of a longer sequence and gives one mark. \xED\xA0\x80 gives
    // three, since \xA0 may not follow \xED and each byte then stands alone.
    const Case cases[] = {
        // The example of the Unicode standard (table 3-8).
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
        {"\xC0\xAF", FFFD FFFD},
        {"\xE0\x80\xAF", FFFD FFFD FFFD},
        {"\xED\xA0\x80", FFFD FFFD FFFD},
        {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
        {"\xF0\x9F\x98", FFFD},
        {"\xF0\x9F\x98" "a", FFFD "a"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xFE\xFF", FFFD FFFD},
        {"ok \xC3\xA4", "ok \xC3\xA4"},
    };
    for (const auto& c : cases) {
        const std::string got = utf8_lossy(c.in);
        EXPECT_EQ(got, c.out) << testing::PrintToString(c.in);
        EXPECT_TRUE(utf8_valid(got));
    }
    // Raw bytes go through the span overload, and the lone lead byte at the end is repaired like
    // any other cut sequence.
    const std::uint8_t raw[] = {0x61, 0xC3};
    EXPECT_EQ(utf8_lossy(std::span<const std::uint8_t>(raw)), "a" FFFD);
}

TEST(Utf8, AppendAndDecodeAgree) {
    for (char32_t c : {U'\0', U'a', U'\u00E4', U'\u20AC', U'\uFFFF', U'\U0001F600', U'\U0010FFFF'}) {
        std::string s;
        utf8_append(s, c);
        const Utf8Step st = utf8_decode_step(s, 0);
        EXPECT_TRUE(st.valid);
        EXPECT_EQ(st.scalar, c);
        EXPECT_EQ(st.length, s.size());
    }
    std::string s;
    // A surrogate and a value above U+10FFFF cannot be encoded, so each is appended as U+FFFD and
    // the string stays valid.
    utf8_append(s, 0xD800);
    utf8_append(s, 0x110000);
    EXPECT_EQ(s, FFFD FFFD);
}

TEST(Utf8, LowerCasing) {
    // The ASCII variant leaves the bytes of the capital umlaut alone; utf8_lowercase below changes
    // them.
    EXPECT_EQ(ascii_lowercase("\xC3\x84" "BC xyZ 09"), "\xC3\x84" "bc xyz 09");

    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"", ""},
        {"\xC3\x84\xC3\x96\xC3\x9C STRASSE", "\xC3\xA4\xC3\xB6\xC3\xBC strasse"},
        {"\xE1\xBA\x9E", "\xC3\x9F"},                                       // capital sharp s
        {"\xC4\xB0", "i\xCC\x87"},                                          // I with dot: two scalars
        {"I", "i"},                                                         // root locale, not Turkish
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
        {"A\xFF" "B", "a" FFFD "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lowercase(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace dovar
