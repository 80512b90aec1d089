// Cleaning of texts the user types: instructions, single-line values.

#include "dovar/text/user_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovar::text {
namespace {

struct Case {
    std::string in;
    std::string out;
};

TEST(UserText, MultilineText) {
    const std::vector<Case> cases = {
        // CR LF and lone CR end lines; blank-line runs keep one, none at the start.
        {"\r\n\r\nEins\r\n\r\n\r\nZwei\rDrei\r\n", "Eins\n\nZwei\nDrei"},
        {"\n\n  \n\nA\n \t \nB", "A\n\nB"},
        {"Wort\tWort   Wort", "Wort Wort Wort"},
        {"  eingerückt  \n  auch  ", "eingerückt\nauch"},
        // Other white space stays: no-break space, line separator.
        {"a\u00A0 b\u2028c", "a\u00A0 b\u2028c"},
        // Tags lose their brackets, zero-width and direction marks disappear.
        {"Das ist <b>fett</b> und `code`", "Das ist bfett/b und code"},
        {"Zero\u200Bwidth \u202Eright\u2066iso\u2069 \uFEFFbom", "Zerowidth rightiso bom"},
        {"Steuer\x01zeichen\x7f und \u0085weg", "Steuerzeichen und weg"},
        // Removed characters between spaces leave one space.
        {"a < > b", "a b"},
        // The trim of the whole text also takes other white space.
        {"\u3000Text\u00A0", "Text"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_multiline_text(c.in), c.out) << c.in;
}

TEST(UserText, MultilineCutComesAfterTheTrim) {
    const std::string body(2500, 'x');
    EXPECT_EQ(sanitize_multiline_text("   \n\n" + body), std::string(2000, 'x'));
    // Counted in characters: 2000 umlauts are 4000 bytes.
    std::string umlauts;
    for (int i = 0; i < 2100; ++i) umlauts += "ä";
    const std::string cut = sanitize_multiline_text(umlauts);
    EXPECT_EQ(cut.size(), 4000u);
    EXPECT_EQ(count_chars(cut), 2000u);
    // The cut may end the text with a line break.
    const std::string at_break = std::string(1999, 'y') + "\nz";
    EXPECT_EQ(sanitize_multiline_text(at_break), std::string(1999, 'y') + "\n");
}

TEST(UserText, SingleLineText) {
    const std::vector<Case> cases = {
        {"Begriff mit\nUmbruch", "Begriff mit Umbruch"},
        {"a\tb\r\nc", "a b c"},
        {"[x] {y} \\z\\ \"q\" |p| `r`", "x y z q p r"},
        {"<Name>", "Name"},
        {"Zero\u200Bwidth\uFEFF", "Zero width"},
        {"  viel   Raum\u00A0\u2003hier  ", "viel Raum hier"},
        {"Größe 😀", "Größe 😀"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_single_line_text(c.in, 100), c.out) << c.in;

    // The cut first, then the trim: a space left at the end goes.
    const std::string fifty = std::string(39, 'n') + " " + std::string(10, 'm');
    EXPECT_EQ(sanitize_single_line_text(fifty, 40), std::string(39, 'n'));
    EXPECT_EQ(sanitize_single_line_text(std::string(50, 'k'), 40), std::string(40, 'k'));
    EXPECT_EQ(sanitize_single_line_text("äöü", 2), "äö");
    EXPECT_EQ(sanitize_single_line_text("anything", 0), "");
}

// Ill-formed bytes, empty text and text of white space only through all
// four cleaners.
TEST(UserText, IllFormedEmptyAndBlank) {
    const std::string fffd = "\uFFFD";
    EXPECT_EQ(sanitize_multiline_text("a\xff\n\xc3"), "a" + fffd + "\n" + fffd);
    EXPECT_EQ(sanitize_single_line_text("\xe2\x82 x\xf0", 10), fffd + " x" + fffd);
    EXPECT_EQ(*clean_display_name("Ordner\xff"), "Ordner" + fffd);
    EXPECT_EQ(take_chars("\xff" "abc", 2), fffd + "a");
    for (const std::string blank : {"", " ", "\r\n\t \u00A0\u2028\u3000"}) {
        EXPECT_EQ(sanitize_multiline_text(blank), "") << testing::PrintToString(blank);
        EXPECT_EQ(sanitize_single_line_text(blank, 40), "") << testing::PrintToString(blank);
        EXPECT_EQ(clean_display_name(blank).error(), app_error_with_detail(ErrorCode::E_APP_03, "name_empty"));
        EXPECT_EQ(take_chars(blank, 0), "");
    }
}

}  // namespace
}  // namespace dovar::text
