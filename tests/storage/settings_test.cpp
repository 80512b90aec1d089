// The settings record as JSON: defaults, the strict reader, both writers and
// the prompt list. Nothing here touches the process-wide copy.

#include "dovar/storage/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>
#include "support/test_paths.h"

namespace dovar::storage {
namespace {

using Strings = std::vector<std::string>;

// New records get a random id, so tests that compare whole texts put this one in its place.
constexpr const char* kFixedId = "3f2b8c1e-9a4d-4e7b-8c2f-1d5e6a7b8c9d";

// Sets the locale variables for one test and puts the old values back.
class LocaleEnv {
public:
    // Clears all four variables, so the language given here is the only one the locale lookup can
    // find. With a null pointer none of them is set. The environment belongs to the whole process,
    // so no other thread should be reading it meanwhile.
    explicit LocaleEnv(const char* language) {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            // Copies the text before the variable is unset, since the pointer from getenv may not
            // stay valid. An absent optional marks a variable that was not set, which is different
            // from one that was set to empty text.
            saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
        if (language) ::setenv("LANGUAGE", language, 1);
    }
    // Relies on saved_ having one entry for each name in the same order. A variable that did not
    // exist before is removed again, not set to empty text.
    ~LocaleEnv() {
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            if (saved_[i]) {
                ::setenv(kNames[i], saved_[i]->c_str(), 1);
            } else {
                ::unsetenv(kNames[i]);
            }
        }
    }

private:
    static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::optional<std::string>> saved_;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every key away from its default, with texts that need escapes.
Settings unusual_settings() {
    // Shared by the round trip and the writer tests. Changing a value here means changing the
    // texts those tests search for.
    Settings s;
    s.installationId = kFixedId;
    s.hotkey = "Ctrl+Alt+\"D\"";
    s.handsFreeHotkey.reset();
    s.commandHotkey = "Cmd+\\";
    s.mode = RecognitionMode::Online;
    s.inputDevice = "USB-Mikrofon \xC3\xBC\n";
    s.pillAnchor = "top-left";
    // The upper-case key is for the order check: in byte order "B" comes before "embed".
    s.activeModels = {{"llm-fast", "qwen"}, {"embed", "e5"}, {"B", "upper first"}};
    // A tab, which JSON must escape, next to a letter outside ASCII, which is written raw.
    s.promptOverrides = {{"polish.de", "Bitte\tglätten"}};
    s.tapHintShown = true;
    s.backgroundHintShown = true;
    s.onboardingDone = true;
    s.lastLanguage = "fr";
    s.preferences.duCapital = false;
    s.preferences.pauseMusic = true;
    s.barAlwaysVisible = false;
    s.spokenLanguages = {"fr", "en", "deu"};
    s.dedivRecognition = true;
    s.editHintShown = true;
    s.learnFromEdits = false;
    s.cloudBase = "https://cloud.example";
    s.searchRerank = "on";
    s.detectTypes = true;
    s.brainEnabled = true;
    s.brainAutoInclude = false;
    s.brainExcludedFolders = {"f1", "f2"};
    s.brainExcludedLabels = {"l1"};
    s.strictOffline = true;
    s.sync.enabled = true;
    s.sync.audio = true;
    s.sync.library = false;
    s.sync.sharedFolders = {"folder-a"};
    return s;
}

TEST(SettingsDefaults, FileOfTheDefaultsMatchesTheGoldenBytes) {
    // The default languages depend on the locale. With "en_US" the list is the same on every
    // machine, as the stored file requires.
    LocaleEnv env("en_US");
    Settings s = default_settings();
    s.installationId = kFixedId;
    const std::string golden = read_file(std::string(DOVAR_STORAGE_FIXTURES) + "/settings_defaults.json");
    // A fixture that cannot be opened reads as empty text; stopping here gives a clearer failure
    // than a long difference below.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(settings_file_text(s), golden);
    // The compact form is the same members without any white space.
    std::string compact;
    // Tracks whether the scan is inside a string, so that only the white space between members is
    // removed and blanks within a value stay.
    bool in_string = false;
    for (std::size_t i = 0; i < golden.size(); ++i) {
        const char c = golden[i];
        // A quote after a backslash is part of the text and must not end the string.
        if (c == '"' && (i == 0 || golden[i - 1] != '\\')) in_string = !in_string;
        // Blanks and line feeds are the only characters dropped, so any other indentation in the
        // stored file would show as a difference.
        if (in_string || (c != ' ' && c != '\n')) compact += c;
    }
    EXPECT_EQ(settings_to_json(s), compact);
}

TEST(SettingsDefaults, NewInstallationIdsAreVersionFourUuidText) {
    const std::string a = new_installation_id();
    const std::string b = new_installation_id();
    EXPECT_NE(a, b);
    for (const std::string& id : {a, b}) {
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t i = 0; i < id.size(); ++i) {
            // The dashes divide 32 hexadecimal digits into groups of 8, 4, 4, 4 and 12, which
            // makes 36 characters.
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                EXPECT_EQ(id[i], '-') << id;
            } else {
                // Lower case only; upper-case digits would also be a valid UUID, but not the form
                // that is written here.
                EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
            }
        }
        // Index 14 is the first digit of the third group and holds the version.
        EXPECT_EQ(id[14], '4') << id;
        // Index 19 opens the fourth group. Its top two bits are the variant, binary 10, which
        // leaves 8, 9, a and b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    }
}

TEST(SettingsDefaults, SpokenLanguagesFollowTheLocale) {
    // The part before "-" or "_" counts, in lower case, and English follows unless it is already
    // the first: "pt_BR" gives pt and en, "en_US" only en. A language part that does not have two
    // letters, such as "fil" or "x", falls back to German and English.
    const std::vector<std::pair<std::string, Strings>> cases = {
        {"pt_BR", {"pt", "en"}}, {"en-US", {"en"}}, {"en_US", {"en"}},      {"zh-Hans", {"zh", "en"}},
        {"fil", {"de", "en"}},   {"", {"de", "en"}}, {"DE_at", {"de", "en"}}, {"EN", {"en"}},
        {"x", {"de", "en"}},
    };
    for (const auto& [locale, expected] : cases) EXPECT_EQ(spoken_languages_for_locale(locale), expected) << locale;

    {
        // The encoding after the dot must not disturb the language in front of it.
        LocaleEnv env("pt_BR.UTF-8");
        EXPECT_EQ(default_spoken_languages(), (Strings{"pt", "en"}));
    }
    {
        // With no locale variable set, the fallback list is used, and a new settings record takes
        // the same list.
        LocaleEnv none(nullptr);
        EXPECT_EQ(default_spoken_languages(), (Strings{"de", "en"}));
        EXPECT_EQ(default_settings().spokenLanguages, (Strings{"de", "en"}));
    }
}

TEST(SettingsJson, BothFormsReadBackWhatTheyWrote) {
    const Settings s = unusual_settings();
    // The indented file text is read directly, while the compact text below goes through a parsed
    // tree. Both readers must give the same record.
    auto from_file = settings_from_json(settings_file_text(s));
    ASSERT_TRUE(from_file.has_value()) << from_file.error().message;
    // Compares the complete record, so a member that a writer or reader forgets shows here, given
    // that it was set away from its default.
    EXPECT_EQ(*from_file, s);

    auto tree = json::parse_value(settings_to_json(s));
    ASSERT_TRUE(tree.has_value());
    // The reader takes the tree by move, so it must not be used after this call.
    auto from_value = settings_from_value(std::move(*tree));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().message;
    EXPECT_EQ(*from_value, s);
}

TEST(SettingsJson, WritersKeepRecordOrderAndByteOrderedMaps) {
    Settings s = unusual_settings();
    // Taken before the two members are reset below, so the later checks on this text still see the
    // record as it was built.
    const std::string compact = settings_to_json(s);
    // Map members in byte order: upper case before lower case.
    EXPECT_NE(compact.find(R"("activeModels":{"B":"upper first","embed":"e5","llm-fast":"qwen"})"),
              std::string::npos);
    // cloudBase sits between learnFromEdits and searchRerank when present ...
    EXPECT_NE(compact.find(R"("learnFromEdits":false,"cloudBase":"https://cloud.example","searchRerank":"on")"),
              std::string::npos);
    // ... and is left out when absent, while absent optional texts are null.
    s.cloudBase.reset();
    // An absent input device is written as null, whereas an absent cloud base has no key at all. A
    // reader of the file has to expect both forms.
    s.inputDevice.reset();
    const std::string without = settings_to_json(s);
    EXPECT_EQ(without.find("cloudBase"), std::string::npos);
    EXPECT_NE(without.find(R"("learnFromEdits":false,"searchRerank":"on")"), std::string::npos);
    EXPECT_NE(without.find(R"("handsFreeHotkey":null)"), std::string::npos);
    EXPECT_NE(without.find(R"("inputDevice":null)"), std::string::npos);
    // Escapes as JSON has them, other characters raw.
    EXPECT_NE(compact.find(R"("hotkey":"Ctrl+Alt+\"D\"","handsFreeHotkey":null,"commandHotkey":"Cmd+\\")"),
              std::string::npos);
    // The two bytes of the umlaut stay as they are; the line feed becomes a backslash and an "n".
    EXPECT_NE(compact.find("\"USB-Mikrofon \xC3\xBC\\n\""), std::string::npos);
}

TEST(SettingsJson, SyncPrefsWriterIsTheSettingsSyncMember) {
    const Settings s = unusual_settings();
    std::string out;
    json::Writer<std::string> w(out);
    w.begin_object();
    // A member in front makes sure that the function works in the middle of an object, where a
    // comma is needed before its key.
    w.key("before");
    w.u64(1);
    write_sync_prefs(w, "prefs", s.sync);
    w.end_object();
    // Only some of these members were set in the test record; the others show the defaults, such
    // as recordings on and chats off.
    const std::string object =
        R"({"enabled":true,"recordings":true,"knowledge":true,"documents":true,"library":false,)"
        R"("audio":true,"chats":false,"sharedFolders":["folder-a"]})";
    EXPECT_EQ(out, R"({"before":1,"prefs":)" + object + "}");
    // The closing brace right after the object also pins sync as the last member of the settings.
    EXPECT_NE(settings_to_json(s).find(R"("strictOffline":true,"sync":)" + object + "}"), std::string::npos);
}

TEST(SettingsJson, MissingKeysTakeTheirDefaults) {
    // Has to live until default_settings() is called below, since both records take their
    // languages from the same locale.
    LocaleEnv env("pt_BR");
    auto a = settings_from_json("{}");
    // JSON allows these four white space characters around the value, before it as well as after
    // it.
    auto b = settings_from_json(" \t\r\n{} \r\n\t ");
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    // A fresh installation id each time; everything else the defaults.
    EXPECT_EQ(a->installationId.size(), 36u);
    EXPECT_NE(a->installationId, b->installationId);
    Settings expected = default_settings();
    // The id is the one member that cannot be predicted, so it is copied before the records are
    // compared.
    expected.installationId = a->installationId;
    EXPECT_EQ(*a, expected);
    EXPECT_EQ(a->spokenLanguages, (Strings{"pt", "en"}));

    // Inside the nested records too; unknown keys of any shape are skipped.
    auto partial = settings_from_json(
        R"({"preferences":{"swissSs":true},"sync":{"audio":true,"extra":[1,{"x":null}]},)"
        R"("future":{"a":[true]},"installationId":"kept"})");
    // The nested records are filled member by member like the outer one, and an unknown key is
    // passed over together with its whole value, however deep that is.
    ASSERT_TRUE(partial.has_value()) << partial.error().message;
    EXPECT_EQ(partial->installationId, "kept");
    // Starts from a default record and sets the one switch that the text names, so every other
    // switch is checked as well.
    Preferences prefs;
    prefs.swissSs = true;
    EXPECT_EQ(partial->preferences, prefs);
    SyncPrefs sync;
    sync.audio = true;
    EXPECT_EQ(partial->sync, sync);
}

TEST(SettingsJson, OptionalTextsTellMissingFromNull) {
    // The shortcut has a default, so leaving it out gives "Fn+Space" and only null switches it
    // off. The cloud base has none, so a missing key and null come to the same.
    struct Case {
        const char* text;
        std::optional<std::string> hands_free;
        std::optional<std::string> cloud_base;
    };
    const Case cases[] = {
        {"{}", "Fn+Space", std::nullopt},
        {R"({"handsFreeHotkey":null})", std::nullopt, std::nullopt},
        {R"({"handsFreeHotkey":"   "})", "   ", std::nullopt},  // not normalised on reading
        {R"({"cloudBase":null})", "Fn+Space", std::nullopt},
        {R"({"cloudBase":"http://127.0.0.1:9"})", "Fn+Space", "http://127.0.0.1:9"},
    };
    for (const Case& c : cases) {
        auto s = settings_from_json(c.text);
        ASSERT_TRUE(s.has_value()) << c.text;
        // The text of three blanks comes back unchanged; turning it into an absent shortcut is
        // left to saving.
        EXPECT_EQ(s->handsFreeHotkey, c.hands_free) << c.text;
        EXPECT_EQ(s->cloudBase, c.cloud_base) << c.text;
    }
}

TEST(SettingsJson, RecognitionModeIsReadAsMode) {
    // The old name is still accepted on its own. Together with "mode" it counts as a repeated key
    // and fails, as the damaged texts further down show.
    auto old_key = settings_from_json(R"({"recognitionMode":"online"})");
    ASSERT_TRUE(old_key.has_value());
    EXPECT_EQ(old_key->mode, RecognitionMode::Online);
    // Rewritten under the new key only.
    const std::string text = settings_file_text(*old_key);
    EXPECT_NE(text.find("\"mode\": \"online\""), std::string::npos);
    EXPECT_EQ(text.find("recognitionMode"), std::string::npos);
}

TEST(SettingsJson, ValuesAreNotNormalisedOnReading) {
    // Saving would change every one of these values, so the test shows that reading alone does
    // not. An empty shortcut stays a present, empty text.
    auto s = settings_from_json(R"({"pillAnchor":"Top-Left","spokenLanguages":["DE","x"],"handsFreeHotkey":""})");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->pillAnchor, "Top-Left");
    EXPECT_EQ(s->spokenLanguages, (Strings{"DE", "x"}));
    EXPECT_EQ(s->handsFreeHotkey, std::optional<std::string>(""));
}

TEST(SettingsJson, TheArrayFormReadsInRecordOrder) {
    // Values are matched by position here, so the order of the members is part of the format. Five
    // values are enough; the list may stop early.
    auto short_form = settings_from_json(R"(["id-1","F5",null,"F6","online"])");
    ASSERT_TRUE(short_form.has_value()) << short_form.error().message;
    EXPECT_EQ(short_form->installationId, "id-1");
    EXPECT_EQ(short_form->hotkey, "F5");
    EXPECT_EQ(short_form->handsFreeHotkey, std::nullopt);
    EXPECT_EQ(short_form->commandHotkey, "F6");
    EXPECT_EQ(short_form->mode, RecognitionMode::Online);
    EXPECT_EQ(short_form->pillAnchor, "bottom-center");  // the rest: defaults

    // All 28 values, nested records in either shape; a 29th fails.
    const std::string full =
        R"(["id-2","Fn",null,"Fn+Ctrl","offline",null,"top-right",{},{"a.de":"x"},true,false,false,null,)"
        R"([false],true,["fr"],false,false,true,null,"auto",false,false,true,[],[],false,{"enabled":true}])";
    // The eighth value is the empty model map and the twentieth the cloud base. In this form the
    // cloud base has its place even when it is null, or the values after it would shift.
    auto all = settings_from_json(full);
    ASSERT_TRUE(all.has_value()) << all.error().message;
    EXPECT_EQ(all->pillAnchor, "top-right");
    // The preferences came as an array with one value, which goes to the first switch; din5008
    // below keeps its default.
    EXPECT_FALSE(all->preferences.duCapital);
    EXPECT_TRUE(all->preferences.din5008);
    EXPECT_EQ(all->promptOverrides.at("a.de"), "x");
    EXPECT_TRUE(all->sync.enabled);
    EXPECT_FALSE(all->cloudBase.has_value());

    std::string too_long = full;
    // Goes in just before the closing bracket, so the text is still valid JSON and only the number
    // of values is wrong.
    too_long.insert(too_long.size() - 1, ",1");
    auto fails = settings_from_json(too_long);
    ASSERT_FALSE(fails.has_value());
    // The kind matters: the error must come from the count and not from the syntax.
    EXPECT_EQ(fails.error().kind, json::ReadErrorKind::InvalidLength);
}

TEST(SettingsJson, ADamagedFileFailsAsAWhole) {
    // A repeated key is refused even when both values are the same and even when the key is
    // unknown. Types are not converted, so 1 is no boolean and "Online" is no mode. This reader
    // gives no partial result; keeping the members that are still readable is done when the
    // settings file is loaded at start-up.
    const char* cases[] = {
        // repeated keys, at every level and through the old mode key
        R"({"mode":"online","recognitionMode":"online"})",
        R"({"recognitionMode":"online","mode":"online"})",
        R"({"hotkey":"A","hotkey":"A"})",
        R"({"unknown":1,"unknown":2})",
        R"({"preferences":{"swissSs":true,"swissSs":true}})",
        R"({"sync":{"audio":true,"audio":true}})",
        R"({"sync":{"extra":1,"extra":1}})",
        R"({"activeModels":{"embed":"a","embed":"a"}})",
        R"({"promptOverrides":{"polish.de":"a","polish.de":"b"}})",
        // exact types
        R"({"hotkey":null})",
        R"({"barAlwaysVisible":"true"})",
        R"({"barAlwaysVisible":1})",
        R"({"installationId":null})",
        R"({"mode":"Online"})",
        R"({"mode":{"online":null}})",
        R"({"mode":null})",
        R"({"spokenLanguages":"de"})",
        R"({"spokenLanguages":["de",null]})",
        R"({"brainExcludedLabels":null})",
        R"({"activeModels":{"embed":1}})",
        R"({"activeModels":[]})",
        R"({"preferences":null})",
        R"({"preferences":{"duCapital":0}})",
        R"({"sync":{"sharedFolders":[1]}})",
        R"({"cloudBase":5})",
        // not one object or array
        "", "null", "\"{}\"", "42", "{}x", "{} {}", "{", "\xEF\xBB\xBF{}",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(settings_from_json(text).has_value()) << text;
        // The same through a parsed value, where the text parses at all.
        if (auto tree = json::parse_value(text); tree) {
            // A text that does parse must be refused by the second reader too, so the two cannot
            // differ in what they accept.
            EXPECT_FALSE(settings_from_value(std::move(*tree)).has_value()) << text;
        }
    }
}

TEST(SettingsJson, ATreeHoldingBothModeKeysFails) {
    // For the object these are two different keys, so it holds both without complaint. The
    // settings reader has to notice that they mean one member.
    json::Object o;
    o.emplace("mode", "offline");
    o.emplace("recognitionMode", "online");
    EXPECT_FALSE(settings_from_value(json::Value(std::move(o))).has_value());
}

TEST(SettingsJson, PreferencesLeftOutAreTheirDefaults) {
    auto tree = json::parse_value(R"({"swissSs":true})");
    ASSERT_TRUE(tree.has_value());
    auto p = preferences_from_value(std::move(*tree));
    ASSERT_TRUE(p.has_value());
    // din5008 and duCapital are on by default and the other switches off, so this checks defaults
    // in both directions.
    EXPECT_TRUE(p->duCapital);
    EXPECT_TRUE(p->din5008);
    EXPECT_TRUE(p->swissSs);
    EXPECT_FALSE(p->formalAddress || p->numbersAsWords || p->guillemets || p->genderInclusive ||
                 p->britishEnglish || p->pauseMusic);

    auto wrong = json::parse_value(R"({"swissSs":"yes"})");
    ASSERT_TRUE(wrong.has_value());
    // A wrong type fails the whole record; the switch does not quietly fall back to its default.
    EXPECT_FALSE(preferences_from_value(std::move(*wrong)).has_value());
}

TEST(PromptList, TwentyRowsWithTheOverridesThatMatch) {
    Settings s;
    // Overrides are keyed by format and language with a dot between them. One key here matches a
    // row; the other names an unknown format and must neither add a row nor fail.
    s.promptOverrides = {{"summary.en", "My summary"}, {"foo.de", "never listed"}};
    // Stands in for the lookup of the built-in texts. Its answer contains both arguments, so a row
    // that was given the wrong format or language is easy to see.
    const auto slots = list_prompts(s, [](std::string_view format, std::string_view language) {
        return std::string(format) + "@" + std::string(language);
    });
    // Ten formats with two languages each.
    ASSERT_EQ(slots.size(), 20u);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const PromptSlot& slot = slots[i];
        // Each format takes two rows, German before English: row 3 is format 3 / 2 = 1 with an odd
        // index, so its language is English.
        EXPECT_EQ(slot.id, kRefinementFormatIds[i / 2]);
        EXPECT_EQ(slot.language, i % 2 == 0 ? "de" : "en");
        EXPECT_EQ(slot.defaultText, slot.id + "@" + slot.language);
        EXPECT_EQ(slot.version, "2026-12-03.5");
        // The one row with an override. The default text checked above stays filled in beside it,
        // so the custom text does not replace it.
        if (slot.id == "summary" && slot.language == "en") {
            EXPECT_EQ(slot.custom, std::optional<std::string>("My summary"));
        } else {
            EXPECT_FALSE(slot.custom.has_value()) << slot.id << "." << slot.language;
        }
    }
    // Row 0 has no override and row 3 has one, so the output shows both forms: a null and a text.
    const std::string json = prompt_slots_to_json({slots[0], slots[3]});
    EXPECT_EQ(json,
              R"([{"id":"polish","language":"de","defaultText":"polish@de","custom":null,"version":"2026-12-03.5"},)"
              R"({"id":"summary","language":"en","defaultText":"summary@en","custom":"My summary",)"
              R"("version":"2026-12-03.5"}])");
}

}  // namespace
}  // namespace dovar::storage
