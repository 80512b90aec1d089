/*
 * Follows learned replacements from the stored entries to the corrected text. Selection is tested
 * on its own; most other tests start from plain pairs, which build_vocab_replacements turns into
 * ordered rules and apply_vocabulary_rules runs over a text. What comes back is the new text and a
 * list of spans that say which words were exchanged. Both must agree, because a caller replays the
 * spans on data it keeps per word. Two tests therefore check the result against an independent
 * reckoning: a replayed word list and a directly compiled regex.
 */
#include "dovar/text/vocabulary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovar/text/prompt_pieces.hpp"

namespace dovar::text {
namespace {

// The pairs pass through build_vocab_replacements first, so the rules act in the order it gives
// them, not in the order a case lists them.
VocabularyResult apply_pairs(std::vector<VocabularyPair> pairs, std::string_view text) {
    const auto rules = build_vocab_replacements(pairs);
    return apply_vocabulary_rules(rules, text);
}

std::string replaced(std::vector<VocabularyPair> pairs, std::string_view text) {
    return apply_pairs(std::move(pairs), text).text;
}

// ---- which learned replacements act -------------------------------------------

TEST(VocabularySelection, CommonWordsSeenOnceWaitForTheirSecondLearning) {
    // The third field decides for common words: das with 1 is held back, das with 2 passes. One
    // uncommon word, such as Maier, is enough to let the whole phrase through at 1.
    const std::vector<Replacement> stored = {
        {"das", "dass", 1, 0},           // common, once: waits
        {"their", "there", 1, 0},        // common, once: waits
        {"das", "dass", 2, 0},           // common, twice: acts
        {"Termin Maier", "Termin Meyer", 1, 0},  // one uncommon word: acts at once
        {"Mit Der", "mit der", 1, 0},    // common in any letter case
        {"  ", "x", 1, 0},               // no word at all: acts (and is filtered later)
    };
    const auto pairs = uncommon_vocab_pairs(stored);
    EXPECT_EQ(pairs, (std::vector<VocabularyPair>{{"das", "dass"}, {"Termin Maier", "Termin Meyer"}, {"  ", "x"}}));

    // The cursor hands out the same selection one entry at a time. It must skip the same entries,
    // keep the stored order and end with nullopt.
    UncommonVocabCursor cursor(stored);
    EXPECT_EQ(next_uncommon_vocab_entry(cursor), (VocabularyPair{"das", "dass"}));
    EXPECT_EQ(next_uncommon_vocab_entry(cursor), (VocabularyPair{"Termin Maier", "Termin Meyer"}));
    EXPECT_EQ(next_uncommon_vocab_entry(cursor), (VocabularyPair{"  ", "x"}));
    EXPECT_EQ(next_uncommon_vocab_entry(cursor), std::nullopt);
}

// ---- building the rules -----------------------------------------------------------

TEST(VocabularyRules, PairsThatDoNotQualifyMakeNoRule) {
    // A rule needs a heard form with a letter or digit, a replacement that is not blank, and a
    // difference beyond letter case and outer spacing. A changed full stop is difference enough,
    // as Dr. Meier shows.
    struct Case {
        VocabularyPair pair;
        bool rule;
    } cases[] = {
        {{"Meier", "meier"}, false},     // case only
        {{" Meier ", "MEIER"}, false},   // case and spacing only
        {{"meier", "Meyer"}, true},
        {{"...", "Punkt"}, false},       // no letter or digit
        {{"Meier", "  "}, false},        // nothing to put in
        {{"Dr. Meier", "Dr Meier"}, true},
        {{"Me\xffier", "Meyer"}, false},  // ill-formed: no pattern
    };
    // Each pair is built alone, so the size is 0 or 1 and a rejected pair cannot hide behind an
    // accepted one.
    for (const auto& c : cases) {
        EXPECT_EQ(build_vocab_replacements(std::vector{c.pair}).size(), c.rule ? 1u : 0u) << c.pair.first;
    }
    EXPECT_TRUE(build_vocab_replacements({}).empty());
}

// Frau Schmitt has 12 characters and leads; Schmitt and abcdefg tie at 7 and keep their input
// order; ääääää has 6 and comes last. Measured in bytes it would have 12, tie with Frau Schmitt
// and, standing earlier in the input, come first.
TEST(VocabularyRules, LongestHeardFormFirstByCharactersAndStable) {
    const std::vector<VocabularyPair> pairs = {
        {"Schmitt", "Schmidt"},        // 7
        {"ääääää", "six"},             // 6 characters, 12 bytes
        {"Frau Schmitt", "Frau Schmidt"},
        {"abcdefg", "seven"},          // 7, after Schmitt
    };
    const auto rules = build_vocab_replacements(pairs);
    std::vector<std::string> order;
    for (const auto& r : rules) order.push_back(r.replacement);
    EXPECT_EQ(order, (std::vector<std::string>{"Frau Schmidt", "Schmidt", "seven", "six"}));
    // This text comes out the same whichever of the two Schmitt rules runs first, so the order
    // itself is pinned by the comparison above.
    EXPECT_EQ(replaced(pairs, "Frau Schmitt und Herr Schmitt"), "Frau Schmidt und Herr Schmidt");
}

// Without the trim the result would hold three spaces before iPhone and one before the full stop.
TEST(VocabularyRules, ReplacementIsTrimmedAndKeepsItsCase) {
    EXPECT_EQ(replaced({{"ifon", "  iPhone "}}, "Mein ifon."), "Mein iPhone.");
}

// ---- matching ----------------------------------------------------------------------

TEST(VocabularyApply, WholeWordsAnyCaseAnyWhiteSpace) {
    // The heard form is written with two spaces, yet a newline, a single space or a tab between
    // spaces matches too. No white space at all does not, nor does a further letter directly
    // before or after the phrase.
    const std::vector<VocabularyPair> rule = {{"Doktor  Müller", "Dr. Müller"}};
    struct Case {
        std::string_view text;
        std::string_view out;
    } cases[] = {
        {"mit doktor\nmüller", "mit Dr. Müller"},
        {"mit DOKTOR MÜLLER", "mit Dr. Müller"},
        {"mit Doktor \t Müller", "mit Dr. Müller"},
        {"mit Doktormüller", "mit Doktormüller"},
        {"mit Doktor Müllers", "mit Doktor Müllers"},
        {"mit XDoktor Müller", "mit XDoktor Müller"},
    };
    for (const auto& c : cases) EXPECT_EQ(replaced(rule, c.text), c.out) << c.text;
}

// The replacement gets a capital only if the matched word had one and stands at a sentence start.
// So "Gut. mayer" stays small, and "und Mayer" becomes small. Text start, line break, colon and
// ellipsis count as a start, also through opening quotes and brackets; a comma does not. iPhone
// keeps its small i even there, and ß is raised by the full mapping, which turns ßa into SSa.
TEST(VocabularyApply, CapitalsAtASentenceStart) {
    struct Case {
        VocabularyPair pair;
        std::string_view text;
        std::string_view out;
    } cases[] = {
        {{"mayer", "meier"}, "Gut. Mayer kommt", "Gut. Meier kommt"},
        {{"mayer", "meier"}, "Gut. mayer kommt", "Gut. meier kommt"},
        {{"mayer", "meier"}, "und Mayer kommt", "und meier kommt"},
        {{"mayer", "meier"}, "Mayer kommt", "Meier kommt"},
        {{"mayer", "meier"}, "»Gut.« Mayer", "»Gut.« Meier"},
        {{"mayer", "meier"}, "»Mayer", "»Meier"},
        {{"mayer", "meier"}, "(„Mayer", "(„Meier"},
        {{"mayer", "meier"}, "gut\nMayer", "gut\nMeier"},
        {{"mayer", "meier"}, "gut\n  Mayer", "gut\n  Meier"},
        {{"mayer", "meier"}, "Wirklich? Mayer! Mayer: Mayer… Mayer", "Wirklich? Meier! Meier: Meier… Meier"},
        {{"mayer", "meier"}, "gut, Mayer", "gut, meier"},
        {{"ifon", "iPhone"}, "Neu. Ifon da", "Neu. iPhone da"},
        {{"ssa", "ßa"}, "Ende. Ssa", "Ende. SSa"},
    };
    for (const auto& c : cases) EXPECT_EQ(replaced({c.pair}, c.text), c.out) << c.text;
}

TEST(VocabularyApply, SpansKeepPerWordDataAligned) {
    struct Case {
        const char* name;
        std::vector<VocabularyPair> pairs;
        std::string_view text;
        std::string_view out;
        // Each span is start word, words taken out, words put in, and the start counts in the text
        // as already changed by the spans before it. In the second case the later "e mail" begins
        // at word 5 of the input, but the first match has merged two words into one, so it is
        // recorded at 4. In the last case the longer Frau Schmitt rule runs first and still sees
        // it at word 3.
        std::vector<ReplacedSpan> spans;
    } cases[] = {
        {"two words become one", {{"e mail", "E-Mail"}}, "Die e mail kam", "Die E-Mail kam", {{1, 2, 1}}},
        {"the second match counts the shift of the first",
         {{"e mail", "E-Mail"}},
         "Die e mail kam, die e mail ging",
         "Die E-Mail kam, die E-Mail ging",
         {{1, 2, 1}, {4, 2, 1}}},
        {"one word becomes two", {{"zeiss", "Carl Zeiss"}}, "zeiss und zeiss", "Carl Zeiss und Carl Zeiss",
         {{0, 1, 2}, {3, 1, 2}}},
        {"a match inside a word that started earlier", {{"mail", "Post"}}, "Die E-mail kam", "Die E-Post kam",
         {{1, 1, 1}}},
        {"identical replacement records nothing", {{"Dr. Meier", "Dr Meier"}}, "Dr Meier kommt", "Dr Meier kommt",
         {}},
        {"the pattern needs the words as written", {{"Dr. Meier", "Dr Meier"}}, "Dr. Meier kommt",
         "Dr. Meier kommt", {}},
        {"rules in turn, each on the previous output",
         {{"Frau Schmitt", "Frau Schmidt"}, {"e mail", "E-Mail"}},
         "e mail an Frau Schmitt",
         "E-Mail an Frau Schmidt",
         {{3, 2, 2}, {0, 2, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VocabularyResult r = apply_pairs(c.pairs, c.text);
        EXPECT_EQ(r.text, c.out);
        EXPECT_EQ(r.spans, c.spans);
    }
}

// Replaying the spans on the old per-word list gives one entry per new word.
TEST(VocabularyApply, ReplayedSpansMatchTheNewWordCount) {
    // The text has 12 words. Two "e mail" lose one word each, two "zeiss" gain two each and
    // "doktor" stays one, so 12 - 2 + 4 = 14 entries must remain.
    const std::vector<VocabularyPair> pairs = {{"e mail", "E-Mail"}, {"zeiss", "Carl Zeiss AG"}, {"doktor", "Dr."}};
    const std::string_view text = "e mail von zeiss an doktor Kühn, e mail zurück an zeiss";
    const VocabularyResult r = apply_pairs(pairs, text);
    std::vector<int> words(split_words(text).size(), 0);
    for (const ReplacedSpan& s : r.spans) {
        // Erasing past the end of a vector is undefined, so a span that does not fit ends the test
        // here. The spans must be replayed in their recorded order, since each start relies on the
        // earlier changes.
        ASSERT_LE(s.startWord + s.oldWords, words.size());
        words.erase(words.begin() + static_cast<std::ptrdiff_t>(s.startWord),
                    words.begin() + static_cast<std::ptrdiff_t>(s.startWord + s.oldWords));
        // The position is computed afresh because the erase invalidated iterators from there on.
        // The inserted value does not matter; only the number of entries is compared.
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(s.startWord), s.newWords, 1);
    }
    EXPECT_EQ(words.size(), split_words(r.text).size());
    EXPECT_EQ(r.text, "E-Mail von Carl Zeiss AG an Dr. Kühn, E-Mail zurück an Carl Zeiss AG");
}

// The trailing newline shows that the text is not trimmed or rebuilt from its words on the way.
TEST(VocabularyApply, NoRulesGiveTheTextBack) {
    const VocabularyResult r = apply_vocabulary_rules({}, "Die e mail\n");
    EXPECT_EQ(r.text, "Die e mail\n");
    EXPECT_TRUE(r.spans.empty());
}

// The quick test that skips a rule before searching must never skip a rule
// that the pattern would apply.
TEST(VocabularyApply, SkippingRulesNeverChangesTheResult) {
    // Heard form and text differ in their bytes though their letters are case variants or
    // look-alikes, which is where a cheap comparison could disagree with the regex.
    struct Case {
        std::string_view heard;
        std::string_view text;
    } cases[] = {
        {"kilo", "\u212Ailo"},          // Kelvin sign
        {"ſtraße", "STRASSE strasse Straße"},
        {"maß", "MAẞ"},                 // capital sharp s
        {"σοφία", "ΣΟΦΊΑ"},
        {"ὀδυσσεύς", "ὈΔΥΣΣΕΎΣ"},
        {"istanbul", "İstanbul"},
        {"µm", "μm"},                   // micro sign and mu
        {"ǆ", "ǅ"},
        {"Ohm", "\u2126hm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.heard) + " in " + std::string(c.text));
        // The same pattern is compiled and run here without any quick test before it, so it serves
        // as the reference. The cases do not say which of them match; they only demand that both
        // ways agree.
        const auto pattern = whole_word_pattern(c.heard);
        ASSERT_TRUE(pattern.has_value());
        const auto regex = Regex::compile(*pattern);
        ASSERT_TRUE(regex.has_value());
        // X occurs in none of the texts, so every replacement is a real change and leaves a span.
        // It is already a capital, so the sentence-start rule cannot make it differ from what
        // replace_all puts in.
        const VocabularyResult r = apply_pairs({{std::string(c.heard), "X"}}, c.text);
        EXPECT_EQ(!r.spans.empty(), regex->is_match(c.text));
        EXPECT_EQ(r.text, regex->replace_all(c.text, "X"));
    }
}

// Pinned is that the rule still acts between broken bytes and that a small "meier" appears; the
// remaining bytes of the result are left open.
TEST(VocabularyApply, IllFormedTextIsHarmless) {
    const std::string text = "Gut.\xff Mayer \xc3 mayer\xe2\x80";
    const VocabularyResult r = apply_pairs({{"mayer", "meier"}}, text);
    EXPECT_FALSE(r.spans.empty());
    EXPECT_NE(r.text.find("meier"), std::string::npos);
}

}  // namespace
}  // namespace dovar::text
