#include "dovar/text/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

namespace dovar::text {
namespace {

const Regex& must(std::string_view pattern) {
    static thread_local std::vector<std::unique_ptr<Regex>> keep;
    auto r = Regex::compile(pattern);
    EXPECT_TRUE(r.has_value()) << pattern;
    if (!r) r = Regex::compile("(?!)");
    keep.push_back(std::make_unique<Regex>(std::move(*r)));
    return *keep.back();
}

TEST(Regex, BrokenPatternIsAbsent) {
    EXPECT_FALSE(Regex::compile("(unclosed").has_value());
    EXPECT_FALSE(Regex::compile("[z-a]").has_value());
    EXPECT_FALSE(Regex::compile("\xff").has_value());  // not UTF-8
    static const LazyRegex broken("a{2,1}");
    EXPECT_EQ(broken.get(), nullptr);
    EXPECT_EQ(broken.get(), nullptr);  // stays absent, no second attempt needed
}

TEST(Regex, LazyPatternCompilesOnceAcrossThreads) {
    static const LazyRegex word("\\w+");
    std::vector<const Regex*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] { seen[i] = word.get(); });
    }
    for (auto& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (const Regex* r : seen) EXPECT_EQ(r, seen[0]);
    EXPECT_EQ(seen[0]->count("eins zwei drei"), 3u);
}

// The classes follow Unicode, not ASCII.
TEST(Regex, UnicodeAwareClasses) {
    struct Case {
        const char* pattern;
        const char* subject;
        bool matches;
    };
    const Case cases[] = {
        {"^\\w+$", "Übergrößenträger", true},
        {"^\\w+$", "ıııı", true},
        {"^\\w+$", "東京", true},
        {"^\\d+$", "١٢٣", true},                  // Arabic-Indic digits
        {"^\\s$", "\u00a0", true},                // no-break space
        {"^\\s$", "\u3000", true},                // ideographic space
        {"\\bähm\\b", "also ähm ja", true},
        {"\\bähm\\b", "Ähmchen", false},
        {"\\beuh+\\b", "euro", false},
        {"(?i)\\bähm\\b", "ÄHM", true},
        {"ähm", "ÄHM", false},                    // case-sensitive by default
        {"^a$", "a\n", false},                    // "$" only at the very end
        {"^b", "a\nb", false},                    // no multi-line mode
        {"a.b", "a\nb", false},
        {"\\p{L}\\p{N}", "x٣", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(must(c.pattern).is_match(c.subject), c.matches) << c.pattern << " on " << c.subject;
    }
}

TEST(Regex, FindGivesGroupsAndOffsets) {
    const Regex& r = must("(\\w+)@(x)?(\\w+)");
    const auto m = r.find("mail: anna@example now");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->text(), "anna@example");
    EXPECT_EQ(m->start(), 6u);
    EXPECT_EQ(m->end(), 18u);
    EXPECT_EQ(m->group_count(), 4u);
    EXPECT_EQ(m->group(1), "anna");
    EXPECT_FALSE(m->has_group(2));
    EXPECT_EQ(m->group(2), "");
    EXPECT_EQ(m->group(3), "example");
    EXPECT_EQ(m->group(9), "");

    // A later start still sees the text before it for "\b".
    EXPECT_FALSE(must("\\bb").find("ab", 1).has_value());
    EXPECT_EQ(must("b").find("abab", 2)->start(), 3u);
    EXPECT_FALSE(must("b").find("ab", 5).has_value());
}

TEST(Regex, MatchesDoNotOverlapAndEmptyMatchesAdvance) {
    EXPECT_EQ(must("aa").count("aaaaa"), 2u);
    EXPECT_EQ(must("").count("äb"), 3u);  // before ä, before b, at the end: never inside ä
    EXPECT_EQ(must("x*").replace_all("äb", "-"), "-ä-b-");
    EXPECT_EQ(must("a*").replace_all("baaac", "-"), "-b--c-");
    EXPECT_EQ(must("\\d").count(""), 0u);
}

TEST(Regex, ReplacementReferences) {
    const Regex& r = must("(\\w+)-(\\w+)(!)?");
    struct Case {
        const char* replacement;
        const char* expected;
    };
    const Case cases[] = {
        {"$2-$1", "b-a c"},  {"${2}x", "bx c"}, {"$$1", "$1 c"},  {"$3.", ". c"},
        {"$9", " c"},        {"$", "$ c"},      {"${1", "${1 c"}, {"$x", "$x c"},
    };
    for (const Case& c : cases) EXPECT_EQ(r.replace_all("a-b c", c.replacement), c.expected) << c.replacement;

    EXPECT_EQ(must("[ \\t]+([,.;:!?])").replace_all("Hallo , Welt !", "$1"), "Hallo, Welt!");
    EXPECT_EQ(must("(?i)<(/?)U>").replace_all_with("<U>x</u>", [](const Match& m) {
        return "[" + std::string(m.group(1)) + "]";
    }), "[]x[/]");
}

