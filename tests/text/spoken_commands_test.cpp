/*
 * Checks how spoken words such as "Komma" or "new line" become punctuation and line breaks, from
 * the rule tables up to whole sentences. parse_rule_file turns JSON into a table of phrases and
 * guard words, command_table_for_language hands out a built-in table or null, and
 * apply_spoken_commands takes either a language or a table. The tests follow that path: first the
 * order and flags of the phrases, then the token and capital-letter helpers, then full texts
 * together with the number of commands counted. The last test calls the step from several threads
 * at once.
 */
#include "dovar/text/spoken_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace dovar::text {
namespace {

using L = RecordingLanguage;
using K = CommandKind;

// Flat form of a CommandPhrase for the expected tables, with its words joined by single blanks.
// Rows are compared by position, so their order is part of the expectation.
struct PhraseRow {
    const char* spoken;
    const char* insert;
    K kind;
    bool guarded;
};

// The separator is empty only while nothing has been written yet, so {"new", "line"} becomes "new
// line" without a leading blank.
std::string joined(const CommandPhrase& p) {
    std::string out;
    for (const std::string& w : p.words) out += (out.empty() ? "" : " ") + w;
    return out;
}

void expect_phrases(const CommandTable& table, const std::vector<PhraseRow>& rows) {
    // Must be fatal, since the loop indexes table.phrases by the row count and would read past the
    // end of a shorter table. It leaves only this helper; the calling test goes on with its later
    // checks.
    ASSERT_EQ(table.phrases.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const CommandPhrase& p = table.phrases[i];
        EXPECT_EQ(joined(p), rows[i].spoken) << i;
        EXPECT_EQ(p.insert, rows[i].insert) << rows[i].spoken;
        EXPECT_EQ(p.kind, rows[i].kind) << rows[i].spoken;
        EXPECT_EQ(p.guarded, rows[i].guarded) << rows[i].spoken;
    }
}

// Two-word forms first, each length in file order (rule, then spoken form).
TEST(RuleFiles, BuiltInEnglishTable) {
    const CommandTable* table = command_table_for_language(L::En);
    ASSERT_NE(table, nullptr);
    // Only the two phrases for "." are guarded, because "period" and "full stop" also occur as
    // ordinary words; "?" and "!" are terminal without a guard.
    expect_phrases(*table, {
                               {"new paragraph", "\n\n", K::Break, false},
                               {"next paragraph", "\n\n", K::Break, false},
                               {"new line", "\n", K::Break, false},
                               {"next line", "\n", K::Break, false},
                               {"line break", "\n", K::Break, false},
                               {"full stop", ".", K::Terminal, true},
                               {"question mark", "?", K::Terminal, false},
                               {"exclamation mark", "!", K::Terminal, false},
                               {"exclamation point", "!", K::Terminal, false},
                               {"open bracket", "(", K::Open, false},
                               {"open parenthesis", "(", K::Open, false},
                               {"close bracket", ")", K::Close, false},
                               {"close parenthesis", ")", K::Close, false},
                               {"open quote", "“", K::Open, false},
                               {"quote open", "“", K::Open, false},
                               {"close quote", "”", K::Close, false},
                               {"quote close", "”", K::Close, false},
                               {"end quote", "”", K::Close, false},
                               {"comma", ",", K::Punctuation, false},
                               {"semicolon", ";", K::Punctuation, false},
                               {"colon", ":", K::Punctuation, false},
                               {"period", ".", K::Terminal, true},
                               {"hyphen", "-", K::Join, false},
                               {"dash", "-", K::Join, false},
                               {"slash", "/", K::Join, false},
                           });
    // The initialiser's order is irrelevant in a set. The comparator is part of the type, so it
    // has to be the one table->guard uses for the comparison to compile.
    const std::set<std::string, std::less<>> guard = {"the",   "a",     "an",     "this", "that", "each", "every", "one",
                                                      "first", "second", "last", "next", "same", "trial", "time"};
    EXPECT_EQ(table->guard, guard);
    EXPECT_EQ(command_table_for_language(L::En), table);  // built once
}

TEST(RuleFiles, BuiltInGermanTable) {
    const CommandTable* table = command_table_for_language(L::De);
    ASSERT_NE(table, nullptr);
    // The mark “ closes a quotation here, while in the English table it opens one. The kind
    // therefore has to come from the rule and cannot be derived from the inserted character.
    expect_phrases(*table, {
                               {"neuer absatz", "\n\n", K::Break, false},
                               {"nächster absatz", "\n\n", K::Break, false},
                               {"neuer abschnitt", "\n\n", K::Break, false},
                               {"neue zeile", "\n", K::Break, false},
                               {"nächste zeile", "\n", K::Break, false},
                               {"klammer auf", "(", K::Open, false},
                               {"klammer zu", ")", K::Close, false},
                               {"anführungszeichen unten", "„", K::Open, false},
                               {"anführungszeichen auf", "„", K::Open, false},
                               {"anführungszeichen oben", "“", K::Close, false},
                               {"anführungszeichen zu", "“", K::Close, false},
                               {"zeilenumbruch", "\n", K::Break, false},
                               {"komma", ",", K::Punctuation, false},
                               {"doppelpunkt", ":", K::Punctuation, false},
                               {"semikolon", ";", K::Punctuation, false},
                               {"strichpunkt", ";", K::Punctuation, false},
                               {"fragezeichen", "?", K::Terminal, false},
                               {"ausrufezeichen", "!", K::Terminal, false},
                               {"punkt", ".", K::Terminal, true},
                               {"bindestrich", "-", K::Join, false},
                               {"schrägstrich", "/", K::Join, false},
                           });
    // 47 entries in the file, "jeder" twice.
    EXPECT_EQ(table->guard.size(), 46u);
    for (const char* w : {"der", "eines", "keinem", "jeder", "um", "pro", "wichtigsten", "springenden"}) {
        EXPECT_TRUE(table->guard.contains(w)) << w;
    }
    // Null means that the language has no table at all, which differs from an empty table:
    // OtherLanguagesAreNotTouched and CustomAndEmptyTables show the two effects on the text.
    for (const L none : {L::Fr, L::Es, L::It, L::Nl, L::Pl, L::Pt, L::Tr, L::Other}) {
        EXPECT_EQ(command_table_for_language(none), nullptr);
    }
}

TEST(ParseRuleFile, UnusableTextGivesAnEmptyTable) {
    // Parsing is all or nothing. One bad entry, such as a number as kind or as guard word, gives
    // up the whole table instead of skipping that entry, and the caller gets an empty table rather
    // than an error.
    for (const char* text : {
             "",
             "{",
             "[]",
             "null",
             R"({"guardWords": []})",                  // "commands" is required
             R"({"commands": []})",                    // so is "guardWords"
             R"({"commands": {}, "guardWords": []})",
             R"({"commands": [{"spoken": ["a"], "kind": "join"}], "guardWords": []})",          // no insert
             R"({"commands": [{"spoken": "a", "insert": "x", "kind": "join"}], "guardWords": []})",
             R"({"commands": [{"spoken": ["a"], "insert": "x", "kind": 3}], "guardWords": []})",
             R"({"commands": [{"spoken": ["a"], "insert": "x", "kind": "join", "guarded": "yes"}], "guardWords": []})",
             R"({"commands": [], "guardWords": [1]})",
             R"({"commands": [], "guardWords": [], "guardWords": []})",  // repeated key
         }) {
        const CommandTable table = parse_rule_file(text);
        EXPECT_TRUE(table.phrases.empty()) << text;
        EXPECT_TRUE(table.guard.empty()) << text;
    }
}

TEST(ParseRuleFile, KindsOrderAndUnknownKeys) {
    // Each spoken form becomes a phrase of its own that shares the rule's insert, kind and flag.
    // Phrases are sorted by word count, longest first, and keep file order among equals: "c d e"
    // and "f g h" with three words, then "a b", then "bang". A missing "guarded" means false, and
    // unknown keys are ignored at both levels.
    const CommandTable table = parse_rule_file(R"({
        "version": 7, "description": {"any": ["thing"]},
        "commands": [
            {"spoken": ["bang"], "insert": "!", "kind": "shout"},
            {"spoken": ["a b", "c d e"], "insert": "X", "kind": "close", "guarded": false, "note": 1},
            {"spoken": ["f g h"], "insert": "Y", "kind": "open", "guarded": true}
        ],
        "guardWords": ["z", "z"]})");
    expect_phrases(table, {
                              {"c d e", "X", K::Close, false},
                              {"f g h", "Y", K::Open, true},
                              {"a b", "X", K::Close, false},
                              {"bang", "!", K::Join, false},  // an unknown kind joins
                          });
    // A repeated guard word simply collapses in the set, unlike a repeated JSON key, which makes
    // the whole file unusable.
    EXPECT_EQ(table.guard, (std::set<std::string, std::less<>>{"z"}));
}

