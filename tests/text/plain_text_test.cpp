/*
 * Checks the functions that turn marked-up text into simpler text: one keeps bold and underline,
 * one leaves a single line of words, one makes a short title, and one replaces substrings. The
 * tests are tables of input and exact output, and a failed row prints its input and lets the later
 * rows run.
 */
#include "dovar/text/plain_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dovar::text {
namespace {

struct Case {
    std::string text;
    std::string expected;
};

TEST(StripMarkdownMarkup, RemovesSyntaxKeepsBoldAndUnderline) {
    // A heading may be indented by up to three spaces and have up to six "#", with a space after
    // them. Underline tags stay only in pairs: once the tag with a class is gone, its "</u>" has
    // no partner and goes as well. Pairs that stay are written in lower case.
    const Case cases[] = {
        {"## Titel", "Titel"},
        {"   #### Tief", "Tief"},
        {"a\n    # vier Leerzeichen", "a\n    # vier Leerzeichen"},  // indented too far for a heading
        {"#hashtag", "#hashtag"},
        {"####### sieben", "####### sieben"},
        {"[Bericht](bericht.pdf)", "Bericht"},
        {"Siehe [hier]() und [da](x y)", "Siehe hier und da"},
        {"<b>fett</b> und <U>unter</U>", "fett und <u>unter</u>"},
        {"<u>offen", "offen"},                            // unbalanced underline removed
        {"<u class=\"x\">a</u>", "a"},                     // only the bare tag stays
        {"<script>alert(1)</script>", "alert(1)"},
        {"1 < 2 und 3 > 2", "1 < 2 und 3 > 2"},
        {"eins\n\n\n\nzwei", "eins\n\nzwei"},              // blank-line runs collapse to one
        {"eins\n \t\n\nzwei", "eins\n\nzwei"},
        {"• Punkt", "- Punkt"},
        {"* Punkt\n  + Unterpunkt", "- Punkt\n- Unterpunkt"},
        {"*kursiv*", "*kursiv*"},
        {"`code` und ~~weg~~", "code und weg"},
        {"__fett__", "**fett**"},
        {"a\u200bb\u0007c\tdef\ufeff \u202eg\u2066h\u0085i", "abc\tdef ghi"},
        {"Zeile  \r\nZwei\r\n", "Zeile\nZwei"},
        {"\n\n  Text  \n\n", "Text"},
        {"## [Link](x) mit <i>Tag</i>", "Link mit Tag"},
        {"bad \xff byte", "bad \uFFFD byte"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(strip_markdown_markup(c.text), c.expected) << c.text;
}

TEST(MarkdownToPlainText, OneLineOfWords) {
    // Bullet marks are removed repeatedly, so "- - doppelt" leaves no dash behind. Unlike the
    // function above, this one also drops the stars of bold and italic text.
    const Case cases[] = {
        {"- Milch\n- Brot", "Milch Brot"},
        {"**fett** und <u>unter</u>", "fett und unter"},
        {"# Titel\n\n* a\n* b", "Titel a b"},
        {"- - doppelt", "doppelt"},
        {"*kursiv*  text\t!", "kursiv text !"},
        {"[Bericht](b.pdf): __wichtig__", "Bericht: wichtig"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(markdown_to_plain_text(c.text), c.expected) << c.text;
}

TEST(CleanTitle, NormalisesGeneratedTitles) {
    const std::string a20(20, 'a');
    const std::string b23(23, 'b');  // "a20 b23" is 44 characters
    std::string umlauts;
    for (int i = 0; i < 30; ++i) umlauts += "ä";  // 30 characters, 60 bytes
    // Quotes, prefixes and end marks can hide one another: in the first row the closing quote has
    // to go before the "!" is at the end. A title of exactly 60 characters stays whole
    // (20+1+23+1+15). With 16 letters in the third word it is too long and falls back to the 44
    // characters before that word. When the first word alone has 60 and more follows, nothing is
    // left.
    const Case cases[] = {
        {"\"Titel: Projekt Alpha – Übersicht!\"", "Projekt Alpha – Übersicht"},
        {"**Title:** Meeting notes.", "Meeting notes"},
        {"Titel: Title: Doppelt", "Doppelt"},
        {"title: klein", "title: klein"},  // the prefixes are case-sensitive
        {"„Besprechung“", "Besprechung"},
        {"«Plan» ", "Plan"},
        {"':- Zusammenfassung", "Zusammenfassung"},
        {"Fertig…", "Fertig"},
        {"Ende?!", "Ende"},
        {"Alpha -", "Alpha"},
        {"eins zwei drei vier fünf sechs sieben", "eins zwei drei vier fünf sechs"},
        // Cut before the word that would reach 60 characters.
        {"Quartalsbericht Vertriebsregion Süddeutschland Zusammenfassung Ergebnisse",
         "Quartalsbericht Vertriebsregion Süddeutschland"},
        {a20 + " " + b23 + " " + std::string(15, 'c'), a20 + " " + b23 + " " + std::string(15, 'c')},
        {a20 + " " + b23 + " " + std::string(16, 'c') + " d", a20 + " " + b23},
        {umlauts + " " + std::string(29, 'b'), umlauts + " " + std::string(29, 'b')},  // characters, not bytes
        {std::string(60, 'x') + " kurz", ""},
        {std::string(59, 'x'), std::string(59, 'x')},
        {"## Bericht\n\n- Punkt eins\n- Punkt zwei", "Bericht Punkt eins Punkt zwei"},
        {"\"\"", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_title(c.text), c.expected) << c.text;
}

TEST(ReplaceAllStr, LeftToRightWithoutOverlaps) {
    struct Row {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    };
    // The search goes on behind a match: in "aaa" the first two letters become "b" and the single
    // "a" left over no longer matches. The last row works on raw bytes, so text that is not valid
    // UTF-8 passes through unrepaired.
    const Row rows[] = {
        {"aaa", "aa", "b", "ba"},
        {"Straße Maß", "ß", "ss", "Strasse Mass"},
        {"abc", "", "x", "abc"},  // nothing to find
        {"abc", "c", "", "ab"},
        {"", "a", "b", ""},
        {"\xff\xc3", "\xc3", "?", "\xff?"},
    };
    for (const Row& r : rows) EXPECT_EQ(replace_all_str(r.text, r.from, r.to), r.expected) << r.text;
}

}  // namespace
}  // namespace dovar::text
