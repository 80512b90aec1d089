// The language, vocabulary and knowledge-switch commands through the
// dispatcher, with JSON arguments, over a private data folder.

#include "dovar/commands/language_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/catalog_model.h"
#include "support/command_fixture.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/profile.hpp"

namespace dovar::commands {
namespace {

namespace fs = std::filesystem;
using platform::CommandAnswer;
using Strings = std::vector<std::string>;

// Shared base for the tests of this file: a private data folder, default settings and one
// dispatcher holding both command groups. The vocabulary and language fixtures add their own data
// on top.
class SettingsCommandTest : public testing::CommandFixture {
protected:
    SettingsCommandTest() : CommandFixture("dovar-language", {"diagnose", "profil", "modelle"}) {}

    void SetUp() override {
        CommandFixture::SetUp();
        // Puts the defaults in force without writing settings.json.
        // argument_errors_change_nothing_and_log_nothing depends on this, as it takes a missing
        // file as proof that nothing was saved.
        ASSERT_TRUE(storage::publish_settings(storage::default_settings()));
        // Table cases set the fixture up again on the same dispatcher.
        if (!d_.registered_kind("vocab_list")) {
            // Reached only when vocab_list is not registered yet. The dispatcher survives a
            // repeated SetUp, and registering twice on it would make these assertions fail.
            ASSERT_TRUE(register_language_commands(d_));
            ASSERT_TRUE(register_brain_switch_command(d_));
        }
    }

    // Uses EXPECT because ASSERT cannot leave a function that returns a value. A missing or
    // rejected answer is reported with its text, and the caller gets a default value to go on
    // with.
    static json::Value parsed(const std::optional<CommandAnswer>& a) {
        EXPECT_TRUE(a && a->kind == CommandAnswer::Kind::Json) << (a ? a->json : "no answer");
        auto v = json::parse_value(a ? a->json : std::string());
        EXPECT_TRUE(v.has_value());
        return v ? std::move(*v) : json::Value();
    }

    // A missing or non-array value reads as an empty list. An element that is no string becomes
    // "<other>" instead of being skipped, so it shows up as a difference in the comparison.
    static Strings strings(const json::Value* v) {
        Strings out;
        if (v == nullptr || v->as_array() == nullptr) return out;
        for (const auto& e : *v->as_array()) out.push_back(e.as_string() ? *e.as_string() : "<other>");
        return out;
    }

