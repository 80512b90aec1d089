// The Unicode layer: classes, case mapping, normalisation, counting.

#include "dovar/text/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovar::text {
namespace {

TEST(Unicode, CharacterClasses) {
    struct Case {
        char32_t c;
        bool space, alpha, alnum, upper, lower;
    };
    const Case cases[] = {
        {U'a', false, true, true, false, true},
        {U'Ä', false, true, true, true, false},
        {U'ß', false, true, true, false, true},
        {U'ẞ', false, true, true, true, false},
        {U'ı', false, true, true, false, true},   // dotless i
        {U'東', false, true, true, false, false},  // no case
        {U'7', false, false, true, false, false},
        {U'٣', false, false, true, false, false},  // Arabic-Indic three (Nd)
        {U'Ⅻ', false, true, true, true, false},    // Roman twelve (Nl, also Alphabetic)
        {U'²', false, false, true, false, false},  // superscript two (No)
        {U'\u0308', false, false, false, false, false},  // combining diaeresis
        {U'_', false, false, false, false, false},
        {U' ', true, false, false, false, false},
        {U'\t', true, false, false, false, false},
        {U'\u00A0', true, false, false, false, false},  // no-break space
        {U'\u2028', true, false, false, false, false},  // line separator
        {U'\u3000', true, false, false, false, false},  // ideographic space
        {U'\u200B', false, false, false, false, false}, // zero-width space is no white space
        {U'\uFEFF', false, false, false, false, false},
        {U'\uFFFD', false, false, false, false, false},
        {char32_t{0x110000}, false, false, false, false, false},  // beyond Unicode
    };
    for (const Case& c : cases) {
        const auto code = static_cast<unsigned>(c.c);
        EXPECT_EQ(is_white_space(c.c), c.space) << std::hex << code;
        EXPECT_EQ(is_alphabetic(c.c), c.alpha) << std::hex << code;
        EXPECT_EQ(is_letter_or_digit(c.c), c.alnum) << std::hex << code;
        EXPECT_EQ(is_uppercase(c.c), c.upper) << std::hex << code;
        EXPECT_EQ(is_lowercase(c.c), c.lower) << std::hex << code;
    }
}

TEST(Unicode, FullCaseMappingWithRootRules) {
    struct Case {
        std::string in, lower, upper;
    };
    const std::vector<Case> cases = {
        {"Straße", "straße", "STRASSE"},
        {"ß", "ß", "SS"},
        {"ﬁx", "ﬁx", "FIX"},                   // the ligature upper-cases to two letters
        {"Istanbul", "istanbul", "ISTANBUL"},  // never the Turkish dotless i
        {"ılık", "ılık", "ILIK"},
        {"İ", "i\u0307", "İ"},
        {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},              // final sigma by context
        {"Ünïcödé 123", "ünïcödé 123", "ÜNÏCÖDÉ 123"},
        {"plain ascii", "plain ascii", "PLAIN ASCII"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_lowercase(c.in), c.lower) << c.in;
        EXPECT_EQ(to_uppercase(c.in), c.upper) << c.in;
    }
    std::string one;
    append_uppercase(one, U'ß');
    append_uppercase(one, U'é');
    append_uppercase(one, U'x');
    EXPECT_EQ(one, "SSÉX");
}

TEST(Unicode, Normalisation) {
    struct Case {
        std::string in, nfc, nfkc;
    };
    const std::vector<Case> cases = {
        {"Mu\u0308ller", "Müller", "Müller"},  // decomposed umlaut composed
        {"ﬁ", "ﬁ", "fi"},                       // compatibility only under NFKC
        {"x²", "x²", "x2"},
        {"Ａ１", "Ａ１", "A1"},                  // full-width forms
        {"e\u0301\u0323", "\u1eb9\u0301", "\u1eb9\u0301"},  // marks reordered canonically
        {"plain", "plain", "plain"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_nfc(c.in), c.nfc) << c.in;
        EXPECT_EQ(normalize_nfkc(c.in), c.nfkc) << c.in;
    }
}

TEST(Unicode, CountsAndCutsCharacters) {
    const std::string family = "👨\u200D👩\u200D👧";  // five scalars
    EXPECT_EQ(count_chars(family), 5u);
    EXPECT_EQ(take_chars(family, 1), "👨");
    EXPECT_EQ(take_chars("Grüße 😀!", 7), "Grüße 😀");
    EXPECT_EQ(take_chars("Mu\u0308ller", 2), "Mu");  // the mark is a character of its own
    EXPECT_EQ(take_chars("äöü", 0), "");
    EXPECT_EQ(take_chars("äöü", 99), "äöü");
    EXPECT_EQ(count_chars("äöü"), 3u);
}

TEST(Unicode, SplitsWordsAtWhiteSpaceOnly) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_words("  ein\u00A0Wort\u2028zwei\t\n drei  "), (V{"ein", "Wort", "zwei", "drei"}));
    EXPECT_EQ(split_words("Zero\u200Bwidth stays"), (V{"Zero\u200Bwidth", "stays"}));
    EXPECT_EQ(split_words("a-b, c."), (V{"a-b,", "c."}));
    EXPECT_EQ(trim_white_space("\u3000 x y \u00A0"), "x y");
    EXPECT_EQ(trim_to_letters_and_digits("«(Wort)!»"), "Wort");
}

// Ill-formed bytes read as U+FFFD, one per broken part, and the results are
// valid UTF-8; nothing reads past the end of a truncated sequence.
TEST(Unicode, IllFormedInput) {
    const std::string fffd = "\uFFFD";
    EXPECT_EQ(to_lowercase("\xff" "ABC"), fffd + "abc");
    EXPECT_EQ(to_uppercase("a\xc3"), "A" + fffd);
    EXPECT_EQ(to_uppercase("\xe2\x82" "ß"), fffd + "SS");
    EXPECT_EQ(normalize_nfc("u\xcc"), "u" + fffd);
    EXPECT_EQ(normalize_nfkc("ﬁ\xf0\x9f"), "fi" + fffd);
    EXPECT_EQ(count_chars("a\xf0\x9f\x98"), 2u);  // a truncated emoji is one broken part
    EXPECT_EQ(take_chars("\xff\xfe" "ab", 3), fffd + fffd + "a");
    EXPECT_EQ(split_words("\xff \xfe\x80"), (std::vector<std::string_view>{"\xff", "\xfe\x80"}));
    EXPECT_EQ(last_char("ab\xc3"), U'\uFFFD');
    EXPECT_EQ(trim_to_letters_and_digits("\xff" "ab" "\xff"), "ab");
}

TEST(Unicode, EmptyAndWhiteSpaceOnly) {
    for (const std::string text : {"", " ", " \t\n\u00A0\u2028\u3000 "}) {
        EXPECT_EQ(to_lowercase(text), text);
        EXPECT_EQ(to_uppercase(text), text);
        EXPECT_EQ(normalize_nfc(text), text);
        EXPECT_EQ(normalize_nfkc(text).empty(), text.empty());
        EXPECT_EQ(take_chars(text, 0), "");
        EXPECT_EQ(take_chars(text, 100), text);
        EXPECT_TRUE(split_words(text).empty());
        EXPECT_TRUE(trim_white_space(text).empty());
        EXPECT_TRUE(trim_to_letters_and_digits(text).empty());
    }
}

}  // namespace
}  // namespace dovar::text
