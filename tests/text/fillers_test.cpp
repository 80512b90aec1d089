/*
 * Checks the filler rules per language, both the built-in ones and those parsed from JSON text.
 * The lookup by language hands out a pointer to shared rules, or null where a language has none;
 * the parser returns rules by value and shows failure by leaving them empty. The tests first fix
 * the exact pattern text, then what the patterns match, then how bad input and concurrent use
 * behave. Pattern text is compared literally, so a change to the wrapper or to the order of a list
 * needs a change here too.
 */
#include "dovar/text/fillers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace dovar::text {
namespace {

using L = RecordingLanguage;

TEST(FillerFiles, BuiltInRulesOfTheSixLanguages) {
    struct Case {
        L language;
        const char* fillers;
        const char* alternation;
        std::vector<std::string> ordinals;
    };
    // Every ASCII character other than a letter or digit is escaped, spaces too.
    const Case cases[] = {
        {L::Fr, "euh+|heu+|hum+|hmm+|bah", "non|je\\ veux\\ dire|pardon|enfin",
         {"premièrement", "deuxièmement", "troisièmement", "quatrièmement", "cinquièmement"}},
        {L::Es, "eh+|ehm+|em+|mmm+|hmm+", "no|quiero\\ decir|perdón|digo",
         {"en primer lugar", "en segundo lugar", "en tercer lugar", "en cuarto lugar", "en quinto lugar"}},
        {L::It, "ehm+|eh+|uhm+|mmm+|hmm+", "no|volevo\\ dire|scusa|anzi",
         {"in primo luogo", "in secondo luogo", "in terzo luogo", "in quarto luogo", "in quinto luogo"}},
        {L::Nl, "eh+|ehm+|uh+|uhm+|hm+", "nee|ik\\ bedoel|sorry|correctie", {"ten eerste", "ten tweede", "ten derde", "ten vierde", "ten vijfde"}},
        {L::Pl, "y{2,}|e{2,}m*|eem+|hm+|yhm+", "nie|to\\ znaczy|przepraszam|poprawka",
         {"po pierwsze", "po drugie", "po trzecie", "po czwarte", "po piąte"}},
        {L::Tr, "ı{2,}|e{2,}|hı+|hmm+|ııı+", "hayır|yani|pardon|düzeltiyorum", {"birincisi", "ikincisi", "üçüncüsü", "dördüncüsü", "beşincisi"}},
    };
    for (const Case& c : cases) {
        const FillerRules* rules = filler_file_for_language(c.language);
        ASSERT_NE(rules, nullptr) << c.alternation;
        EXPECT_EQ(rules->selfCorrectionAlternation, c.alternation);
        EXPECT_EQ(rules->ordinals, c.ordinals);
        ASSERT_TRUE(rules->fillerPattern.has_value()) << c.alternation;
        // The fillers are joined with "|" between a fixed head and tail. The head takes a comma in
        // front and the tail any punctuation behind, so in "ja, euh, gut" the match is ", euh,"
        // and removing it leaves no stray commas.
        EXPECT_EQ(rules->fillerPattern->pattern(), std::string("(?i)(?:,\\s*)?\\b(?:") + c.fillers + ")\\b[,.…]*");
        EXPECT_EQ(filler_file_for_language(c.language), rules);  // built once
    }
    // A caller has to test the pointer before reading the rules, since these languages give null.
    for (const L none : {L::De, L::En, L::Pt, L::Other}) EXPECT_EQ(filler_file_for_language(none), nullptr);
}

// The word boundaries keep a filler from matching inside a word: in "ema" the Spanish "em+" fits
// the first two letters, but the "a" behind them rules it out. The repeat counts matter as well,
// as a single Turkish "ı" is no filler while two are.
TEST(FillerFiles, FillerPatternsMatchWholeWords) {
    struct Case {
        L language;
        const char* text;
        std::size_t matches;
    };
    const Case cases[] = {
        {L::Pl, "yyy", 1},      {L::Pl, "eeem", 1},  {L::Pl, "ee", 1},     {L::Pl, "ye", 0},
        {L::Pl, "hmm yhm", 2},  {L::Fr, "euhhh", 1}, {L::Fr, "euro", 0},   {L::Fr, "Bah, voilà", 1},
        {L::Fr, "HEUU", 1},     {L::Tr, "ıı", 1},    {L::Tr, "ııııı", 1},  {L::Tr, "ı", 0},
        {L::Tr, "hıııı", 1},    {L::Tr, "ılık", 0},  {L::Es, "mmmm", 1},   {L::Es, "ema", 0},
        {L::It, "eh, ehm", 2},  {L::Nl, "uhm", 1},   {L::Nl, "uur", 0},
    };
    for (const Case& c : cases) {
        const FillerRules* rules = filler_file_for_language(c.language);
        ASSERT_TRUE(rules != nullptr && rules->fillerPattern);
        EXPECT_EQ(rules->fillerPattern->count(c.text), c.matches) << c.text;
    }
}

// The alternation drops into a pattern as whole phrases, as the
// self-correction step uses it.
TEST(FillerFiles, SelfCorrectionPhrasesMatchAsWholes) {
    // The group around the alternation is needed: without it each "|" would split the whole
    // pattern, and the commas would belong to the first and last phrase only.
    const auto around = [](const FillerRules& rules) {
        return Regex::compile("(?i),\\s+(?:" + rules.selfCorrectionAlternation + "),\\s+");
    };
    const auto it = around(*filler_file_for_language(L::It));
    ASSERT_TRUE(it);
    EXPECT_TRUE(it->is_match("alle tre, volevo dire, alle quattro"));
    EXPECT_FALSE(it->is_match("alle tre, volevo, alle quattro"));
    const auto es = around(*filler_file_for_language(L::Es));
    ASSERT_TRUE(es);
    EXPECT_TRUE(es->is_match("a las tres, quiero decir, a las cuatro"));
    EXPECT_FALSE(es->is_match("a las tres, quiero, a las cuatro"));

    // Self-corrections are literal text and get escaped, while fillers are regular expressions and
    // go in as written. Unescaped, "d.h." would also match "dxhx", and "a|b" would match a lone
    // "a"; the negative checks below cover both.
    const FillerRules special = parse_filler_file(R"j({"fillers": ["äh"], "selfCorrections": ["d.h.", "(sic)", "a|b"]})j");
    EXPECT_EQ(special.selfCorrectionAlternation, "d\\.h\\.|\\(sic\\)|a\\|b");
    const auto sp = around(special);
    ASSERT_TRUE(sp);
    EXPECT_TRUE(sp->is_match("drei, d.h., vier"));
    EXPECT_TRUE(sp->is_match("drei, (sic), vier"));
    EXPECT_TRUE(sp->is_match("drei, a|b, vier"));
    EXPECT_FALSE(sp->is_match("drei, dxhx, vier"));
    EXPECT_FALSE(sp->is_match("drei, a, vier"));
}

// One fault in the JSON or in the type of a known key empties the whole result, valid parts
// included: with "ordinals" as an object, the good filler "a" is lost too. No error is reported,
// so callers see just empty rules.
TEST(ParseFillerFile, UnusableTextGivesEmptyRules) {
    for (const char* text : {
             "",
             "not json",
             "{}",                                          // "fillers" is required
             "[]",
             R"({"fillers": "euh"})",
             R"({"fillers": null})",
             R"({"fillers": [1]})",
             R"({"fillers": ["a"], "ordinals": {}})",
             R"({"fillers": ["a"], "selfCorrections": null})",
             R"({"fillers": ["a"], "fillers": ["b"]})",   // repeated key
             R"({"fillers": ["a"]} {"fillers": ["b"]})",  // a second value
             R"({"fillers": ["a"])",
         }) {
        const FillerRules rules = parse_filler_file(text);
        EXPECT_FALSE(rules.fillerPattern.has_value()) << text;
        EXPECT_TRUE(rules.selfCorrectionAlternation.empty()) << text;
        EXPECT_TRUE(rules.ordinals.empty()) << text;
    }
}

TEST(ParseFillerFile, OptionalListsAndUnknownKeys) {
    // Unknown keys are skipped with all their nested content, even a null inside, though a null
    // for a known list makes the text unusable.
    const FillerRules minimal =
        parse_filler_file(R"({"language": "xx", "description": {"deep": [[1, {"x": null}]]}, "fillers": ["ah+"]})");
    ASSERT_TRUE(minimal.fillerPattern);
    EXPECT_EQ(minimal.fillerPattern->pattern(), "(?i)(?:,\\s*)?\\b(?:ah+)\\b[,.…]*");
    // The first match is "ahh," and the second ", ah.", so "ja" stays between them.
    EXPECT_EQ(minimal.fillerPattern->count("ahh, ja, ah."), 2u);
    EXPECT_TRUE(minimal.selfCorrectionAlternation.empty());
    EXPECT_TRUE(minimal.ordinals.empty());

    // No fillers, or fillers that do not compile: no pattern, the rest stays.
    const FillerRules no_fillers = parse_filler_file(R"({"fillers": [], "selfCorrections": ["non"], "ordinals": ["un"]})");
    EXPECT_FALSE(no_fillers.fillerPattern);
    EXPECT_EQ(no_fillers.selfCorrectionAlternation, "non");
    EXPECT_EQ(no_fillers.ordinals, std::vector<std::string>{"un"});
    const FillerRules broken = parse_filler_file(R"({"fillers": ["(euh"], "ordinals": ["un", "deux"]})");
    EXPECT_FALSE(broken.fillerPattern);
    EXPECT_EQ(broken.ordinals.size(), 2u);
}

TEST(FillerFiles, FirstUseFromManyThreads) {
    // The vector has its full size before the threads start, and each thread writes only its own
    // slot, so the slots need no lock.
    std::vector<const FillerRules*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            seen[i] = filler_file_for_language(L::Nl);
            // Counting here also runs the shared compiled pattern in several threads at once, not
            // just the lookup.
            if (seen[i] != nullptr && seen[i]->fillerPattern) (void)seen[i]->fillerPattern->count("eh, uhm, hm");
        });
    }
    // The slots may be read only after the join; before it the comparison below would race with
    // the writes.
    for (auto& t : threads) t.join();
    for (const FillerRules* r : seen) EXPECT_EQ(r, seen[0]);
}

}  // namespace
}  // namespace dovar::text
