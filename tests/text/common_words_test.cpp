/*
 * Checks the built-in everyday-word lists both as raw text and through the lookup. read_list
 * breaks a list into comment lines and words, and the parameterised test holds these against the
 * expected headings, spelling rules and size. The remaining tests ask is_common_word directly,
 * with words it must find and words it must not.
 */
#include "dovar/text/common_words.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dovar/text/unicode.hpp"

namespace dovar::text {
namespace {

struct ListShape {
    std::vector<std::string> header;    // the comment lines before the first section
    std::vector<std::string> sections;  // the later comment lines, in order
    std::vector<std::string> words;     // every word, in order
};

// The first four "#" lines ahead of the words form the header, and a fifth counts as a section
// heading. An empty line also ends the header, as it takes the same path as a line of words.
ListShape read_list(std::string_view text) {
    ListShape shape;
    bool in_header = true;
    while (!text.empty()) {
        const auto end = text.find('\n');
        EXPECT_NE(end, std::string_view::npos) << "every line ends with a line feed";
        // Without this exit, a last line lacking its line feed would loop forever: npos + 1 wraps
        // to 0, so remove_prefix would cut nothing.
        if (end == std::string_view::npos) break;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.starts_with("#")) {
            (in_header && shape.header.size() < 4 ? shape.header : shape.sections).emplace_back(line);
            continue;
        }
        in_header = false;
        for (auto word : split_words(line)) shape.words.emplace_back(word);
    }
    return shape;
}

// Lower-case letters, an apostrophe or hyphen only between two letters.
bool is_plain_word(std::string_view word) {
    // The word must not be empty, as front() and back() below need a character.
    if (to_lowercase(word) != word) return false;
    // Digits need their own check, because the trim below keeps them.
    if (word.find_first_of("0123456789") != std::string_view::npos) return false;
    if (word.front() == '\'' || word.front() == '-' || word.back() == '\'' || word.back() == '-') return false;
    return trim_to_letters_and_digits(word) == word;
}

struct ListCase {
    const char* name;
    std::string_view (*text)() noexcept;
    std::size_t distinct_target;
    std::vector<std::string> sections;
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay beside
// ListCase.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class CommonWordList : public ::testing::TestWithParam<ListCase> {};

TEST_P(CommonWordList, HasTheLayoutAndSize) {
    const auto& param = GetParam();
    const ListShape shape = read_list(param.text());
    ASSERT_EQ(shape.header.size(), 4u);
    EXPECT_EQ(shape.sections, param.sections);

    // A word repeated across sections counts once towards the size.
    std::unordered_set<std::string> distinct;
    for (const auto& word : shape.words) {
        EXPECT_TRUE(is_plain_word(word)) << word;
        distinct.insert(word);
    }
    const double size = static_cast<double>(distinct.size());
    // A tenth either way is allowed: 3240 to 3960 words for the English target of 3600, 3420 to
    // 4180 for the German 3800.
    EXPECT_GE(size, 0.9 * static_cast<double>(param.distinct_target));
    EXPECT_LE(size, 1.1 * static_cast<double>(param.distinct_target));
}

// The headings must match the lists word for word and in order, so a changed section needs a
// change here too. The trailing function supplies the test-name suffix, which has to consist of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Lists, CommonWordList,
    ::testing::Values(
        ListCase{"English", common_words_text_en, 3600,
                 {"# Articles, pronouns, determiners", "# Prepositions and conjunctions", "# Adverbs and particles",
                  "# Numbers", "# Auxiliary and modal verbs", "# Common verbs with forms", "# Common nouns",
                  "# Common adjectives", "# Additional nouns", "# Additional adjectives and adverbs",
                  "# Office and everyday additions", "# Plural and verb forms of frequent words",
                  "# More frequent words"}},
        ListCase{"German", common_words_text_de, 3800,
                 {"# Artikel und Pronomen", "# Präpositionen und Konjunktionen", "# Adverbien und Partikeln",
                  "# Zahlwörter", "# Hilfs- und Modalverben", "# Häufige Verben mit gängigen Formen",
                  "# Häufige Substantive (Einzahl und Mehrzahl, gängige Fälle)",
                  "# Häufige Adjektive mit gängigen Endungen", "# Ergänzungen aus Büro und Alltag",
                  "# Weitere Substantive", "# Weitere Verben und Formen", "# Weitere Adjektive und Adverbien"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The names are looked up under Other, which also finds the German "der" in the next test.
TEST(CommonWords, HoldTheEverydayWordsAndNoNames) {
    for (const char* word : {"der", "das", "dass", "frau", "mann", "termin", "mit", "bitte"})
        EXPECT_TRUE(is_common_word(word, RecordingLanguage::De)) << word;
    for (const char* word : {"the", "of", "their", "there"})
        EXPECT_TRUE(is_common_word(word, RecordingLanguage::En)) << word;
    for (const char* word : {"maier", "meier", "meyer", "schulz", "schmidt", "hoffmann", "peter", "michael", "berlin",
                             "iphone", "gesellschafterversammlung"})
        EXPECT_FALSE(is_common_word(word, RecordingLanguage::Other)) << word;
}

// Lower-casing goes beyond ASCII, as "MÄNNER" shows, but a comma or blank left on the word makes
// the lookup miss, so callers have to trim first.
TEST(CommonWords, LookupLowerCasesButDoesNotTrim) {
    struct Case {
        const char* word;
        RecordingLanguage language;
        bool common;
    } cases[] = {
        {"Der", RecordingLanguage::De, true},   {"der,", RecordingLanguage::De, false},
        {"the", RecordingLanguage::De, false},  {"the", RecordingLanguage::Fr, true},
        {"der", RecordingLanguage::Other, true}, {"DASS", RecordingLanguage::De, true},
        {"dass", RecordingLanguage::En, false}, {"", RecordingLanguage::Other, false},
        {" der", RecordingLanguage::De, false}, {"MÄNNER", RecordingLanguage::De, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_common_word(c.word, c.language), c.common)
            << '"' << c.word << "\" language " << static_cast<int>(c.language);
}

}  // namespace
}  // namespace dovar::text