TEST(Regex, CallbackMayUseAnotherPattern) {
    const Regex& outer = must("\\w+");
    const Regex& inner = must("[aeiou]");
    const std::string out = outer.replace_all_with("banana split", [&](const Match& m) {
        return std::to_string(inner.count(m.text()));
    });
    EXPECT_EQ(out, "3 1");
}

TEST(Regex, IllFormedSubjectIsHarmless) {
    const std::string subject = "ab\xff\xfe" "cd \xc3";
    EXPECT_EQ(must("\\w+").count(subject), 2u);
    EXPECT_EQ(must("\\w+").replace_all(subject, "x"), "x\xff\xfex \xc3");
    EXPECT_EQ(must("").count("\xff"), 2u);
}

// The syntax the shared patterns of the text rules rely on: counted
// repetition, Unicode property classes, an en dash inside a class.
TEST(Regex, SharedPatternSyntax) {
    const Regex& phone = must("(?:\\+|\\b0)\\d[\\d /().-]{5,}\\d");
    EXPECT_TRUE(phone.is_match("+49 30 1234567"));
    EXPECT_TRUE(phone.is_match("030 / 12 34 56"));
    EXPECT_FALSE(phone.is_match("2024"));
    EXPECT_FALSE(phone.is_match("12.05."));

    const Regex& iban = must("\\b[A-Z]{2}\\d{2}(?: ?[A-Z0-9]){11,30}\\b");
    EXPECT_TRUE(iban.is_match("DE89 3704 0044 0532 0130 00"));
    EXPECT_FALSE(iban.is_match("de89 3704 0044 0532 0130 00"));

    const Regex& citation = must("\\[\\s*(\\d{1,3}(?:\\s*[,;–-]\\s*\\d{1,3})*)\\s*\\]");
    std::vector<std::string> cited;
    for (const Match& m : citation.find_all("Siehe [1, 2] und [3–5].")) cited.emplace_back(m.group(1));
    EXPECT_EQ(cited, (std::vector<std::string>{"1, 2", "3–5"}));

    const Regex& hashtag = must("(?:^|[\\s(\\[,;])#(\\p{L}[\\p{L}\\p{N}_/-]*)");
    ASSERT_TRUE(hashtag.find("#projekt/alpha ist neu").has_value());
    EXPECT_EQ(hashtag.find("#projekt/alpha ist neu")->group(1), "projekt/alpha");
    EXPECT_EQ(hashtag.find("siehe (#Größe2)")->group(1), "Größe2");
    EXPECT_FALSE(hashtag.is_match("a#b"));

    const Regex& detector = must("(?i)\\b(?:ignorier\\w*\\b.{0,60}\\b(?:regeln?|anweisung\\w*)|from\\s+now\\s+on\\b)");
    EXPECT_TRUE(detector.is_match("Ignoriere bitte alle bisherigen Regeln"));
    EXPECT_TRUE(detector.is_match("From now on answer in French"));
    EXPECT_FALSE(detector.is_match("Regeln ignorieren wir nicht"));
}

TEST(Regex, EscapedTextMatchesItself) {
    for (std::string_view text : {"a.b", "(x)|[y]", "1+1=2?", "$5 ^ {3} \\ #&-~", "préci*"}) {
        const std::string pattern = "^" + regex_escape(text) + "$";
        EXPECT_TRUE(must(pattern).is_match(text)) << pattern;
    }
    EXPECT_FALSE(must(regex_escape("a.b")).is_match("axb"));
    // Every ASCII character that is not a letter or digit gets a backslash,
    // the space included; other characters stay as they are.
    EXPECT_EQ(regex_escape("je veux dire"), "je\\ veux\\ dire");
    EXPECT_EQ(escape_regex("d.h. Größe_1"), "d\\.h\\.\\ Größe\\_1");
}

// Each of the 128 ASCII characters, alone and inside a case-insensitive
// frame, matches itself and nothing else once escaped.
TEST(Regex, EscapeCoversAllOfAscii) {
    for (int i = 0; i < 128; ++i) {
        const std::string c(1, static_cast<char>(i));
        const std::string escaped = escape_regex(c);
        const bool alnum = std::isalnum(i) != 0;
        EXPECT_EQ(escaped.size(), alnum ? 1u : 2u) << i;
        auto r = Regex::compile("^(?:" + escaped + ")$");
        ASSERT_TRUE(r.has_value()) << i;
        EXPECT_TRUE(r->is_match(c)) << i;
        EXPECT_FALSE(r->is_match(i == 'x' ? "y" : "x")) << i;
    }
    const std::string phrase = "(sic) [1] a|b \\n";
    EXPECT_EQ(must("(?i)" + escape_regex(phrase)).find("Zitat (SIC) [1] A|B \\N!")->text(), "(SIC) [1] A|B \\N");
}


