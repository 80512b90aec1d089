/*
 * Table-driven checks of the dictation clean-up, first pass by pass, then as a whole. Text goes
 * through filler removal, then repeated-word removal, then spacing and capitals, and the first two
 * passes add to one shared Corrections object. The full chain also handles spoken commands,
 * self-corrections and numbered lists, and takes the language from a hint or from the words.
 */
#include "dovar/text/cleanup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dovar/common/utf8.hpp"
#include "dovar/text/spoken_commands.hpp"

namespace dovar::text {
namespace {

using L = RecordingLanguage;

// The display text the library makes for a segment.
std::string display_text(std::string_view text, L language, Corrections& c) {
    // The innermost call runs first. Filler removal leaves blanks where a filler and its commas
    // stood, so in "ich, ähm, ich" the two words become neighbours that the repeat pass can merge.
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
        // Fresh for each row, since the passes add to the counters.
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
    // A filler, with a comma on either side or an ellipsis behind it, turns into one space, and
    // the spaces around it stay. "öhm hmm ehm" thus becomes five: three for the fillers and two
    // from between them.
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
    // Neighbours are compared without case or surrounding punctuation, yet a mark ending the
    // earlier word blocks the match: "Haus haus." loses a word, "Hallo, hallo" does not. In "so so
    // so" the first gives way to the second and the second to the third, hence 2.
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
    // The loops below dereference this pointer, so a null has to end the test here.
    const Regex* number = number_word_pattern();
    ASSERT_NE(number, nullptr);
    // One separator is accepted, with or without digits behind it, so "3." and "1.000" match but
    // "1.000.000" does not.
    for (const char* yes : {"0", "12", "3,5", "3.", "1.000", "eins", "fünf", "zwölf", "one", "ten", "٣"}) {
        EXPECT_TRUE(number->is_match(yes)) << yes;
    }
    // The whole string must match, so even a trailing line feed fails. Case is not folded, so
    // callers have to lower-case first.
    for (const char* no : {"", "Zwei", "eleven", "zwanzig", "12a", "1.000.000", "zwei zwei", "3\n"}) {
        EXPECT_FALSE(number->is_match(no)) << no;
    }
}

TEST(TidyAndCapitalize, SpacingCapitalsAndClosingStop) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // In "ja, , nein" the blank before the second comma goes first, giving "ja,, nein", and then
    // the two commas shrink to one. The last line decides on the closing stop: "liste:\n1.
    // milch\n2. brot" gets none because that line starts with a digit, while "ok 42" gets one.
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
    // Fatal on a wrong size, because the lines below index up to rules[3].
    ASSERT_EQ(rules.size(), 4u);
    // Blanks and tabs but no line feeds, so this rule cannot pull a mark up from the next line.
    // The comma rule at index 2 uses \s and does reach across lines.
    EXPECT_EQ(rules[0].pattern.pattern(), "[ \\t]+([,.;:!?])");
    EXPECT_EQ(rules[0].replacement, "$1");
    EXPECT_EQ(rules[1].replacement, " ");
    EXPECT_EQ(rules[2].pattern.pattern(), ",\\s*([.!?,])");
    EXPECT_EQ(rules[3].pattern.pattern(), "^[\\s,;]+");
    EXPECT_EQ(rules[3].replacement, "");
    // Only the very start of the text counts for the last rule.
    EXPECT_EQ(rules[3].pattern.replace_all(", a\n, b", rules[3].replacement), "a\n, b");
}

// An empty hint leaves the language to be found from the words. Counters named in a row must
// follow the member order of Corrections, and those left out are zero, so {.commands = 3} also
// claims that no filler was counted.
struct ChainCase {
    const char* text;
    const char* hint;
    const char* expected;
    L language;
    Corrections counters;
};

// The complete Corrections value is compared, so a stray count fails a row even when its text is
// right.
void expect_chain(std::initializer_list<ChainCase> cases) {
    for (const ChainCase& c : cases) {
        const CleanupResult r = clean_dictated_text(c.text, c.hint);
        EXPECT_EQ(r.text, c.expected) << c.text;
        EXPECT_EQ(r.language, c.language) << c.text;
        EXPECT_EQ(r.corrections, c.counters) << c.text;
    }
}

TEST(CleanDictatedText, WorkedExamples) {
    // The first row holds three commands: "Komma" gives the comma, "Fragezeichen" the question
    // mark and "neue Zeile" the line break. In the shopping row the comma before "erstens" turns
    // into the colon that introduces the list.
    expect_chain({
        {"Hallo Komma wie geht es dir Fragezeichen neue Zeile bis bald", "de", "Hallo, wie geht es dir?\nBis bald.",
         L::De, {.commands = 3}},
        {"Ähm, also ich ich meine das so.", "de", "Also ich meine das so.", L::De, {.fillers = 1, .duplicates = 1}},
        {"Bitte einkaufen, erstens Milch, zweitens Brot", "de", "Bitte einkaufen:\n1. Milch\n2. Brot", L::De,
         {.listItems = 2}},
        // Without a hint the function words decide.
        {"le chat est dans la maison et je suis là euh", "", "Le chat est dans la maison et je suis là.", L::Fr,
         {.fillers = 1}},
        {"the the cat is on the mat uh", "", "The cat is on the mat.", L::En, {.fillers = 1, .duplicates = 1}},
    });
}

TEST(CleanDictatedText, SelfCorrections) {
    // If the correction starts with a word said before, the text from that word up to the
    // correction goes: "am Montag, nein, am Dienstag" leaves "am Dienstag". Between two numbers
    // just the number is swapped, but a further word, as in "vier Uhr", keeps the text unchanged.
    // Markers belong to a language, so "nein" does nothing in English.
    expect_chain({
        // The correction starts with the word it replaces.
        {"Wir treffen uns am Montag, nein, am Dienstag", "de", "Wir treffen uns am Dienstag.", L::De,
         {.selfCorrections = 1}},
        {"Wir fahren am Montag, nein, am Dienstag.", "de", "Wir fahren am Dienstag.", L::De, {.selfCorrections = 1}},
        // Both ends are numbers.
        {"Der Termin ist um drei, nein, vier", "de", "Der Termin ist um vier.", L::De, {.selfCorrections = 1}},
        {"Send it to the office, sorry, to the lab", "en", "Send it to the lab.", L::En, {.selfCorrections = 1}},
        {"Treffpunkt ist 3, ich meine, 4", "de", "Treffpunkt ist 4.", L::De, {.selfCorrections = 1}},
        // Neither: the text stays.
        {"It costs fifty, no, sixty euros", "en", "It costs fifty, no, sixty euros.", L::En, {}},
        {"um drei, nein, vier Uhr", "de", "Um drei, nein, vier Uhr.", L::De, {}},
        {"am Montag nein am Dienstag", "de", "Am Montag nein am Dienstag.", L::De, {}},  // the commas belong to it
        // Two in one text; the markers come from the language's filler file.
        {"am Montag, nein, am Dienstag und um zwei, nein, drei", "de", "Am Dienstag und um drei.", L::De,
         {.selfCorrections = 2}},
        {"ci vediamo alle tre, volevo dire, alle quattro", "it", "Ci vediamo alle quattro.", L::It,
         {.selfCorrections = 1}},
        {"nos vemos el lunes, quiero decir, el martes", "es", "Nos vemos el martes.", L::Es, {.selfCorrections = 1}},
        {"the Monday, nein, the Tuesday", "en", "The Monday, nein, the Tuesday.", L::En, {}},
    });
}

TEST(CleanDictatedText, Enumerations) {
    // A list takes at least two ordinals, so "erstens Milch" stays a sentence. Items are numbered
    // by position, not by the ordinal spoken: once the empty "erstens" is dropped, "zweitens
    // Milch, drittens Brot" becomes 1 and 2.
    expect_chain({
        {"Agenda: firstly budget; secondly hiring", "en", "Agenda:\n1. Budget\n2. Hiring", L::En, {.listItems = 2}},
        {"erstens Milch, zweitens Brot, drittens Käse", "de", "1. Milch\n2. Brot\n3. Käse", L::De, {.listItems = 3}},
        {"Wir brauchen. Erstens: Zeit, zweitens Geld", "de", "Wir brauchen.\n1. Zeit\n2. Geld", L::De,
         {.listItems = 2}},
        // Two ordinals with nothing between them give no item for the gap.
        {"Liste: erstens ,zweitens Milch, drittens Brot", "de", "Liste:\n1. Milch\n2. Brot", L::De,
         {.listItems = 2}},
        {"erstens Milch", "de", "Erstens Milch.", L::De, {}},
        {"premièrement le pain, deuxièmement le vin", "fr", "1. Le pain\n2. Le vin", L::Fr, {.listItems = 2}},
        {"ten eerste brood, ten tweede kaas", "nl", "1. Brood\n2. Kaas", L::Nl, {.listItems = 2}},
    });
}

TEST(CleanDictatedText, TidyingAndLanguagesWithoutRules) {
    // German is the fallback when neither a hint nor a known function word helps. A hint counts
    // even without text: "" with "en" reports English.
    expect_chain({
        {"", "", "", L::De, {}},
        {" \n\t ", "", "", L::De, {}},
        {"", "en", "", L::En, {}},
        {"1 apfel", "de", "1 apfel", L::De, {}},
        {"wirklich? ja…", "de", "Wirklich? Ja…", L::De, {}},
        {"東京に行く", "", "東京に行く", L::De, {}},
        // Portuguese has no filler, correction, command or ordinal data: only tidied.
        {"ähm isto é bom Komma erstens a, zweitens b, não, c", "pt", "Ähm isto é bom Komma erstens a, zweitens b, não, c.",
         L::Pt, {}},
        // The hint wins over the words.
        {"the cat is on the mat", "de", "The cat is on the mat.", L::De, {}},
        // The repeated-word pass joins lines; only spoken breaks survive.
        {"erste Zeile\nzweite Zeile", "de", "Erste Zeile zweite Zeile.", L::De, {}},
        {"ß ist ein Buchstabe", "de", "SS ist ein Buchstabe.", L::De, {}},
    });
}

TEST(CleanDictatedText, IllFormedTextReadsAsReplacementCharacters) {
    // A stray byte, a lone lead byte, a three-byte sequence cut short, bytes UTF-8 does not use,
    // and a lead byte followed by "(".
    for (const char* text : {"Hallo \xff Welt", "\xc3", "Komma \xe2\x80 Punkt", "\xff\xfe\xfd", "a\xc3\x28 b"}) {
        // With "" the language detection reads the bad bytes too, and "\xff" makes the hint itself
        // ill-formed.
        for (const char* hint : {"", "de", "en", "fr", "\xff"}) {
            const CleanupResult r = clean_dictated_text(text, hint);
            EXPECT_TRUE(utf8_valid(r.text)) << text;
        }
    }
    EXPECT_EQ(clean_dictated_text("Hallo \xff Welt", "de").text, "Hallo \uFFFD Welt.");
}

TEST(CleanDictatedText, ManyThreadsAtOnce) {
    const char* texts[] = {"ähm erstens a, zweitens b", "um, firstly a, secondly b", "euh premièrement a, deuxièmement b"};
    const char* hints[] = {"de", "en", "fr"};
    // Sized up front, so each thread writes its own element and nothing reallocates meanwhile.
    std::vector<CleanupResult> results(9);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // i is captured by value because the loop changes it while threads run. The arrays and
        // results are captured by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, i] { results[i] = clean_dictated_text(texts[i % 3], hints[i % 3]); });
    }
    for (auto& t : threads) t.join();
    for (const CleanupResult& r : results) {
        // Each input loses one filler and becomes the same two-item list, so one expectation fits
        // all three languages.
        EXPECT_EQ(r.text, "1. A\n2. B");
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(r.corrections, (Corrections{.fillers = 1, .listItems = 2}));
    }
}

TEST(SegmentDisplayText, FillersRepeatsAndTidyingOnly) {
    // Commands and ordinals stay as spoken here: "Komma" and "erstens" remain, while the filler
    // and one "ich" are gone.
    EXPECT_EQ(segment_display_text("ähm, ich ich gehe Komma erstens a, zweitens b", L::De),
              "Ich gehe Komma erstens a, zweitens b.");
    EXPECT_EQ(segment_display_text("", L::En), "");
}

}  // namespace
}  // namespace dovar::text
