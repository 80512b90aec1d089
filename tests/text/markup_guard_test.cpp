// The line markup reader and the cleaning of model replies.

#include "dovar/text/markup_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovar::text {
namespace {

// The three flags stand for bold, italic and underline, in that order. Italic and mixed runs have
// no helper, so the cases below spell them out, as {"wichtig", true, true, false} for bold and
// italic together.
MarkupRun plain(std::string text) { return {std::move(text), false, false, false}; }
MarkupRun bold(std::string text) { return {std::move(text), true, false, false}; }
MarkupRun underlined(std::string text) { return {std::move(text), false, false, true}; }

// A number counts as a list mark when it has at most three digits and a dot with a space follows:
// "007. Punkt" gives 7, while "1234. Test" and "1.5 kg" stay paragraphs. The rule looks at form
// alone, so the date "3. Oktober" becomes item 3 and its number leaves the text.
TEST(ParseInlineMarkup, KindsNumbersAndRuns) {
    using K = MarkupKind;
    struct Case {
        std::string line;
        MarkupBlock block;
    };
    // Marks that do not pair up still count. An unclosed "**" makes the rest of the line bold, and
    // the lone "*" at the end of the "Über" line disappears without leaving an empty run.
    const std::vector<Case> cases = {
        {"- **Frist:** 30. Juni", {K::Bullet, 0, {bold("Frist:"), plain(" 30. Juni")}}},
        {"3. Oktober ist Feiertag", {K::Numbered, 3, {plain("Oktober ist Feiertag")}}},
        {"  007. Punkt  ", {K::Numbered, 7, {plain("Punkt")}}},
        {"1234. Test", {K::Paragraph, 0, {plain("1234. Test")}}},
        {"1.5 kg", {K::Paragraph, 0, {plain("1.5 kg")}}},
        {"-5 Grad", {K::Paragraph, 0, {plain("-5 Grad")}}},
        {"1a. Punkt", {K::Paragraph, 0, {plain("1a. Punkt")}}},
        {"-", {K::Paragraph, 0, {plain("-")}}},
        {"- ", {K::Paragraph, 0, {plain("-")}}},  // trimmed before the bullet test
        {"***wichtig***", {K::Paragraph, 0, {{"wichtig", true, true, false}}}},
        {"a <u>b</u> c", {K::Paragraph, 0, {plain("a "), underlined("b"), plain(" c")}}},
        {"a <U>b</U>", {K::Paragraph, 0, {plain("a <U>b</U>")}}},
        {"**offen bis zum Ende", {K::Paragraph, 0, {bold("offen bis zum Ende")}}},
        {"- <u>**Über**</u>*", {K::Bullet, 0, {{"Über", true, false, true}}}},
        {"2. *kursiv* und **fett**", {K::Numbered, 2, {{"kursiv", false, true, false}, plain(" und "), bold("fett")}}},
        {"", {K::Blank, 0, {}}},
        {" \t\u00A0 ", {K::Blank, 0, {}}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_inline_markup(c.line), c.block) << c.line;
}

// A link target may hold balanced brackets: "x_(1)" must not end the link at its inner ")". A
// scheme goes together with its colon and nothing else, so "und vbscript: x" keeps the spaces on
// both sides and ends up with two.
TEST(StripUnsafeMarkup, LinksTagsAndScriptPrefixes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"Siehe [hier](https://a.de/x_(1)) und ![Logo](bild.png).", "Siehe hier und Logo."},
        {"[nur Klammern] bleiben", "[nur Klammern] bleiben"},
        {"<b>fett</b> und <u>unter</u>", "fett und <u>unter</u>"},
        {"<U>groß</U> bleibt", "<U>groß</U> bleibt"},
        {"<u class=a>x</u>", "x</u>"},
        {"<script>alert(1)</script>", "alert(1)"},
        {"JavaScript :alert(1)", "alert(1)"},
        {"data:text und vbscript: x", "text und  x"},
        {"metadata: bleibt", "metadata: bleibt"},  // only where the word starts
    };
    for (const Case& c : cases) EXPECT_EQ(strip_unsafe_markup(c.in), c.out) << c.in;
}

TEST(SanitizeModelOutput, CleansReplies) {
    struct Case {
        std::string source;
        std::string reply;
        std::string out;
    };
    // A phone number, mail address or web address in the reply stays only when the source has it
    // too: the same reply loses "030 1234567" in one row and keeps it in the next. The space left
    // by a removed piece is closed up or trimmed. Runs of spaces shrink to one, but tabs stay as
    // they are.
    const std::vector<Case> cases = {
        {"", "  Hallo  Welt  \r\n\r\nZweite   Zeile ", "Hallo Welt\n\nZweite Zeile"},
        {"", "Mehr [hier](ziel).", "Mehr hier."},
        {"", "<b>fett</b>", "fett"},
        {"", "<u>x</u>", "<u>x</u>"},
        {"", "<u class=a>x</u>", "x</u>"},
        {"", "a\t\tb", "a\t\tb"},
        {"Bitte zurückrufen.", "Bitte unter 030 1234567 zurückrufen.", "Bitte unter zurückrufen."},
        {"Ruf 030 1234567 an.", "Bitte unter 030 1234567 zurückrufen.", "Bitte unter 030 1234567 zurückrufen."},
        {"Text", "Mail an info@erfunden.de\nund www.erfunden.de/x", "Mail an\nund"},
        {"", "Wo\u200Brt\r", "Wort"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_model_output(c.source, c.reply), c.out) << c.reply;
}

// Links, then tags, then schemes: a step never revisits what an earlier one
// left, and only the bare one-letter underline tag survives.
TEST(markup_guard, StepsRunInOrderAndOnlyBareUnderlineTagsStay) {
    struct Case {
        std::string in;
        std::string out;
    };
    // In the first row the tag step joins "java" and "script:", and the scheme step, which runs
    // later, removes the word. With schemes before tags the joined word would be left in the
    // output. In the last row "<u >" goes because of its space, while its closing tag is a bare
    // one and stays.
    const std::vector<Case> cases = {
        {"java<b></b>script:alert(1)", "alert(1)"},  // a scheme that the tags hid
        {"[x]<i></i>(y)", "[x](y)"},                 // a link only once the tags are gone
        {"[klick](javascript:alert(1))", "klick"},
        {"<a href=\"javascript:x\">Text</a>", "Text"},
        {"<ul><li>x</li></ul>", "x"},
        {"<u>a</u> <u >b</u>", "<u>a</u> b</u>"},
    };
    for (const Case& c : cases) EXPECT_EQ(strip_unsafe_markup(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace dovar::text
