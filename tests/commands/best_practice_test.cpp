// best_practice through the dispatcher with the scripted generator: which
// recordings reach the prompt, in which language, and how the reply is cleaned.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../llm/polish_fixture.h"
#include "commands_support.h"
#include "dovar/commands/entry_commands.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/prompt_pieces.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::commands {
namespace {

namespace fs = std::filesystem;
using platform::CommandAnswer;
using Strings = std::vector<std::string>;

// Runs the command against saved recordings while a scripted generator stands in for the model and
// keeps each request for inspection.
class best_practice : public llm_test::LlmFeatureTest {
protected:
    void SetUp() override {
        // Comes first because the lines below use the root folder and the generator of the base
        // fixture.
        LlmFeatureTest::SetUp();
        for (const char* f : {"vorgaenge", "profil"}) fs::create_directories(root_ / f);
        ASSERT_TRUE(storage::publish_settings(storage::default_settings()));
        folder_unlock_state().reset_for_testing();
        // Differs from the German default of the saved recordings, so a German prompt shows that
        // the UI language did not choose it.
        set_ui_language("en");
        llm::set_generator(generator_);
        // Puts a model in place; without one the command is refused with E_MODEL_01, as the last
        // test shows.
        install("quality");
        ASSERT_TRUE(register_entry_commands(d_));
    }
    void TearDown() override {
        // The generator and the unlock state are shared beyond the fixture and are cleared so that
        // the next test does not inherit them.
        llm::set_generator(nullptr);
        folder_unlock_state().reset_for_testing();
        LlmFeatureTest::TearDown();
    }

    // Stores a finished recording and returns its new id. Passing a folder id does not create the
    // folder; a test that needs a locked one adds it first.
    static std::string saved(std::string text, RecordingLanguage language = RecordingLanguage::De,
                             std::optional<std::string> folder = std::nullopt) {
        Vorgang v = new_vorgang(VorgangKind::Recording, VorgangOrigin::App, "app");
        v.status = VorgangStatus::Done;
        v.text = std::move(text);
        v.language = language;
        v.folderId = std::move(folder);
        EXPECT_TRUE(save_vorgang(v));
        return v.id;
    }
    // An empty list gives {"ids":[]}, which the command accepts.
    static std::string ids_json(const Strings& ids) {
        std::string out = R"({"ids":[)";
        for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + testing::json_string(ids[i]);
        return out + "]}";
    }
    CommandAnswer call(const Strings& ids) { return testing::answer_of(d_, "best_practice", ids_json(ids)); }

