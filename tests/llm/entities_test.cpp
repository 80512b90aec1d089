#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovar/llm/entities.hpp"
#include "dovar/text/anonymize.hpp"
#include "polish_fixture.h"
#include "tiny_gguf.hpp"

namespace dovar::llm_test {
namespace {

using llm::GenerationOutput;
using text::Finding;

Finding model_finding(std::string text, std::string category) {
    return {std::move(text), std::move(category), "model"};
}

TEST(EntityReply, TypesMapOntoCategories) {
    struct Case {
        const char* type;
        const char* category;
    };
    const std::vector<Case> cases = {
        {"PERSON", "PERSON"},   {"person", "PERSON"},       {"Firma", "FIRMA"},
        {"company", "FIRMA"},   {"Organisation", "FIRMA"},  {"ORGANIZATION", "FIRMA"},
        {"Ort", "ORT"},         {"city", "ORT"},            {"Place", "ORT"},
        {"adresse", "ADRESSE"}, {"Address", "ADRESSE"},     {"datum", "DATUM"},
        {"DATE", "DATUM"},      {"Aktenzeichen", "AKTENZEICHEN"}, {"case", "AKTENZEICHEN"},
        {"NUMMER", "NUMMER"},   {"E-Mail", "NUMMER"},       {"", "NUMMER"},
        {" PERSON", "NUMMER"},  // compared as written, only upper-cased
    };
    for (const Case& c : cases) EXPECT_EQ(llm::entity_category(c.type), c.category) << "'" << c.type << "'";
}

TEST(EntityReply, ReadFromTheFirstObject) {
    struct Case {
        const char* what;
        std::string reply;
        std::vector<Finding> findings;
    };
    const std::vector<Case> cases = {
        {"no JSON at all", "Ich habe keine Angaben gefunden.", {}},
        {"the list under another key", R"({"items": [{"text": "Meier", "type": "PERSON"}]})", {}},
        {"not a list", R"({"entities": "keine"})", {}},
        {"an item without its type", R"({"entities": [{"text": "Meier"}]})", {}},
        {"an object that never closes", R"({"entities": [{"text": "Meier", "type": "PERSON"}])", {}},
        {"an empty list", R"({"entities": []})", {}},
        {"prose and a fence around it, other keys skipped, reply order kept",
         "Hier das Ergebnis:\n```json\n"
         R"({"note": {"x": 1}, "entities": [{"text": "Meier", "type": "person", "score": 0.9},)"
         R"( {"type": "E-Mail", "text": "kanzlei@meier.example"}, {"text": "Meier GmbH", "type": "company"}]})"
         "\n```\nEnde.",
         {model_finding("Meier", "PERSON"), model_finding("kanzlei@meier.example", "NUMMER"),
          model_finding("Meier GmbH", "FIRMA")}},
        {"a brace inside a text", R"({"entities": [{"text": "Akte {7}", "type": "case"}]} {"entities": []})",
         {model_finding("Akte {7}", "AKTENZEICHEN")}},
    };
    for (const Case& c : cases) EXPECT_EQ(llm::read_entity_reply(c.reply), c.findings) << c.what;
}

class ModelEntities : public LlmFeatureTest {
protected:
    void SetUp() override {
        LlmFeatureTest::SetUp();
        install("fast");
        install("quality");
    }
    void TearDown() override {
        text::set_entity_finder({});
        llm::set_generator(nullptr);
        LlmFeatureTest::TearDown();
    }

    void script(std::vector<Result<GenerationOutput>> replies) {
        generator_ = std::make_shared<llm::ScriptedGenerator>(std::move(replies));
    }
};

const std::string kText = "Frau Meier von der Meier GmbH wohnt in Köln.";
const std::string kReply =
    R"({"entities": [{"text": "Meier", "type": "PERSON"}, {"text": "Meier GmbH", "type": "FIRMA"},)"
    R"( {"text": "Köln", "type": "ORT"}]})";

TEST_F(ModelEntities, AsksGreedilyAndWritesTheFindingsMetric) {
    script({llm::ScriptedGenerator::reply(kReply)});
    const auto found = llm::find_entities_with_model("rec-1", kText, "de", generator());
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, (std::vector<Finding>{model_finding("Meier", "PERSON"), model_finding("Meier GmbH", "FIRMA"),
                                            model_finding("Köln", "ORT")}));