TEST(SplitCommandToken, LeadCoreTrail) {
    struct Case {
        const char* token;
        CommandToken expected;
    };
    // Lead, core and trail put together always give the token back in these rows. Separators are
    // taken off at both ends only: "(z.B.)." loses "(" in front and ".)." behind, while the dot
    // inside "z.B" stays because letters surround it. A broken byte counts as core.
    const Case cases[] = {
        {"Komma,", {"", "Komma", ","}},
        {"„Hallo“", {"„", "Hallo", "“"}},
        {"(z.B.).", {"(", "z.B", ".)."}},
        {"«l'ami»!", {"«", "l'ami", "»!"}},
        {"\"'?", {"\"'?", "", ""}},  // separators only: all lead
        {"-", {"", "-", ""}},        // dash and slash are no separators
        {"a/b", {"", "a/b", ""}},
        {"\xff,", {"", "\xff", ","}},
        {"", {"", "", ""}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_command_token(c.token), c.expected) << c.token;
}

TEST(CapitalizeFirstLetter, FullUpperCaseOfTheFirstCharacter) {
    // Only the first character is looked at, so "1a" stays as it is although a letter follows. One
    // character may turn into two, as in "ß" to "SS", and the byte length can change: "ﬁx" takes 4
    // bytes in UTF-8, "FIx" takes 3.
    const std::pair<const char*, const char*> cases[] = {
        {"ßig", "SSig"}, {"ärger", "Ärger"}, {"istanbul", "Istanbul"},  // root rules, no dotted İ
        {"ǆungla", "Ǆungla"},                                            // upper case, not title case
        {"ﬁx", "FIx"},   {"Hallo", "Hallo"}, {"1a", "1a"},
        {"\xff" "a", "\xff" "a"}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(capitalize_first_letter(in), out) << in;
}

// One input with the expected text and the number of commands that must be counted for it.
struct StepCase {
    const char* text;
    const char* expected;
    std::uint32_t commands;
};

void expect_steps(L language, std::initializer_list<StepCase> cases) {
    for (const StepCase& c : cases) {
        // Fresh for each case, so that the expected count belongs to this text alone.
        Corrections counters;
        EXPECT_EQ(apply_spoken_commands(c.text, language, counters), c.expected) << c.text;
        EXPECT_EQ(counters.commands, c.commands) << c.text;
        // Compares the whole struct with one in which only commands is set, so the step fails here
        // if it touches any other counter.
        EXPECT_EQ(counters, (Corrections{.commands = c.commands})) << c.text;
    }
}

// In the first case the comma and the question mark attach to the word before them, the line break
// takes the blanks on both sides with it, and "bis" gets a capital after the break: three
// commands. Capital letters also follow a "?" that was already in the text, with no command
// counted.
TEST(SpokenCommands, German) {
    // In "Punkt für Punkt" the first word stays because nothing precedes it, while the last
    // becomes "." since "für" is no guard word. "Komma Punkt" counts two commands although only
    // the full stop survives. For glued words, "Zeilennummer" leaves "nnummer" after "Zeile", long
    // enough to split, but "Zeilen" leaves a single "n" and stays whole.
    expect_steps(L::De, {
        {"Hallo Komma wie geht es dir Fragezeichen neue Zeile bis bald", "Hallo, wie geht es dir?\nBis bald", 3},
        // The guarded full stop: not after a guard word, not before a number, never first.
        {"Das ist der Punkt", "Das ist der Punkt", 0},
        {"Seite Punkt drei", "Seite Punkt drei", 0},
        {"Seite Punkt 3,5", "Seite Punkt 3,5", 0},
        {"Punkt", "Punkt", 0},
        {"Punkt für Punkt", "Punkt für.", 1},
        {"Ende Punkt", "Ende.", 1},
        {"Ende Punkt neuer Satz", "Ende. Neuer Satz", 1},
        {"Ende Punkt. nichts", "Ende. Nichts", 1},
        // Recogniser punctuation on a command goes with it.
        {"Hallo Komma, Welt", "Hallo, Welt", 1},
        {"Hallo Komma Punkt", "Hallo.", 2},
        {"Was Fragezeichen Fragezeichen", "Was??", 2},
        // A break drops a comma before it, unless the comma was a command.
        {"Hallo, neue Zeile Welt", "Hallo\nWelt", 1},
        {"Hallo Komma neue Zeile Welt", "Hallo,\nWelt", 2},
        {"eins; neuer Absatz zwei", "eins\n\nZwei", 1},
        {"Hallo NEUE ZEILE welt", "Hallo\nWelt", 1},
        // Glued command words are split when at least three characters follow.
        {"neue Zeilehallo", "\nHallo", 1},
        {"neue Zeilennummer", "\nNnummer", 1},
        {"neue Zeilen", "neue Zeilen", 0},
        {"nächste Zeilemorgen, gut", "\nMorgen, gut", 1},
        {"Zeilehallo", "Zeilehallo", 0},
        {"Klammer auf Text Klammer zu", "(Text)", 2},
        {"Siehe Klammer auf Text Klammer zu Punkt", "Siehe (Text).", 3},
        {"Er sagt Anführungszeichen unten ja Anführungszeichen oben", "Er sagt „ja“", 2},
        {"Text Bindestrich Ende Schrägstrich Anfang", "Text-Ende/Anfang", 2},
        {"Hallo , Welt", "Hallo, Welt", 0},
        {"a  b\t\nc", "a b c", 0},
        {"Frage? antwort", "Frage? Antwort", 0},
        {"", "", 0},
        {" \n ", "", 0},
    });
}

TEST(SpokenCommands, English) {
    // The guard looks at the word before the whole phrase, so "the" protects the two-word "full
    // stop" as well as "period". An opening mark keeps the blank before it and drops the one after
    // it; a closing mark does the reverse. Text inside the quotes gets no capital.
    expect_steps(L::En, {
        {"the period", "the period", 0},
        {"It ends here full stop", "It ends here.", 1},
        {"the full stop", "the full stop", 0},
        {"wait period 5", "wait period 5", 0},
        {"wait question mark yes", "wait? Yes", 1},
        {"Hi new paragraph there", "Hi\n\nThere", 1},
        {"say open quote hi close quote", "say “hi”", 2},
        {"open bracket x close bracket", "(x)", 2},
        {"Dear Sir comma", "Dear Sir,", 1},
    });
}

TEST(SpokenCommands, OtherLanguagesAreNotTouched) {
    for (const L language : {L::Fr, L::Pt, L::Other}) {
        Corrections counters;
        // The double blank and the tab survive, so a language without a table bypasses even the
        // re-joining of words that German and English text goes through.
        EXPECT_EQ(apply_spoken_commands("Bonjour  Komma\tcomma", language, counters), "Bonjour  Komma\tcomma");
        EXPECT_EQ(counters.commands, 0u);
    }
}

// With an empty table the step only re-joins the words.
TEST(SpokenCommands, CustomAndEmptyTables) {
    // "stop" is also the middle word of "big stop now", so this table shows whether the longer
    // phrase is tried first. The kind "wave" is unknown on purpose.
    const CommandTable table = parse_rule_file(R"({
        "commands": [
            {"spoken": ["stop"], "insert": ".", "kind": "terminal", "guarded": true},
            {"spoken": ["big stop now"], "insert": "!", "kind": "terminal"},
            {"spoken": ["tilde"], "insert": "~", "kind": "wave"}
        ],
        "guardWords": ["no"]})");
    Corrections counters;
    // "big stop now" becomes "!" as one command and "then" gets a capital. The "stop" after the
    // guard word "no" stays a word, and the last one, after "x", becomes the full stop: two
    // commands.
    EXPECT_EQ(apply_spoken_commands("go big stop now then no stop x stop", table, counters), "go! Then no stop x.");
    // Has to be read before the next call, which is handed the same counters.
    EXPECT_EQ(counters.commands, 2u);
    // The unknown kind behaves like a join: the sign is set without blanks on either side.
    EXPECT_EQ(apply_spoken_commands("a tilde b", table, counters), "a~b");

    Corrections none;
    EXPECT_EQ(apply_spoken_commands("Hallo   Komma\nWelt", CommandTable{}, none), "Hallo Komma Welt");
    EXPECT_EQ(none.commands, 0u);
}

// The tables are built once per process, and earlier tests already ask for both. When this test is
// run alone, the threads themselves make the first request.
TEST(SpokenCommands, FirstUseFromManyThreads) {
    // Sized before the threads start and not resized afterwards. Each thread writes only its own
    // element, so no lock is needed.
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs; a reference could read a later number or a variable that is gone.
        threads.emplace_back([&, i] {
            Corrections c;
            // Odd indexes use German and even ones English, so both tables are requested at the
            // same time. The English table knows neither "Komma" nor "Punkt" and leaves the
            // sentence unchanged.
            results[i] = apply_spoken_commands("ja Komma nein Punkt", i % 2 ? L::De : L::En, c);
        });
    }
    // All threads must have finished before the results are read, and destroying a thread that is
    // still joinable would end the program.
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], i % 2 ? "ja, nein." : "ja Komma nein Punkt");
}

}  // namespace
}  // namespace dovar::text