    Dispatcher d_;
};

// Looked for inside the system prompt instead of being compared with the whole of it, so other
// parts may surround the task text.
const std::string kGermanTask(text::base_format_prompt(text::RefineFormat::BestPractice, RecordingLanguage::De));
const std::string kEnglishTask(text::base_format_prompt(text::RefineFormat::BestPractice, RecordingLanguage::En));

TEST_F(best_practice, the_first_twenty_recordings_numbered_in_one_prompt) {
    Strings ids;
    for (int i = 1; i <= 25; ++i) ids.push_back(saved("Schritt " + std::to_string(i)));
    // Queued before the call, because the generator answers from its script.
    generator().push(llm::ScriptedGenerator::reply("# Anleitung\n1. Schritt"));
    EXPECT_EQ(call(ids), testing::resolved(testing::json_string("# Anleitung\n1. Schritt")));
    const auto requests = generator().requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto& r = requests[0];
    // Each recording gets a numbered heading, and a blank line separates the blocks. The end check
    // below also rules out anything after the twentieth text.
    EXPECT_TRUE(r.user_text.starts_with("--- 1 ---\nSchritt 1\n\n--- 2 ---\nSchritt 2\n\n")) << r.user_text;
    EXPECT_TRUE(r.user_text.ends_with("--- 20 ---\nSchritt 20")) << r.user_text;
    EXPECT_EQ(r.user_text.find("--- 21 ---"), std::string::npos);
    EXPECT_EQ(r.model_path, model_file("quality"));
    EXPECT_FLOAT_EQ(r.temperature, 0.3F);
    EXPECT_EQ(r.max_new_tokens, 2048U);
    EXPECT_EQ(r.grammar, std::nullopt);
    EXPECT_NE(r.system_prompt.find(kGermanTask), std::string::npos);

    const auto steps = finished_steps();
    ASSERT_EQ(steps.size(), 1U);
    EXPECT_TRUE(parse_uuid(steps[0].op, UuidForm::Hyphenated)) << steps[0].op;
    EXPECT_EQ(steps[0].name + "/" + steps[0].step, "vorgang/best_practice");
    EXPECT_TRUE(steps[0].ok);
    // The run is recorded as a finished step but not as a user action.
    EXPECT_TRUE(test_support::ui_actions(root_ / "diagnose").empty());
}

TEST_F(best_practice, language_and_reply_cases) {
    // `ids` is a function so that a row's recordings are saved when the row runs, not while the
    // table is built. `check` sees both the answer and the request that led to it.
    struct Row {
        std::string what;
        std::function<Strings()> ids;
        std::string reply;
        std::function<void(const CommandAnswer&, const llm::GenerationRequest&)> check;
    };
    // Makes 1490 characters: ten words of 6, ninety of 7 and a hundred of 8, counting the blank
    // after each. That is well above the limit the cut is tested against.
    const std::string long_reply = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "Wort" + std::to_string(i) + " ";
        return s;
    }();
    const std::vector<Row> rows = {
        {"no ids: an empty user text and the German prompt", [] { return Strings{}; }, "Leer",
         [](const CommandAnswer& a, const llm::GenerationRequest& r) {
             EXPECT_EQ(a, testing::resolved(testing::json_string("Leer")));
             EXPECT_EQ(r.user_text, "");
             EXPECT_NE(r.system_prompt.find(kGermanTask), std::string::npos);
         }},
        {"the last recording's language chooses the prompt",
         [] { return Strings{saved("Erst", RecordingLanguage::De), saved("Then", RecordingLanguage::En)}; }, "Done",
         [](const CommandAnswer&, const llm::GenerationRequest& r) {
             EXPECT_NE(r.system_prompt.find(kEnglishTask), std::string::npos);
             EXPECT_EQ(r.system_prompt.find(kGermanTask), std::string::npos);
         }},
        {"a fenced reply comes back without the fence", [] { return Strings{saved("Text")}; },
         "```markdown\n# Titel\n1. Tun\n```",
         [](const CommandAnswer& a, const llm::GenerationRequest&) {
             EXPECT_EQ(a, testing::resolved(testing::json_string("# Titel\n1. Tun")));
         }},
        {"a long reply is cut to three times the input plus 400 at a word",
         [] { return Strings{saved("Kurzer Text")}; }, long_reply,
         [&long_reply](const CommandAnswer& a, const llm::GenerationRequest& r) {
             auto v = json::parse_value(a.json);
             ASSERT_TRUE(v && v->as_string()) << a.json;
             const std::string& text = *v->as_string();
             // Measured on the text sent to the model, not on the recording alone. A user text of
             // 21 characters, for example, allows 3 * 21 + 400 = 463.
             const std::size_t limit = 3 * text::count_chars(r.user_text) + 400;
             EXPECT_LE(text::count_chars(text), limit);
             // Guards against cutting too much. Going back to a word boundary costs at most a few
             // characters here, as no word with its blank is longer than 8, so 20 leaves room.
             EXPECT_GT(text::count_chars(text), limit - 20);
             // Whole words only.
             EXPECT_TRUE(long_reply.starts_with(text + " ")) << text;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new generator per row, since the old one still holds the earlier requests and the
        // count below must be 1. It has to be installed again, as the command would otherwise keep
        // using the previous one.
        generator_ = std::make_shared<llm::ScriptedGenerator>();
        llm::set_generator(generator_);
        generator().push(llm::ScriptedGenerator::reply(row.reply));
        const auto answer = call(row.ids());
        const auto requests = generator().requests();
        // Must stop on failure: the row's check is handed the first request.
        ASSERT_EQ(requests.size(), 1U) << answer.json;
        row.check(answer, requests[0]);
    }
}

TEST_F(best_practice, refusals_call_no_model) {
    const std::string folder = new_uuid_v4_text();
    ASSERT_TRUE(modify_folders([&](std::vector<StoredFolder>& folders) -> Result<ListChange> {
        StoredFolder f;
        f.id = folder;
        f.name = "Privat";
        // A set hash makes the folder a locked one, and nothing in this test unlocks it.
        f.lockHash = "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYQ";
        folders.push_back(f);
        return ListChange::Save;
    }));
    const std::string a = saved("Eins");
    const std::string b = saved("Zwei");
    const std::string closed = saved("Geheim", RecordingLanguage::De, folder);
    // One unknown id refuses the whole call, although the ids around it exist. Nothing is sent for
    // the valid part.
    EXPECT_EQ(call({a, b, "5f0c5a5e-0000-4000-8000-000000000000", a}), testing::rejected(testing::error_json(ErrorCode::E_DATA_01)));
    // The same holds for a single recording in a locked folder beside an open one.
    EXPECT_EQ(call({a, closed}),
              testing::rejected(serialize_app_error(app_error_with_detail(ErrorCode::E_LOCK_01, "folder"))));
    EXPECT_TRUE(generator().requests().empty());

    // Takes away the model that SetUp installed. The recording itself is fine, so the missing
    // model is the sole reason for the next refusal.
    fs::remove_all(root_ / "modelle" / "quality");
    EXPECT_EQ(call({a}), testing::rejected(serialize_app_error(app_error_with_detail(ErrorCode::E_MODEL_01, "llm"))));
    EXPECT_TRUE(generator().requests().empty());
    // Refused calls leave no finished step, not even a failed one.
    EXPECT_TRUE(finished_steps().empty());

    const auto bad = testing::answer_of(d_, "best_practice", R"({"ids":"x"})");
    EXPECT_EQ(bad.kind, CommandAnswer::Kind::Rejected);
    // The message is a JSON string, so the text to match begins with its opening quote.
    EXPECT_TRUE(bad.json.starts_with("\"invalid args `ids`")) << bad.json;
}

}  // namespace
}  // namespace dovar::commands