    const auto requests = generator().requests();
    ASSERT_EQ(requests.size(), 1U);
    const llm::GenerationRequest& r = requests[0];
    EXPECT_EQ(r.model_path, model_file("quality"));
    EXPECT_EQ(r.user_text, kText);
    EXPECT_EQ(r.max_new_tokens, 1024U);
    EXPECT_LE(r.temperature, 0.0f);
    EXPECT_FALSE(r.grammar);
    EXPECT_FALSE(r.deadline);
    EXPECT_FALSE(r.on_piece);
    EXPECT_TRUE(r.system_prompt.starts_with("Finde im Text alle Angaben")) << r.system_prompt;

    const auto steps = finished_steps();
    ASSERT_EQ(steps.size(), 1U);
    EXPECT_EQ(steps[0].op, "rec-1");
    EXPECT_EQ(steps[0].name, "vorgang");
    EXPECT_EQ(steps[0].step, "entities");
    EXPECT_TRUE(steps[0].ok);
    EXPECT_EQ(steps[0].metrics, (storage::DiagMetrics{{"findings", 3}}));
}

TEST_F(ModelEntities, PromptLanguageFollowsTheCode) {
    script({llm::ScriptedGenerator::reply("{}")});
    ASSERT_TRUE(llm::find_entities_with_model("rec-1", kText, "en-GB", generator()));
    ASSERT_TRUE(llm::find_entities_with_model("rec-1", kText, "fr", generator()));
    const auto requests = generator().requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_TRUE(requests[0].system_prompt.starts_with("Find everything in the text")) << requests[0].system_prompt;
    EXPECT_TRUE(requests[1].system_prompt.starts_with("Find everything in the text"));
    EXPECT_NE(requests[1].system_prompt.find("Always reply in the language of the text."), std::string::npos);
}

TEST_F(ModelEntities, UnreadableReplyIsNoFindingsNotAnError) {
    script({llm::ScriptedGenerator::reply("Keine Angaben.")});
    const auto found = llm::find_entities_with_model("rec-1", kText, "de", generator());
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
    const auto steps = finished_steps();
    ASSERT_EQ(steps.size(), 1U);
    EXPECT_TRUE(steps[0].ok);
    EXPECT_EQ(steps[0].metrics, (storage::DiagMetrics{{"findings", 0}}));
}

TEST_F(ModelEntities, FallsBackToTheFastModel) {
    std::filesystem::remove_all(root_ / "modelle" / "quality");
    script({llm::ScriptedGenerator::reply(kReply)});
    ASSERT_TRUE(llm::find_entities_with_model("rec-1", kText, "de", generator()));
    EXPECT_EQ(generator().requests().at(0).model_path, model_file("fast"));
}

TEST_F(ModelEntities, NoModelResolves) {
    std::filesystem::remove_all(root_ / "modelle");
    script({llm::ScriptedGenerator::reply(kReply)});
    const auto found = llm::find_entities_with_model("rec-1", kText, "de", generator());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), app_error_with_detail(ErrorCode::E_MODEL_01, "llm"));
    EXPECT_TRUE(generator().requests().empty());
}

TEST_F(ModelEntities, GenerationErrorIsPassedOnAndClosesTheStepFailed) {
    script({std::unexpected(app_error(ErrorCode::E_LLM_01))});
    const auto found = llm::find_entities_with_model("rec-1", kText, "de", generator());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code, "E-LLM-01");
    const auto steps = finished_steps();
    ASSERT_EQ(steps.size(), 1U);
    EXPECT_FALSE(steps[0].ok);
    EXPECT_EQ(steps[0].code, "E-LLM-01");
}

// On the real runtime: a text whose prompt leaves no room in the largest
// context is refused before anything is decoded.
TEST_F(ModelEntities, TextThatFillsTheContextGivesTheLanguageModelError) {
    ASSERT_TRUE(llm::testing::write_tiny_llama(model_file("quality")));
    std::string long_text;
    while (long_text.size() < 17'000) long_text += "abcdefgh ";
    llm::set_generator(nullptr);
    const auto found = llm::find_entities_with_model("rec-1", long_text, "de");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), app_error(ErrorCode::E_LLM_01));
    llm::release_llm_model_cache();
}

TEST_F(ModelEntities, InstalledBehindTheAnonymisationFinder) {
    script({llm::ScriptedGenerator::reply(kReply)});
    llm::set_generator(generator_);
    llm::install_entity_finder();
    const auto found = text::find_model_entities("rec-1", kText, "de");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 3U);
    EXPECT_EQ(generator().requests().size(), 1U);

    // The anonymisation puts the model's firm name in before the rule pass.
    const Anonymized result = text::anonymize_with_rules(kText, *found);
    EXPECT_EQ(result.text, "Frau [PERSON_1] von der [FIRMA_1] wohnt in [ORT_1].");
}

}  // namespace
}  // namespace dovar::llm_test
