// Short user names, file names from titles, language codes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovar/text/display_name.hpp"

namespace dovar::text {
namespace {

// White space, slashes, backslashes and control characters count as separators, and a run of them
// becomes one space. The cut to 60 characters comes after that, and the end is trimmed once more:
// 59 letters, a space and "b" make 61 characters, the cut leaves 60 with the space last, and 59
// remain.
TEST(folders_text_names, CleanDisplayName) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string seventy(70, 'x');
    for (const auto& c : std::vector<Case>{
             {"Kunden/Projekte", "Kunden Projekte"},
             {"  a\t\tb\\c\n", "a b c"},
             {"Ein\u200BWort <b>", "Ein\u200BWort <b>"},  // zero-width and angle brackets stay
             {"a\u00A0\u2003b", "a b"},                    // Unicode white space collapses
             {std::string("x\x01y\x7f", 4) + "z", "x y z"},
             {seventy, std::string(60, 'x')},
             {std::string(59, 'a') + " b", std::string(59, 'a')},  // the cut leaves a space, trimmed
             {std::string(30, 'a') + std::string(40, 'b'), std::string(30, 'a') + std::string(30, 'b')},
         }) {
        auto r = clean_display_name(c.in);
        ASSERT_TRUE(r.has_value()) << c.in;
        EXPECT_EQ(*r, c.out) << c.in;
    }
    // Texts made up of separators alone have nothing left after trimming. They give an error, not
    // an empty name.
    for (const std::string empty : {"", " / // \\ ", "\t\n\r"}) {
        EXPECT_EQ(clean_display_name(empty).error(), app_error_with_detail(ErrorCode::E_APP_03, "name_empty"));
    }
}

TEST(folders_text_names, TakeCharsCutsAtScalarBoundaries) {
    // The text has 8 characters in 13 bytes; a limit of 7 keeps the four-byte emoji whole and
    // drops just the exclamation mark.
    EXPECT_EQ(take_chars("Grüße 😀!", 7), "Grüße 😀");
    EXPECT_EQ(take_chars("Grüße", 0), "");
    EXPECT_EQ(take_chars("äb", 10), "äb");
    EXPECT_EQ(take_chars("😀😀", 1), "😀");
}

TEST(folders_text_names, SanitizeFileName) {
    EXPECT_EQ(sanitize_file_name("..Q3: Plan/Ist"), "Q3 Plan Ist");
    EXPECT_EQ(sanitize_file_name("a?b:c\"d|e/f"), "a b c d e f");
    // Markup goes first: emphasis marks and tags leave no space.
    EXPECT_EQ(sanitize_file_name("**Plan** <b>Ist</b>"), "Plan Ist");
    EXPECT_EQ(sanitize_file_name("...   "), "Dovar Ziror");
    EXPECT_EQ(sanitize_file_name(""), "Dovar Ziror");
    // Dots and spaces in front go in turn until something else comes. Stripping the dots once
    // would leave ".x".
    EXPECT_EQ(sanitize_file_name(". .x"), "x");  // never a hidden file
    std::string long_name;
    for (int i = 0; i < 100; ++i) long_name += "ä";
    // The limit counts characters, so 160 of the 200 bytes stay.
    EXPECT_EQ(sanitize_file_name(long_name), take_chars(long_name, 80));
}

// The part before "-" or "_" decides, in either case, and it must be a known two-letter code:
// "deu" is not read as "de".
TEST(folders_text_names, LanguageFromCode) {
    EXPECT_EQ(language_from_code("de_AT"), RecordingLanguage::De);
    EXPECT_EQ(language_from_code("DE-ch"), RecordingLanguage::De);
    EXPECT_EQ(language_from_code("tr"), RecordingLanguage::Tr);
    EXPECT_EQ(language_from_code("pt-BR"), RecordingLanguage::Pt);
    EXPECT_EQ(language_from_code("deu"), RecordingLanguage::Other);
    EXPECT_EQ(language_from_code(""), RecordingLanguage::Other);
    EXPECT_EQ(language_from_code("-de"), RecordingLanguage::Other);
    EXPECT_EQ(language_from_code("zh_CN"), RecordingLanguage::Other);
}

}  // namespace
}  // namespace dovar::text
