/*
 * Checks how vocabulary is learned from a user's edits. An edit is first reduced to pairs of heard
 * and corrected words, each pair is then judged by sound, spelling and form, and accepted pairs go
 * into the stored profile as terms and replacements. The first two stages are tested as plain
 * functions. The whole procedure runs on a fixture with a profile file, a journal of its changes
 * and a fake clock; calls within one test build on the profile that earlier calls saved.
 */
#include "dovar/text/learning.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dovar/common/json_writer.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/text/profile.hpp"
#include "profile_fixture.h"

namespace dovar::text {

// Has to stand outside the unnamed namespace, because GoogleTest finds it through the namespace of
// LearnedItem. It prints heard before term, the reverse of the field order used in the
// expectations below.
void PrintTo(const LearnedItem& item, std::ostream* os) {
    *os << "{" << item.heard << " → " << item.term << ", others " << item.others.size() << ", added " << item.added
        << "}";
}

namespace {

namespace fs = std::filesystem;
using text_test::ProfileStoreTest;

// ---- candidates ----------------------------------------------------------------

TEST(LearnFromEdit, ReplacedGroupsWithTheirNameNeighbours) {
    // A replaced word grows by unchanged name-like neighbours, which go into both halves: when
    // Mayr becomes Meier after Hoffmann, the pair is "Hoffmann Mayr" and "Hoffmann Meier". This
    // stage does not judge the pairs, so a mere change of case such as "danke" to "Danke" comes
    // through here and is refused later for its equal key.
    struct Case {
        const char* old_text;
        const char* new_text;
        std::vector<VocabularyPair> candidates;
    } cases[] = {
        // 'Frau' is a common word and stays out.
        {"Termin mit Frau Maier", "Termin mit Frau Meyer", {{"Maier", "Meyer"}}},
        // A name in front is taken, but not across a full stop.
        {"Termin bei Hoffmann Mayr", "Termin bei Hoffmann Meier", {{"Hoffmann Mayr", "Hoffmann Meier"}}},
        {"Das war Hoffmann. Mayr kam", "Das war Hoffmann. Meier kam", {{"Mayr", "Meier"}}},
        // Behind as well, unless the candidate so far ends a sentence.
        {"Anruf von Mayr Hoffmann heute", "Anruf von Meier Hoffmann heute", {{"Mayr Hoffmann", "Meier Hoffmann"}}},
        {"Anruf von Mayr. Hoffmann heute", "Anruf von Meier. Hoffmann heute", {{"Mayr", "Meier"}}},
        // Only when the first new word is capitalised.
        {"Termin bei Hoffmann mayr", "Termin bei Hoffmann meier", {{"mayr", "meier"}}},
        // At most four words in all.
        {"mit Pelwig Zorbak Quillon Vestrum Mayr", "mit Pelwig Zorbak Quillon Vestrum Meier",
         {{"Zorbak Quillon Vestrum Mayr", "Zorbak Quillon Vestrum Meier"}}},
        // Several words on one side; punctuation is not part of a word.
        {"Format a vier", "Format A4", {{"a vier", "A4"}}},
        {"bitte an i phone!", "bitte an iPhone!", {{"i phone", "iPhone"}}},
        {"Ist das Maier?", "Ist das Meyer!", {{"Maier", "Meyer"}}},
        // Each replaced group by itself, in text order.
        {"Mayr und Schmitt kamen", "Meier und Schmidt kamen", {{"Mayr", "Meier"}, {"Schmitt", "Schmidt"}}},
        // Five words on a side, pure insertions and deletions, and edits of
        // punctuation only give nothing.
        {"Wir sehen alpha beta gamma delta epsilon morgen", "Wir sehen Omega morgen", {}},
        {"Wir sehen Omega morgen", "Wir sehen alpha beta gamma delta epsilon morgen", {}},
        {"Wir sehen uns", "Wir sehen uns morgen", {}},
        {"Wir sehen uns morgen", "Wir sehen uns", {}},
        {"Gut, danke", "Gut. Danke", {{"danke", "Danke"}}},
        {"Gut - danke", "Gut danke", {}},
        {"", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(learn_from_edit(c.old_text, c.new_text), c.candidates) << c.old_text;
}

// The key drops case, spaces and punctuation, so "i-Phone 15!" and "iphone15" are the same word.
// Unlike the folding for names it keeps "ß" and does not write "ss". A name-like word starts with
// a capital letter, has at least three characters and is common in neither German nor English.
TEST(LearningKeys, ComparisonKeyAndNameLikeWords) {
    EXPECT_EQ(normalize_word_key("i-Phone 15!"), "iphone15");
    EXPECT_EQ(normalize_word_key("STRAẞE"), "straße");
    EXPECT_EQ(normalize_word_key("…"), "");
    EXPECT_TRUE(is_name_like_word("Hoffmann"));
    EXPECT_TRUE(is_name_like_word("Ærø"));
    EXPECT_FALSE(is_name_like_word("Frau"));  // common
    EXPECT_FALSE(is_name_like_word("Format"));  // common in English
    EXPECT_FALSE(is_name_like_word("Li"));  // too short
    EXPECT_FALSE(is_name_like_word("hoffmann"));
    EXPECT_FALSE(is_name_like_word("4Meier"));
    EXPECT_FALSE(is_name_like_word(""));
}

// ---- judgement -----------------------------------------------------------------

TEST(LearningJudgement, SoundAlikesNamesAndTermsPass) {
    // Going by the remarks on the cases, a score of 4 fails and 6 passes. Some pairs are refused
    // however alike they sound: those with the same key, those that differ by a grammatical
    // ending, those made of common words and those whose correction has no letter. The language
    // decides which words are common and which sound code is used.
    constexpr auto de = RecordingLanguage::De;
    constexpr auto en = RecordingLanguage::En;
    struct Case {
        const char* heard;
        const char* corrected;
        RecordingLanguage language;
        bool accepted;
    } cases[] = {
        {"Maier", "Meyer", de, true},                   // 4 + 3: Cologne code 67 on both sides
        {"Maier", "Schulz", de, false},                 // 67 against 858 and far apart: 4
        {"Hoffmann Mayr", "Hoffmann Meier", de, true},  // two capitalised words: 6
        {"a vier", "A4", de, true},                     // letter and digit: 7
        {"GPT vier", "GPT4", de, true},
        {"Mac Kay", "McKay", en, true},                 // inner capital
        {"i phone", "iPhone", de, false},               // the same key
        {"Meier", "MEIER", de, false},
        {"Kai", "KI", de, false},                       // two letters, not distinctive
        {"vier", "44", de, false},                      // no letter
        {"Gesellschafterversammlungen", "Gesellschafterversammlung", de, false},  // ending "en"
        {"Tesla", "Teslas", de, false},                 // ending "s"
        {"das", "dass", de, false},                     // common words only
        {"their", "there", en, false},
        {"dort", "there", de, true},                    // not common in German; codes 272 and 27 are near
        {"Schmitz", "Schmidt", de, true},               // codes 868 and 862 differ, spellings are near (0.71)
        {"Kowalsky", "Kowalski", de, true},
        {"Smyth", "Smith", en, true},                   // Double Metaphone SM0 on both sides
        {"Quartz", "Bommel", en, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(accept_learning_candidate(c.heard, c.corrected, c.language), c.accepted)
            << c.heard << " → " << c.corrected;
}

// ---- the whole procedure ---------------------------------------------------------

class LearningTest : public ProfileStoreTest {
protected:
    // Runs the whole procedure with the fixture's clock. Without segments there is nothing to
    // search for other uses, so the default index 0 points at nothing and does no harm.
    std::vector<LearnedItem> learn(std::string_view old_text, std::string_view new_text,
                                   RecordingLanguage language = RecordingLanguage::De,
                                   std::span<const Segment> segments = {}, std::size_t edited = 0) {
        return learn_from_segment_edit(old_text, new_text, language, segments, edited, clock_);
    }

    // Numbered names keep the terms distinct. The learned list stays empty, so they count as terms
    // the user entered.
    static Profile with_terms(std::size_t count) {
        Profile p;
        for (std::size_t i = 0; i < count; ++i) p.terms.push_back("Begriff" + std::to_string(i));
        return p;
    }

    // The time stamps of replacements come from this clock, which lets the tests compare them to
    // the millisecond.
    FakeClock clock_{1'700'000'000'000};
};

TEST_F(LearningTest, LearnsASoundAlikeAndConfirmsItTheSecondTime) {
    auto first = learn("Termin mit Frau Maier", "Termin mit Frau Meyer");
    EXPECT_EQ(first, (std::vector<LearnedItem>{{"Meyer", "Maier", {}, true}}));
    Profile p = load_profile();
    EXPECT_EQ(p.terms, std::vector<std::string>{"Meyer"});
    EXPECT_EQ(p.learned, std::vector<std::string>{"Meyer"});
    // The fields are the heard form, the term, how often the pair was confirmed and the time of
    // the last confirmation.
    EXPECT_EQ(p.replacements, (std::vector<Replacement>{{"Maier", "Meyer", 1, 1'700'000'000'000}}));
    EXPECT_EQ(journal(), std::vector<std::string>{"profile:*"});

    // Another learned term after it, so that moving to the end shows.
    ASSERT_TRUE(learn("Anruf von Kowalsky", "Anruf von Kowalski").size() == 1);
    clock_.set_ms(1'700'000'500'000);
    auto second = learn("Frau Maier kommt", "Frau Meyer kommt");
    // The term is already in the profile, so the pair is reported but not as added.
    EXPECT_EQ(second, (std::vector<LearnedItem>{{"Meyer", "Maier", {}, false}}));
    p = load_profile();
    // The learned list runs from the longest unconfirmed to the latest, and a confirmation moves
    // its term to the end. The term list below keeps its order.
    EXPECT_EQ(p.learned, (std::vector<std::string>{"Kowalski", "Meyer"}));
    EXPECT_EQ(p.terms, (std::vector<std::string>{"Meyer", "Kowalski"}));
    ASSERT_EQ(p.replacements.size(), 2u);
    EXPECT_EQ(p.replacements[0], (Replacement{"Maier", "Meyer", 2, 1'700'000'500'000}));

    // The same heard form corrected otherwise starts over.
    learn("Frau MAIER kommt", "Frau Mayer kommt");
    p = load_profile();
    // "MAIER" and "Maier" have the same key, so the entry is overwritten in place and not joined
    // by a second one. The count goes back to 1 because the target changed.
    EXPECT_EQ(p.replacements[0], (Replacement{"MAIER", "Mayer", 1, 1'700'000'500'000}));
}

TEST_F(LearningTest, NothingIsLearnedFromRejectedEdits) {
    EXPECT_TRUE(learn("Frau Maier", "Frau Schulz").empty());
    EXPECT_TRUE(learn("bitte an i phone", "bitte an iPhone").empty());
    EXPECT_TRUE(learn("der Gesellschafterversammlungen", "der Gesellschafterversammlung").empty());
    EXPECT_TRUE(learn("Ich glaube das nicht", "Ich glaube dass nicht").empty());
    EXPECT_TRUE(learn("I saw their car", "I saw there car", RecordingLanguage::En).empty());
    // A save would create the file, so its absence shows that none of the five edits got as far as
    // saving.
    EXPECT_FALSE(fs::exists(profile_path()));
}

TEST_F(LearningTest, NameGroupsAndDistinctiveTermsAreLearned) {
    EXPECT_EQ(learn("Termin bei Hoffmann Mayr", "Termin bei Hoffmann Meier"),
              (std::vector<LearnedItem>{{"Hoffmann Meier", "Hoffmann Mayr", {}, true}}));
    // The full stop keeps Hoffmann out of the pair, so "Meier" becomes a term of its own beside
    // "Hoffmann Meier".
    EXPECT_EQ(learn("Das war Hoffmann. Mayr kam", "Das war Hoffmann. Meier kam"),
              (std::vector<LearnedItem>{{"Meier", "Mayr", {}, true}}));
    EXPECT_EQ(learn("Format a vier", "Format A4"), (std::vector<LearnedItem>{{"A4", "a vier", {}, true}}));
    EXPECT_EQ(load_profile().terms, (std::vector<std::string>{"Hoffmann Meier", "Meier", "A4"}));
}

TEST_F(LearningTest, OnlyTheFirstThreeAcceptedPairsAreLearned) {
    auto items = learn("Mayr und Schmitt und Kowalsky und Nowack", "Meier und Schmidt und Kowalski und Nowak");
    // All four pairs would pass the judgement; Nowak is left out by the limit alone.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].term, "Meier");
    EXPECT_EQ(items[1].term, "Schmidt");
    EXPECT_EQ(items[2].term, "Kowalski");
    EXPECT_EQ(load_profile().terms, (std::vector<std::string>{"Meier", "Schmidt", "Kowalski"}));
    // A rejected pair does not use up a place.
    items = learn("Frau Maier und Haus und Mayr", "Frau Schulz und Hauses und Meier");
    // Schulz is too far from Maier, and Hauses only adds an ending, so Mayr is the one pair left.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].heard, "Mayr");
}

TEST_F(LearningTest, ACommaOrSemicolonKeepsTheProfileButReportsThePair) {
    Profile before;
    before.terms = {"Alt"};
    ASSERT_TRUE(save_profile(before).has_value());
    const auto items = learn("Termin mit Miller Schmitt", "Termin mit Müller,Schmidt");
    // A false last field has several meanings: the term was known already, the list was full or,
    // as here, the term cannot be stored. It does not tell a caller that the profile holds the
    // term.
    EXPECT_EQ(items, (std::vector<LearnedItem>{{"Müller,Schmidt", "Miller Schmitt", {}, false}}));
    const Profile after = load_profile();
    EXPECT_EQ(after.terms, std::vector<std::string>{"Alt"});
    EXPECT_TRUE(after.replacements.empty());
    // Saved all the same.
    EXPECT_EQ(journal(), (std::vector<std::string>{"profile:*", "profile:*"}));
}

TEST_F(LearningTest, AFullTermListMakesRoomByTheOldestLearnedTerm) {
    Profile full = with_terms(kProfileMaxTerms);
    // The front of the learned list is the oldest. Its spelling differs from "Begriff7" on
    // purpose, as the term to remove has to be found regardless of case.
    full.learned = {"BEGRIFF7", "Begriff3"};
    ASSERT_TRUE(save_profile(full).has_value());

    const auto items = learn("mit Frau Maier", "mit Frau Meyer");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].added);
    const Profile p = load_profile();
    EXPECT_EQ(p.terms.size(), kProfileMaxTerms);
    EXPECT_EQ(std::ranges::count(p.terms, "Begriff7"), 0);
    EXPECT_EQ(p.terms.back(), "Meyer");
    // The removed term leaves both lists; otherwise the learned list would name a term that no
    // longer exists.
    EXPECT_EQ(p.learned, (std::vector<std::string>{"Begriff3", "Meyer"}));
}

TEST_F(LearningTest, AFullTermListWithoutLearnedTermsStillRecordsTheReplacement) {
    ASSERT_TRUE(save_profile(with_terms(kProfileMaxTerms)).has_value());
    const auto items = learn("mit Frau Maier", "mit Frau Meyer");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].added);
    const Profile p = load_profile();
    // Only learned terms may be pushed out. Terms the user entered stay, even if the new one then
    // finds no room.
    EXPECT_EQ(p.terms, with_terms(kProfileMaxTerms).terms);
    EXPECT_TRUE(p.learned.empty());
    EXPECT_EQ(p.replacements, (std::vector<Replacement>{{"Maier", "Meyer", 1, 1'700'000'000'000}}));
}

TEST_F(LearningTest, OtherSegmentsHoldingTheHeardWords) {
    // The search looks at the text that is shown: a display or edited text takes the place of the
    // plain one. Of the six, index 1 is the edited segment itself, 2 has the word only inside a
    // longer one and 4 now shows "Meyer", which leaves 0, 3 and 5. Case does not matter, and a
    // line break or comma ends a word.
    std::vector<Segment> segments(6);
    segments[0].text = "Gestern rief maier an.";
    segments[1].text = "Termin mit Frau Maier";  // the edited one
    segments[2].text = "Im Maierhof";             // not as a whole word
    segments[3].text = "x";
    segments[3].display = "Frau MAIER, bitte";
    segments[4].text = "Maier";
    segments[4].edited = "Meyer";                  // its shown text no longer holds it
    segments[5].text = "Frau\nMaier";
    const auto items = learn("Termin mit Frau Maier", "Termin mit Frau Meyer", RecordingLanguage::De, segments, 1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].others, (std::vector<std::size_t>{0, 3, 5}));
    // Fixes the key names and their order for whoever reads the JSON.
    EXPECT_EQ(json::to_json(items[0]), R"({"term":"Meyer","heard":"Maier","others":[0,3,5],"added":true})");
}

TEST_F(LearningTest, AFailedSaveDropsItsPair) {
    // The temporary file cannot be made where a folder of its name stands.
    fs::create_directory(storage::sealed_temp_path(profile_path()));
    // The pair passes the judgement, but it is reported only once it is saved, so a caller never
    // hears of a term that was lost.
    EXPECT_TRUE(learn("Termin mit Frau Maier", "Termin mit Frau Meyer").empty());
    EXPECT_FALSE(fs::exists(profile_path()));
    // A failed save leaves no journal entry either.
    EXPECT_TRUE(journal().empty());
}

TEST_F(LearningTest, ConcurrentEditsLoseNoPair) {
    // Both threads together add 100 different terms, so kProfileMaxTerms must be at least 100, or
    // older terms would be pushed out and the counts below would fail.
    constexpr int kPerThread = 50;
    // The tag keeps the words of the two threads apart: thread A corrects "QxA0a" to "QxA0b",
    // thread B "QxB0a" to "QxB0b".
    auto edits = [this](char tag) {
        for (int i = 0; i < kPerThread; ++i) {
            const std::string n = std::to_string(i);
            // Letters and digits: distinctive, always accepted.
            const auto items = learn(std::string("bitte Qx") + tag + n + "a", std::string("bitte Qx") + tag + n + "b");
            EXPECT_EQ(items.size(), 1u);
        }
    };
    std::thread a(edits, 'A');
    std::thread b(edits, 'B');
    a.join();
    b.join();
    const Profile p = load_profile();
    // Each edit reads the profile, changes it and writes it back. These three steps have to run as
    // one unit: if both threads read the same state, the later write would wipe out the other's
    // pair and fewer than 100 would remain.
    EXPECT_EQ(p.replacements.size(), 2u * kPerThread);
    EXPECT_EQ(p.terms.size(), 2u * kPerThread);
}

}  // namespace
}  // namespace dovar::text
