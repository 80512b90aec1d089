/*
 * Checks how apply_writing_preferences changes a text under three switches: capital Du forms, ss
 * for ß, and guillemets. The switches are no arguments but come from the current settings, so a
 * test publishes them with set() before it calls the function. The fixture gives every test its
 * own data folder and default settings, and takes both away afterwards.
 */
#include "dovar/text/writing_preferences.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/settings_testing.hpp"

namespace dovar::text {
namespace {

namespace fs = std::filesystem;
using L = RecordingLanguage;

// The switches go through the settings layer, as the front-end sets them.
class WritingPreferences : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X in place, so it needs a mutable string, and
        // folder_ can take the path only after the call.
        std::string pattern = (fs::temp_directory_path() / "dovar-prefs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        set_data_folder(folder_);
        // The settings are reached through free functions and not through the fixture, so without
        // this reset the switches of one test could reach the next.
        storage::testing::reset_settings_cell();
        ASSERT_TRUE(storage::publish_settings(storage::default_settings()));
    }
    // GoogleTest also runs this after a failed SetUp, when folder_ may still be empty. The
    // error_code overload keeps a failed removal from throwing.
    void TearDown() override {
        storage::testing::reset_settings_cell();
        clear_data_folder();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    // Starts from the current preferences, so fields other than the three switches keep their
    // values.
    static void set(bool du, bool ss, bool guillemets) {
        storage::Preferences p = storage::get_current_settings().preferences;
        p.duCapital = du;
        p.swissSs = ss;
        p.guillemets = guillemets;
        ASSERT_TRUE(storage::replace_preferences(p).has_value());
    }

    fs::path folder_;
};

struct Case {
    const char* text;
    L language;
    const char* expected;
};

void expect_all(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(apply_writing_preferences(c.text, c.language), c.expected) << c.text;
}

TEST_F(WritingPreferences, DuCapitalForGermanOnly) {
    set(true, false, false);
    // Only whole words are raised, also before punctuation: Dunkelheit and dumm merely begin alike
    // and stay. Forms that already have a capital, DU among them, are left as they are.
    expect_all({
        {"Kannst du mir deine Nummer geben? Ich rufe euch an.", L::De,
         "Kannst Du mir Deine Nummer geben? Ich rufe Euch an."},
        {"dein, deines, euren und eures", L::De, "Dein, Deines, Euren und Eures"},
        {"Dunkelheit, Dirigent, dumm, Eurem, dürfen", L::De, "Dunkelheit, Dirigent, dumm, Eurem, dürfen"},
        {"DU und Du", L::De, "DU und Du"},
        {"the German word du", L::En, "the German word du"},
        {"du", L::Other, "du"},
    });
}

TEST_F(WritingPreferences, SwissSsForGermanOnly) {
    set(false, true, false);
    expect_all({
        {"Straße, Fuß und Maß", L::De, "Strasse, Fuss und Mass"},
        {"Straße", L::Fr, "Straße"},
        {"du", L::De, "du"},  // duCapital is off
    });
}

TEST_F(WritingPreferences, GuillemetsForEveryLanguage) {
    set(false, false, true);
    // At most 400 characters may stand between two straight quotes: 400 are converted, 401 leave
    // both quotes alone. The 400 umlauts take 800 bytes and still convert, so the limit counts
    // characters.
    const std::string span400(400, 'x');
    const std::string span401(401, 'x');
    const std::string umlauts400 = [] {
        std::string s;
        for (int i = 0; i < 400; ++i) s += "ä";
        return s;
    }();
    // The low quote turns into » and the high quote “ into «, which fits German. English opens
    // with that same “, hence «so”. Straight quotes have no direction and are converted only as a
    // pair with text between them on one line.
    expect_all({
        {"Er sagte \"ja\".", L::De, "Er sagte »ja«."},
        {"„so“ und „so“", L::De, "»so« und »so«"},
        {"“so”", L::En, "«so”"},  // the English closing quote stays
        {"\"a\" und \"b\"", L::Fr, "»a« und »b«"},
        {"ein \" allein", L::De, "ein \" allein"},
        {"\"\"", L::De, "\"\""},                    // nothing between the quotes
        {"\"über\nzwei\"", L::De, "\"über\nzwei\""},  // never across a line break
    });
    EXPECT_EQ(apply_writing_preferences("\"" + span400 + "\"", L::En), "»" + span400 + "«");
    EXPECT_EQ(apply_writing_preferences("\"" + span401 + "\"", L::En), "\"" + span401 + "\"");
    // Characters, not bytes.
    EXPECT_EQ(apply_writing_preferences("\"" + umlauts400 + "\"", L::De), "»" + umlauts400 + "«");
}

TEST_F(WritingPreferences, AllThreeTogether) {
    set(true, true, true);
    EXPECT_EQ(apply_writing_preferences("„Weißt du das?“ fragte er. \"Ja\"", L::De), "»Weisst Du das?« fragte er. »Ja«");
}

TEST_F(WritingPreferences, SwitchesOffGiveTheTextBackByteForByte) {
    set(false, false, false);
    // The first text has something for each switch, so a switch that wrongly stayed on would show.
    // The input itself is the expected value, broken bytes included.
    for (const char* text : {"du Straße „so“ \"ja\"", "", " \n\t ", "\xff\xfe du \xc3", "\"\xff\""}) {
        for (const L language : {L::De, L::En, L::Tr}) EXPECT_EQ(apply_writing_preferences(text, language), text);
    }
}

// Each call reads the current settings; the defaults have duCapital on.
TEST_F(WritingPreferences, ReadsTheSettingsAtEachCall) {
    // No set() has run yet, so this sees the defaults from SetUp; ß stays, so swissSs is off
    // there.
    EXPECT_EQ(apply_writing_preferences("weißt du", L::De), "weißt Du");
    set(false, true, false);
    EXPECT_EQ(apply_writing_preferences("weißt du", L::De), "weisst du");
    set(true, false, false);
    EXPECT_EQ(apply_writing_preferences("weißt du", L::De), "weißt Du");
}

TEST_F(WritingPreferences, IllFormedTextIsHarmless) {
    set(true, true, true);
    // Broken bytes pass through as they are and are not turned into U+FFFD, while the word between
    // them is still raised.
    EXPECT_EQ(apply_writing_preferences("\xff du \xc3", L::De), "\xff Du \xc3");
    EXPECT_EQ(apply_writing_preferences("", L::De), "");
    EXPECT_EQ(apply_writing_preferences(" \n ", L::De), " \n ");
}

}  // namespace
}  // namespace dovar::text
