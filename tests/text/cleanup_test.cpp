#include "dovar/text/cleanup.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dovar/text/spoken_commands.hpp"

namespace dovar::text {
namespace {

using L = RecordingLanguage;

// The display text the library makes for a segment.
std::string display_text(std::string_view text, L language, Corrections& c) {
    return tidy_and_capitalize(remove_repeated_words(remove_filler_words(text, language, c), c));
}

TEST(SegmentDisplayChain, CleansFillersRepeatsAndCapitals) {
    struct Case {
        const char* text;
        L language;
        const char* expected;
        std::uint32_t fillers;
        std::uint32_t duplicates;
    };
    const Case cases[] = {
        // The filler goes with the comma behind it.
        {"Ähm, also ich ich meine das so.", L::De, "Also ich meine das so.", 1, 1},
        {"zwei zwei Kaffee", L::De, "Zwei zwei Kaffee.", 0, 0},
        {"Hallo, hallo", L::De, "Hallo, hallo.", 0, 0},
        {"Also, ähm, wir gehen", L::De, "Also wir gehen.", 1, 0},
        {"so, um, I think I think so", L::En, "So I think I think so.", 1, 0},
        {"the the house.", L::En, "The house.", 0, 1},
        {"alors, euh, on y va va", L::Fr, "Alors on y va.", 1, 1},
        {"ııı bugün bugün", L::Tr, "Bugün.", 1, 1},
        {"1 apfel", L::De, "1 apfel", 0, 0},
        {"", L::De, "", 0, 0},
    };
    for (const Case& c : cases) {
        Corrections counters;
        EXPECT_EQ(display_text(c.text, c.language, counters), c.expected) << c.text;
        EXPECT_EQ(counters.fillers, c.fillers) << c.text;
        EXPECT_EQ(counters.duplicates, c.duplicates) << c.text;
        EXPECT_EQ(counters.commands + counters.selfCorrections + counters.listItems + counters.learned, 0u);
    }
}

TEST(CountWords, CountsTokensWithALetterOrDigit) {
    struct Case {
        const char* text;
        std::size_t words;
    };
    const Case cases[] = {
        {"", 0},
        {"   \n\t ", 0},
        {"zwei Wörter -", 2},
        {"42,", 1},
        {"– … ... ?!", 0},
        {"Das ist's, oder?", 3},
        {"東京 に", 2},
        {"Ⅻ ² ٣", 3},                // letter, other and Arabic-Indic numbers
        {"a\u00a0b\u3000c", 3},       // no-break and ideographic spaces separate
        {"a\u200bb", 1},              // a zero-width space does not
        {"ab\xff cd", 2},
        {"\xff\xfe", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(count_words(c.text), c.words) << c.text;
}

TEST(RemoveFillerWords, MatchesAndCountsPerLanguage) {
    struct Case {
        const char* text;
        L language;
        const char* expected;
        std::uint32_t fillers;
    };
    const Case cases[] = {
        {"Ähm, also", L::De, "  also", 1},
        {"Also, ähm, wir", L::De, "Also  wir", 1},  // two spaces until the words are re-joined
        {"ähmmm… ja", L::De, "  ja", 1},
        {"öhm hmm ehm", L::De, "     ", 3},
        {"Ähmchen und Hmmel", L::De, "Ähmchen und Hmmel", 0},  // whole words only
        {"ÄHM", L::De, " ", 1},
        {"um, er, uhm", L::En, "     ", 3},
        {"her term summer", L::En, "her term summer", 0},
        {"uh", L::De, "uh", 0},  // the English fillers are not German ones
        {"euhhh", L::Fr, " ", 1},
        {"euro", L::Fr, "euro", 0},
        {"yyy i eeem", L::Pl, "  i  ", 2},
        {"ye", L::Pl, "ye", 0},
        {"ııı hıı ı", L::Tr, "    ı", 2},
        {"ehm, no sé", L::Es, "  no sé", 1},
        {"uhm, allora", L::It, "  allora", 1},
        {"uhh ja", L::Nl, "  ja", 1},
        {"hm, ahn, ok", L::Pt, "hm, ahn, ok", 0},
        {"ähm hmm", L::Other, "ähm hmm", 0},
    };
    for (const Case& c : cases) {
        Corrections counters;
        counters.fillers = 2;  // the count is added, not set
        EXPECT_EQ(remove_filler_words(c.text, c.language, counters), c.expected) << c.text;
        EXPECT_EQ(counters.fillers, c.fillers + 2) << c.text;
    }
}

TEST(RemoveRepeatedWords, DropsTheEarlierOfTwoEqualWords) {
    struct Case {
        const char* text;
        const char* expected;
        std::uint32_t duplicates;
    };
    const Case cases[] = {
        {"ich ich meine", "ich meine", 1},
        {"the the house.", "the house.", 1},
        {"Das das Haus", "das Haus", 1},      // the later word survives, with its case
        {"Haus haus.", "haus.", 1},
        {"so so so", "so", 2},
        {"wir (wir) gehen", "(wir) gehen", 1},
        {"ÄRGER ärger", "ärger", 1},
        {"zwei zwei Kaffee", "zwei zwei Kaffee", 0},  // numbers stay
        {"1 1", "1 1", 0},
        {"ten ten", "ten ten", 0},
        {"3,5 3,5", "3,5 3,5", 0},
        {"Zwölf zwölf", "Zwölf zwölf", 0},
        {"elf elf", "elf elf", 0},
        {"eleven eleven", "eleven", 1},
        {"Hallo, hallo", "Hallo, hallo", 0},  // the first ends with a comma
        {"Ende. Ende", "Ende. Ende", 0},
        {"so, so", "so, so", 0},
        {"- -", "- -", 0},
        {"a\n\n  b\tc", "a b c", 0},  // every white-space run becomes one space
        {"  ", "", 0},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        Corrections counters;
        EXPECT_EQ(remove_repeated_words(c.text, counters), c.expected) << c.text;
        EXPECT_EQ(counters.duplicates, c.duplicates) << c.text;
    }
}

TEST(NumberWordPattern, RecognisesLowerCasedNumberWords) {
    const Regex* number = number_word_pattern();
    ASSERT_NE(number, nullptr);
    for (const char* yes : {"0", "12", "3,5", "3.", "1.000", "eins", "fünf", "zwölf", "one", "ten", "٣"}) {
        EXPECT_TRUE(number->is_match(yes)) << yes;
    }
    for (const char* no : {"", "Zwei", "eleven", "zwanzig", "12a", "1.000.000", "zwei zwei", "3\n"}) {
        EXPECT_FALSE(number->is_match(no)) << no;
    }
}

TEST(TidyAndCapitalize, SpacingCapitalsAndClosingStop) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {" also ich meine das so.", "Also ich meine das so."},
        {"1 apfel", "1 apfel"},  // a digit prevents the capital, a leading digit the stop
        {"hallo welt", "Hallo welt."},
        {"hallo , welt !", "Hallo, welt!"},
        {"viel    zu\t\tviel", "Viel zu viel."},
        {"hallo,.", "Hallo."},
        {"ja, , nein", "Ja, nein."},
        {"ja,\n? nein", "Ja? Nein."},
        {", ; erst dann", "Erst dann."},
        {"satz eins. satz zwei! und drei? ja", "Satz eins. Satz zwei! Und drei? Ja."},
        {"wie bitte?", "Wie bitte?"},
        {"na ja…", "Na ja…"},
        {"ok 42", "Ok 42."},
        {"42", "42"},
        {"„hallo“ sagte er", "„Hallo“ sagte er."},
        {"(ja) gut. »nein« sagt sie", "(Ja) gut. »Nein« sagt sie."},
        {"ßa", "SSa."},
        {"ıstanbul", "Istanbul."},
        {"ελληνικά", "Ελληνικά."},
        {"東京に行く", "東京に行く"},  // no full stop after Chinese or Japanese script
        {", 3 äpfel", "3 äpfel"},
        {"liste:\n1. milch\n2. brot", "Liste:\n1. Milch\n2. Brot"},
        {"zeile eins   \n\n\nzeile zwei\n", "Zeile eins\n\n\nZeile zwei."},
        {"hallo\r\nwelt", "Hallo\nWelt."},
        {"ende.\n", "Ende."},
        {"", ""},
        {" \n\t ", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(tidy_and_capitalize(c.text), c.expected) << c.text;
}

TEST(SpacingRules, AllFourCompileInOrder) {
    const auto rules = spacing_rules();
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[0].pattern.pattern(), "[ \\t]+([,.;:!?])");
    EXPECT_EQ(rules[0].replacement, "$1");
    EXPECT_EQ(rules[1].replacement, " ");
    EXPECT_EQ(rules[2].pattern.pattern(), ",\\s*([.!?,])");
    EXPECT_EQ(rules[3].pattern.pattern(), "^[\\s,;]+");
    EXPECT_EQ(rules[3].replacement, "");
    // Only the very start of the text counts for the last rule.
    EXPECT_EQ(rules[3].pattern.replace_all(", a\n, b", rules[3].replacement), "a\n, b");
}

}  // namespace
}  // namespace dovar::text