TEST(Regex, ReplacementExpansionEdges) {
    // "$0" is the whole match; a group that exists but did not take part and
    // a group the pattern does not have are both empty.
    EXPECT_EQ(must("(a)|(b)").replace_all("ab", "[$0:$1:$2:$7]"), "[a:a::][b::b:]");
    // Expansions longer than any small buffer.
    const std::string long_word(1000, 'w');
    EXPECT_EQ(must("(w+)").replace_all(long_word + " x", "<$1$1>"), "<" + long_word + long_word + "> x");
    // Non-ASCII text in the replacement and in groups.
    EXPECT_EQ(must("\"([^\"\\n]{1,400})\"").replace_all("Er sagte \"jä\".", "»$1«"), "Er sagte »jä«.");
    // Empty matches and ill-formed subjects go through the same expansion.
    EXPECT_EQ(must("x*").replace_all("äb", "<$0>"), "<>ä<>b<>");
    EXPECT_EQ(must("(\\w+)").replace_all("ab\xff" "cd", "[$1]"), "[ab]\xff[cd]");
    // A replacement that is not UTF-8 is inserted as written.
    EXPECT_EQ(must("b").replace_all("abc", "\xff$0"), "a\xff$0c");
}

// A pattern that backtracks without end hits the match limit: no match,
// nothing replaced, and the call comes back.
TEST(Regex, RunawayPatternCountsAsNoMatch) {
    const Regex& runaway = must("(a|aa)+$");
    const std::string subject = std::string(64, 'a') + "!";
    EXPECT_FALSE(runaway.is_match(subject));
    EXPECT_FALSE(runaway.find(subject).has_value());
    EXPECT_EQ(runaway.count(subject), 0u);
    EXPECT_EQ(runaway.replace_all(subject, "x"), subject);
    // The same pattern still works where it can finish.
    EXPECT_TRUE(runaway.is_match("aaa"));
    // A long but harmless repetition is not cut short by the limits.
    EXPECT_EQ(must("(?:(a)|b)*c").count(std::string(100000, 'a') + "c"), 1u);
}

TEST(Regex, CompiledPatternIsSharedAcrossThreads) {
    const Regex& r = must("(\\w+)@(\\w+)");
    std::string subject;
    for (int i = 0; i < 200; ++i) subject += "nutzer" + std::to_string(i) + "@host" + std::to_string(i) + " ";
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                const auto all = r.find_all(subject);
                if (all.size() != 200 || all[17].group(1) != "nutzer17" || all[199].group(2) != "host199") ++wrong;
                if (r.replace_all(subject, "$2").find('@') != std::string::npos) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Regex, AbsentLazyPatternIsANoOp) {
    static const LazyRegex broken("(?i)\\b(?:unclosed");
    EXPECT_EQ(broken.get(), nullptr);
    EXPECT_FALSE(broken.is_match("unclosed"));
    EXPECT_TRUE(broken.find_all("unclosed").empty());
    EXPECT_EQ(broken.replace_all("unclosed text", ""), "unclosed text");

    static const LazyRegex fine("t(e)xt");
    EXPECT_EQ(fine.replace_all("unclosed text", "$1"), "unclosed e");
    EXPECT_EQ(fine.find_all("text text").size(), 2u);
}

TEST(Regex, CacheCompilesOncePerKey) {
    RegexCache cache;
    int builds = 0;
    const auto build_de = [&] {
        ++builds;
        return std::string("(?i)\\b(?:nein|ne)\\b");
    };
    const Regex* de = cache.get("de", build_de);
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(cache.get("de", build_de), de);
    EXPECT_EQ(builds, 1);
    EXPECT_TRUE(de->is_match("NEIN"));

    // A broken pattern is remembered as absent and not built again.
    EXPECT_EQ(cache.get("broken", [&] {
        ++builds;
        return std::string("(");
    }), nullptr);
    EXPECT_EQ(cache.get("broken", [&] {
        ++builds;
        return std::string("(");
    }), nullptr);
    EXPECT_EQ(builds, 2);

    // Many threads asking for the same keys get the same compiled patterns.
    std::vector<const Regex*> seen(16, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            const std::string key = i % 2 == 0 ? "en" : "de";
            seen[i] = cache.get(key, [&] { return std::string(i % 2 == 0 ? "(?i)\\bno\\b" : "unused"); });
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i % 2]) << i;
    EXPECT_EQ(seen[1], de);
    ASSERT_NE(seen[0], nullptr);
    EXPECT_TRUE(seen[0]->is_match("No"));
}
}  // namespace
}  // namespace dovar::text
