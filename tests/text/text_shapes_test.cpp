// Line-break cleaning, cutting a JSON object out of a reply, and per-line
// space collapsing.

#include "dovar/text/text_shapes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dovar::text {
namespace {

TEST(NormalizeLineBreaks, LineBreaksInvisiblesAndComposition) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"a\r\nb\rc\nd", "a\nb\nc\nd"},
        {"\r\r\n\n", "\n\n\n"},                       // a lone CR before CR LF is a break of its own
        {"Wo\u200Brt\uFEFF", "Wort"},                  // zero-width space, byte-order mark
        {"a\tb\u2028c\u2029", "a\tb\u2028c\u2029"},    // tab and the Unicode separators stay
        {std::string("x\0y\x7F\x1B", 5), "xy"},        // C0 controls and DEL
        {"a\u0085b\u009Fc", "abc"},                    // C1 controls, NEL included
        {"\u202Eevil\u202C \u2066x\u2069 \u180E\u2060\u2064", "evil x "},
        {"e\u0301", "\u00E9"},                         // a letter and its combining accent compose
        {"ok\xFF", "ok\uFFFD"},                         // a broken byte becomes U+FFFD
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_line_breaks(c.in), c.out) << c.in;
}

TEST(ExtractJsonObject, FirstBalancedObject) {
    struct Case {
        std::string reply;
        std::optional<std::string> object;
    };
    const std::vector<Case> cases = {
        {R"(Hier ist das Ergebnis: {"title": "a {b} c", "n": {"x": 1}} Viel Erfolg! {"later": 1})",
         R"({"title": "a {b} c", "n": {"x": 1}})"},
        {R"({"a": "quote \" and }"} tail)", R"({"a": "quote \" and }"})"},
        {R"({"a": "backslash \\"} tail})", R"({"a": "backslash \\"})"},  // the escape ends before the quote
        {R"(kein Objekt [1, 2])", std::nullopt},
        {R"({"a": {"b": 1})", std::nullopt},                            // cut off by the token budget
        {R"(Anfang {"a": "offen} {"b": 2})", std::nullopt},              // the first object never closes; no later "{" tried
        {R"({"ü": "ö"})", R"({"ü": "ö"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_json_object(c.reply), c.object) << c.reply;
}

TEST(CollapseLineSpaces, SpacesOnlyLineByLine) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"  Hallo   Welt  ", "Hallo Welt"},
        {"a \n\n   \n  b  \n", "a\n\n\nb\n"},  // empty lines and a final LF stay
        {"a\t\tb \t c", "a\t\tb \t c"},         // tabs are no spaces
        {"\u00A0x\u00A0", "\u00A0x\u00A0"},     // nor is a no-break space
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(collapse_line_spaces(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace dovar::text