    // Returns the raw bytes, so tests can check the written layout too. If the file does not exist
    // the result is empty and each search for a key in it fails.
    std::string settings_file() const {
        std::ifstream in(data_ / "settings.json", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

// ---- Vocabulary ------------------------------------------------------------------------

class vocab_commands : public SettingsCommandTest {
protected:
    void SetUp() override {
        SettingsCommandTest::SetUp();
        text::Profile p;
        // Handeintrag is in terms but not in learned, which marks it as entered by hand. Undo may
        // remove learned terms only, so this word has to survive it.
        p.terms = {"Maier", "Kubernetes", "Handeintrag"};
        p.learned = {"Maier", "Kubernetes"};
        // Each entry is heard, corrected, count and time. Two share time 300 and meyer has 100, so
        // newest first gives kuber netes, hand, meyer, with the tie kept in stored order.
        p.replacements = {{"meyer", "Maier", 1, 100}, {"kuber netes", "Kubernetes", 3, 300},
                          {"hand", "Handeintrag", 1, 300}};
        ASSERT_TRUE(text::save_profile(p));
    }
};

TEST_F(vocab_commands, each_change_and_its_view) {
    // One command with the state expected after it. The replacements are checked in the answer,
    // the terms in the saved profile and the learned words in both.
    struct Row {
        std::string what, command, args;
        Strings terms, learned;
        Strings replacements;  // "heard>corrected:count", newest first
        std::string action;
    };
    // Each row starts from the same profile. Undoing kuber netes lowers its count from 3 to 2 and
    // keeps the term; undoing meyer, at count 1, drops the pair and takes Maier out of both lists.
    // With an unknown pair, Maier still goes but meyer stays in the replacements.
    const std::vector<Row> rows = {
        {"undo with count 3 keeps the term", "vocab_undo", R"({"term":"kubernetes","heard":"KUBER NETES"})",
         {"Maier", "Kubernetes", "Handeintrag"}, {"Maier", "Kubernetes"},
         {"kuber netes>Kubernetes:2", "hand>Handeintrag:1", "meyer>Maier:1"}, "vocab.undo"},
        {"undo with count 1 takes the pair and the learned term", "vocab_undo", R"({"term":"Maier","heard":"meyer"})",
         {"Kubernetes", "Handeintrag"}, {"Kubernetes"}, {"kuber netes>Kubernetes:3", "hand>Handeintrag:1"},
         "vocab.undo"},
        {"undo of a hand-entered term takes only the pair", "vocab_undo", R"({"term":"Handeintrag","heard":"hand"})",
         {"Maier", "Kubernetes", "Handeintrag"}, {"Maier", "Kubernetes"},
         {"kuber netes>Kubernetes:3", "meyer>Maier:1"}, "vocab.undo"},
        {"undo of a pair that does not exist removes only an equal learned term", "vocab_undo",
         R"({"term":"maier","heard":"nie gehört"})", {"Kubernetes", "Handeintrag"}, {"Kubernetes"},
         {"kuber netes>Kubernetes:3", "hand>Handeintrag:1", "meyer>Maier:1"}, "vocab.undo"},
        {"remove without heard empties the replacements", "vocab_remove", "{}",
         {"Maier", "Kubernetes", "Handeintrag"}, {"Maier", "Kubernetes"}, {}, "vocab.remove"},
        {"remove with heard, case ignored", "vocab_remove", R"({"heard":"MEYER"})",
         {"Maier", "Kubernetes", "Handeintrag"}, {"Maier", "Kubernetes"},
         {"kuber netes>Kubernetes:3", "hand>Handeintrag:1"}, "vocab.remove"},
        {"list: newest first, equal times in stored order", "vocab_list", "{}",
         {"Maier", "Kubernetes", "Handeintrag"}, {"Maier", "Kubernetes"},
         {"kuber netes>Kubernetes:3", "hand>Handeintrag:1", "meyer>Maier:1"}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Resets the fixture by hand so that no row sees the changes of the one before. Tearing
        // down first keeps the calls paired: the test framework's own SetUp precedes the first
        // round and its TearDown follows the last.
        TearDown();
        SetUp();
        const json::Value view = parsed(call(row.command, row.args));
        Strings shown;
        // The loop walks an array owned by view, which therefore has to be a named variable that
        // outlives it.
        for (const auto& r : *view.find("replacements")->as_array()) {
            // Folds an entry into one string, for example "kuber netes>Kubernetes:2", so a
            // mismatch prints readably and order and count are compared together.
            shown.push_back(*r.find("heard")->as_string() + ">" + *r.find("corrected")->as_string() + ":" +
                            std::to_string(r.find("count")->as_number()->u));
        }
        EXPECT_EQ(shown, row.replacements);
        EXPECT_EQ(strings(view.find("learned")), row.learned);
        EXPECT_EQ(*view.find("learnFromEdits")->as_bool(), true);
        // Reads the profile back from storage, because a correct answer alone would not show that
        // the change was saved.
        const text::Profile stored = text::load_profile();
        EXPECT_EQ(stored.terms, row.terms);
        EXPECT_EQ(stored.learned, row.learned);
        // An empty action stands for no entry at all, which holds for vocab_list since it only
        // reads. Each changing command leaves exactly one entry.
        EXPECT_EQ(ui_actions(), row.action.empty() ? Strings{} : Strings{row.action});
    }
}

// The switch is checked in three places: the answered view, the settings in memory and the file.
// The learned words stay, so turning learning off does not forget anything.
TEST_F(vocab_commands, learning_switch_answers_the_view_with_the_new_setting) {
    const json::Value view = parsed(call("vocab_learning_set", R"({"enabled":false})"));
    EXPECT_EQ(*view.find("learnFromEdits")->as_bool(), false);
    EXPECT_EQ(strings(view.find("learned")), (Strings{"Maier", "Kubernetes"}));
    EXPECT_FALSE(storage::get_current_settings().learnFromEdits);
    EXPECT_NE(settings_file().find("\"learnFromEdits\": false"), std::string::npos);
    EXPECT_EQ(ui_actions(), Strings{"vocab.toggle"});
}

TEST_F(vocab_commands, argument_errors_change_nothing_and_log_nothing) {
    const auto before = text::load_profile();
    // Covers a missing argument, a wrong type, and a wrong type inside a list. In the last row
    // "de" is valid, yet the 3 beside it rejects the whole call and nothing is saved.
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"vocab_undo", R"({"term":"Maier"})"},
             {"vocab_undo", R"({"term":1,"heard":"x"})"},
             {"vocab_remove", R"({"heard":5})"},
             {"vocab_learning_set", R"({"enabled":"false"})"},
             {"languages_set", R"({"languages":"de"})"},
             {"languages_set", R"({"languages":["de",3]})"}}) {
        SCOPED_TRACE(name + " " + args);
        const auto a = call(name, args);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->kind, CommandAnswer::Kind::Rejected);
        // A leading quote tells this plain message apart from a command's own error, which is a
        // JSON object with a code.
        EXPECT_TRUE(a->json.starts_with("\"")) << a->json;  // the argument message, a JSON string
    }
    EXPECT_EQ(text::load_profile(), before);
    EXPECT_TRUE(ui_actions().empty());
    EXPECT_FALSE(fs::exists(data_ / "settings.json"));
}

// ---- Languages ---------------------------------------------------------------------------

class language_commands : public SettingsCommandTest {
protected:
    void SetUp() override {
        SettingsCommandTest::SetUp();
        // Fixes the hardware so that the recommendations do not depend on the computer running the
        // test. The 16 GB reappear as ramGb in kLlmReason, and the x86-cpu class matches the speed
        // reference in catalog().
        models::testing::set_machine(
            [] {
                platform::Hardware h;
                h.hardware_class = "x86-cpu";
                h.ram_gb = 16;
                h.free_disk_gb = 100;
                return h;
            },
            16.0);
    }
    void TearDown() override {
        // Catalog and machine values live outside the fixture object, so they have to be put back
        // here or the next test would inherit them.
        models::restore_builtin_model_catalog();
        models::testing::set_machine({}, std::nullopt);
        SettingsCommandTest::TearDown();
    }

