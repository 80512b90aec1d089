// Every cleanup function on empty text, white space only and broken UTF-8:
// no crash, nothing read past the end, and empty in gives empty out.

#include <gtest/gtest.h>

#include <string>

#include "dovar/text/cleanup.hpp"
#include "dovar/text/fillers.hpp"
#include "dovar/text/language_guess.hpp"
#include "dovar/text/plain_text.hpp"
#include "dovar/text/spoken_commands.hpp"

namespace dovar::text {
namespace {

using L = RecordingLanguage;

// Several inputs put broken bytes next to words that set a step going, such as "erstens" and
// "zweitens" for enumerations or "nein" for self-corrections, so that the steps get past their
// first search. The last one gives its length because a plain C string would end at the zero byte.
const std::string kInputs[] = {
    "",
    " \n\t \u00a0\u2028",
    "\xff",
    "\xc3",                  // a lead byte at the very end
    "\xe2\x80",              // a sequence cut short
    "\xed\xa0\x80",          // a surrogate
    "\xf4\x90\x80\x80",      // above U+10FFFF
    "Komma\xff Punkt \xc3",
    "erstens \xff, zweitens \xfe",
    "am \xff, nein, am \xfe",
    "\"\xff\" „\xc3“",
    "ähm\xc3 ähm\xc3",
    std::string("a\0b Komma", 9),
};

// The results are thrown away, as returning at all is what counts. Each step gets the original
// text and not the output of the step before, so no earlier step can remove the broken bytes
// first.
TEST(IllFormedInput, EveryStepCopes) {
    for (const std::string& text : kInputs) {
        // Prints the bytes in escaped form, so a failure names its input even when that is not
        // valid text.
        SCOPED_TRACE(testing::PrintToString(text));
        (void)clean_dictated_text(text, text);
        (void)guess_text_language(text, text);
        (void)count_words(text);
        (void)tidy_and_capitalize(text);
        (void)segment_display_text(text, L::De);
        (void)split_command_token(text);
        (void)capitalize_first_letter(text);
        (void)parse_rule_file(text);
        (void)parse_filler_file(text);
        (void)strip_markdown_markup(text);
        (void)markdown_to_plain_text(text);
        (void)clean_title(text);
        // Runs over the numeric values of the enumeration. Other has to stay the last one, or
        // languages behind it would not be tested.
        for (int l = 0; l <= static_cast<int>(L::Other); ++l) {
            const auto language = static_cast<L>(l);
            Corrections c;
            (void)remove_filler_words(text, language, c);
            (void)remove_repeated_words(text, c);
            (void)resolve_self_corrections(text, language, c);
            (void)apply_spoken_commands(text, language, c);
            (void)format_enumerations(text, language, c);
        }
    }
}

TEST(IllFormedInput, EmptyAndBlankTextsStayEmpty) {
    for (const std::string text : {"", " ", " \n\t\u3000 "}) {
        SCOPED_TRACE(testing::PrintToString(text));
        const CleanupResult r = clean_dictated_text(text, "");
        EXPECT_EQ(r.text, "");
        // With neither a hint nor a word to count, the guess falls back to German.
        EXPECT_EQ(r.language, L::De);
        EXPECT_EQ(r.corrections, Corrections{});
        EXPECT_EQ(count_words(text), 0u);
        EXPECT_EQ(tidy_and_capitalize(text), "");
        EXPECT_EQ(strip_markdown_markup(text), "");
        EXPECT_EQ(markdown_to_plain_text(text), "");
        EXPECT_EQ(clean_title(text), "");
        Corrections c;
        EXPECT_EQ(apply_spoken_commands(text, L::De, c), "");
        EXPECT_EQ(remove_repeated_words(text, c), "");
        // Both calls above share this object, so neither of them may count a correction on blank
        // text.
        EXPECT_EQ(c, Corrections{});
    }
}

}  // namespace
}  // namespace dovar::text