    // An installed.json holding an empty object in the model's folder is enough for the model to
    // count as installed; no model file is needed.
    void install(std::string_view id) const {
        fs::create_directories(data_ / "modelle" / std::string(id));
        std::ofstream(data_ / "modelle" / std::string(id) / "installed.json") << "{}";
    }

    // big (default, de 3 en 2), small (en 3 fr 1), huge (does not fit, xx 3),
    // vad, llm (default, llm-quality) and chat (chat only).
    static models::Catalog catalog() {
        using models::ModelEngine;
        // Builds a recogniser with a speed reference for the x86-cpu class only, the one this
        // fixture's machine reports. The map type has to match the model's field, since it is
        // moved in whole.
        auto asr = [](std::string id, std::uint64_t size, std::map<std::string, std::uint8_t, std::less<>> q) {
            auto m = test_support::catalog_model(std::move(id), "asr", ModelEngine::SherpaTransducer);
            m.sizeBytes = size;
            m.languageQuality = std::move(q);
            m.reference = {{"rtf", {{"x86-cpu", 0.02}}}};
            return m;
        };
        auto big = asr("big", 600'000'000, {{"de", 3}, {"en", 2}});
        big.isDefault = true;
        big.roles = {"asr"};
        // The entry "it" at 0 is deliberate data: a language listed with quality 0 counts as not
        // served, so "it" must not turn up among the available ones.
        auto small = asr("small", 200'000'000, {{"en", 3}, {"fr", 1}, {"it", 0}});
        // 40 GB is below the 100 GB of free disk but above the 16 GB of memory. No other model
        // names "xx", so that code in "available" can only come from here.
        auto huge = asr("huge", 40'000'000'000, {{"xx", 3}});
        auto vad = test_support::catalog_model("vad", "vad", ModelEngine::SherpaVad, true, {"vad"});
        vad.sizeBytes = 2'000'000;
        auto llm = test_support::catalog_model("llm", "llm", ModelEngine::LlamaGguf, true, {"llm-fast", "llm-quality"});
        llm.sizeBytes = 2'000'000'000;
        llm.recommendedRamGb = 8;
        // Only "de" is rated. For "en", "fr" and "it" the expected answers give this model quality
        // 1, while an unrated recogniser such as big gets 0 for "it".
        llm.languageQuality = {{"de", 3}};
        // A default model too, but with the chat role alone. Its 1 GB must stay out of the
        // recommended set and of missingBytes.
        auto chat = test_support::catalog_model("chat", "llm", ModelEngine::LlamaGguf, true, {"llm-chat"});
        chat.sizeBytes = 1'000'000'000;
        return {big, small, huge, vad, llm, chat};
    }

    // The answer's text, keys in the written order.
    std::string view_for(Strings spoken) {
        // Writes the languages straight into the settings, so they reach models_languages without
        // the trimming and filtering of languages_set and without a logged action.
        EXPECT_TRUE(storage::update_settings([&](storage::Settings& s) { s.spokenLanguages = std::move(spoken); }));
        const auto a = call("models_languages");
        EXPECT_TRUE(a && a->kind == CommandAnswer::Kind::Json);
        return a ? a->json : std::string();
    }
};

// Writes one model entry in the exact key order of the answer, because the tests compare whole
// texts and not parsed values.
std::string entry(std::string_view id, int quality, bool installed) {
    return R"({"modelId":")" + std::string(id) + R"(","quality":)" + std::to_string(quality) +
           R"(,"installed":)" + (installed ? "true" : "false") + "}";
}
// The reason carries a text key and the language it is about, not a finished sentence. These rows
// name one language each.
std::string reason(std::string_view key, std::string_view language) {
    return R"({"key":"models2.reason.)" + std::string(key) + R"(","languages":[")" + std::string(language) + R"("]})";
}
constexpr std::string_view kLlmReason = R"({"key":"models2.reason.llm_ram","ramGb":16.0})";

// The missing bytes are those of big, vad and llm: 600,000,000 + 2,000,000 + 2,000,000,000 =
// 2,602,000,000. The recommended set keeps big even though the "fr" row recommends small.
TEST_F(language_commands, rows_follow_the_catalog_the_machine_and_what_is_installed) {
    models::publish_model_catalog(catalog());
    // Nothing installed: no "asr", but recommendations. "available" sorted,
    // without duplicates and without "it" at 0; the model that does not fit
    // still names "xx". "fr": only small serves it, and the preferred model
    // is taken only from quality 2. "it": no fitting model serves it, so the
    // preferred one with quality 0 and the "best" key. The recommended set
    // leaves out the chat-only model.
    EXPECT_EQ(view_for({"de", "fr", "it"}),
              R"({"spoken":["de","fr","it"],"available":["de","en","fr","xx"],"rows":[)"
              R"({"code":"de","asr":null,"llm":null,"recommendedAsr":)" + entry("big", 3, false) +
                  R"(,"asrReason":)" + reason("lang_asr_only", "de") + R"(,"recommendedLlm":)" +
                  entry("llm", 3, false) + R"(,"llmReason":)" + std::string(kLlmReason) + "}," +
                  R"({"code":"fr","asr":null,"llm":null,"recommendedAsr":)" + entry("small", 1, false) +
                  R"(,"asrReason":)" + reason("lang_asr_only", "fr") + R"(,"recommendedLlm":)" +
                  entry("llm", 1, false) + R"(,"llmReason":)" + std::string(kLlmReason) + "}," +
                  R"({"code":"it","asr":null,"llm":null,"recommendedAsr":)" + entry("big", 0, false) +
                  R"(,"asrReason":)" + reason("lang_asr_best", "it") + R"(,"recommendedLlm":)" +
                  entry("llm", 1, false) + R"(,"llmReason":)" + std::string(kLlmReason) + "}]," +
                  R"("recommendation":{"models":["big","vad","llm"],"missingBytes":2602000000,"installed":false}})");

    // "en" is served by two fitting models: "best"; installed models answer
    // "asr" (the better one) and "llm".
    for (const char* id : {"big", "small", "vad", "llm"}) install(id);
    // For "en" small rates 3 and big rates 2. The installed model in use is small, but the
    // recommendation stays with big, because the preferred model wins from quality 2 on. With the
    // recommended set installed, nothing is missing.
    EXPECT_EQ(view_for({"en"}),
              R"({"spoken":["en"],"available":["de","en","fr","xx"],"rows":[)"
              R"({"code":"en","asr":)" + entry("small", 3, true) + R"(,"llm":)" + entry("llm", 1, true) +
                  R"(,"recommendedAsr":)" + entry("big", 2, true) + R"(,"asrReason":)" +
                  reason("lang_asr_best", "en") + R"(,"recommendedLlm":)" + entry("llm", 1, true) +
                  R"(,"llmReason":)" + std::string(kLlmReason) + "}]," +
                  R"("recommendation":{"models":["big","vad","llm"],"missingBytes":0,"installed":true}})");
}

TEST_F(language_commands, an_empty_catalog_gives_nulls_and_empty_lists) {
    // Each spoken language keeps its row even when no model exists, with null in place of every
    // model and reason. An empty recommended set counts as installed, as it has nothing left to
    // download.
    models::publish_model_catalog({});
    EXPECT_EQ(view_for({"de"}),
              R"({"spoken":["de"],"available":[],"rows":[{"code":"de","asr":null,"llm":null,"recommendedAsr":null,)"
              R"("asrReason":null,"recommendedLlm":null,"llmReason":null}],)"
              R"("recommendation":{"models":[],"missingBytes":0,"installed":true}})");
    EXPECT_TRUE(ui_actions().empty());
}

TEST_F(language_commands, languages_set_trims_lowercases_and_falls_back) {
    // " DE " becomes "de", the second "en" is dropped as a repeat, and "german" is left out
    // without an error, which leaves two languages.
    json::Value saved = parsed(call("languages_set", R"({"languages":[" DE ","en","en","german"]})"));
    EXPECT_EQ(strings(saved.find("spokenLanguages")), (Strings{"de", "en"}));
    EXPECT_EQ(storage::get_current_settings().spokenLanguages, (Strings{"de", "en"}));
    // Also pins the file layout: one array element per line, indented by four spaces.
    EXPECT_NE(settings_file().find("\"de\",\n    \"en\""), std::string::npos) << settings_file();

    // An empty list is accepted but not stored as such; the default languages take its place, so
    // the spoken list does not end up empty.
    saved = parsed(call("languages_set", R"({"languages":[]})"));
    EXPECT_EQ(strings(saved.find("spokenLanguages")), storage::default_settings().spokenLanguages);
    // One entry for each call, including the one that fell back to the defaults.
    EXPECT_EQ(ui_actions(), (Strings{"models.languages", "models.languages"}));
}

// ---- Knowledge switch ------------------------------------------------------------------

using brain_auto_include = SettingsCommandTest;

TEST_F(brain_auto_include, saves_every_time_and_refuses_a_string) {
    EXPECT_EQ(call("brain_auto_include_set", R"({"enabled":false})"), testing::resolved("null"));
    EXPECT_FALSE(storage::get_current_settings().brainAutoInclude);
    // Deleting the file makes the next save visible: the value does not change, so only a file
    // that reappears proves that the command wrote again.
    fs::remove(data_ / "settings.json");
    // The value it already has: still logged and saved.
    EXPECT_EQ(call("brain_auto_include_set", R"({"enabled":false})"), testing::resolved("null"));
    EXPECT_NE(settings_file().find("\"brainAutoInclude\": false"), std::string::npos);

    const auto refused = call("brain_auto_include_set", R"({"enabled":"true"})");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, CommandAnswer::Kind::Rejected);
    // The expected text is built from the parser's own error for the same input. The test thus
    // fixes how command, argument and cause are put together without repeating the parser's
    // wording.
    EXPECT_EQ(refused->json,
              testing::json_string(invalid_args_message("brain_auto_include_set", "enabled",
                                                        json::from_text<bool>("\"true\"").error().message)));
    EXPECT_FALSE(storage::get_current_settings().brainAutoInclude);
    // Two entries for three calls: the refused one is stopped before its action is logged, and the
    // setting keeps its value.
    EXPECT_EQ(ui_actions(), (Strings{"brain.auto_include", "brain.auto_include"}));
}

}  // namespace
}  // namespace dovar::commands
