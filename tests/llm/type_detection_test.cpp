// Recording-type detection: ranking by meaning and by trigger words, the
// confidence, the decision and how it is logged and stored.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dovar/library/type_detection.hpp"
#include "dovar/llm/type_detection.hpp"
#include "polish_fixture.h"

namespace dovar::llm_test {
namespace {

// Checks how a recording gets its type: candidates are scored against a text, the ranking becomes
// a proposal with a confidence, and the decision assigns a type, only suggests it or leaves it
// open. The embedder is a table from text to vector, so a test picks the exact score of each type
// instead of depending on a model. Each stage is also fed by hand-made input, which lets the
// limits of the decision be hit to the point. Profile vectors are cached outside the fixture, so
// the cache must be emptied whenever the same types get new scores. The last tests cover the
// logged metrics and the fields written to a recording.
constexpr std::size_t kDim = 4;
constexpr std::string_view kText = "the weekly status of the project";

// Texts it knows get their vector, any other the zero vector; failing on request.
class MapEmbedder final : public TextEmbedder {
public:
    // The default name has to equal the model named in the examples of
    // ExamplesCountOnlyForTheEmbeddersModel, where "emb" counts and "other" does not.
    explicit MapEmbedder(std::string model = "emb") : model_(std::move(model)) {}
    std::string model_id() const override { return model_; }
    std::size_t dimension() const override { return kDim; }
    Result<std::vector<std::vector<float>>> embed_documents(std::span<const std::string> texts) override {
        if (failing) return fail(ErrorCode::E_LLM_01);
        std::vector<std::vector<float>> out;
        for (const auto& t : texts) out.push_back(vector_for(t));
        return out;
    }
    Result<std::vector<float>> embed_query(std::string_view text) override {
        if (failing) return fail(ErrorCode::E_LLM_01);
        return vector_for(std::string(text));
    }
    // The zero vector has a dot product of 0 with everything, so a profile text without an entry
    // does not fail. It scores as unrelated, and a forgotten score() call shows up as a wrong
    // ranking and not as an error.
    std::vector<float> vector_for(const std::string& text) const {
        const auto it = vectors.find(text);
        return it == vectors.end() ? std::vector<float>(kDim, 0.0f) : it->second;
    }

    std::map<std::string, std::vector<float>> vectors;
    // Makes both embed calls return an error, so the ranking can be tested with an embedder that
    // exists but gives no vectors.
    bool failing = false;

private:
    std::string model_;
};

// A unit vector whose dot product with the text's vector (the first axis) is s.
std::vector<float> at_score(float s) { return {s, std::sqrt(1.0f - s * s), 0.0f, 0.0f}; }

// The base category is Meeting for each type made here. AssignedTypeTakesOverTheCategory relies on
// that, as it starts from Note to make the change visible.
RecordingType user_type(std::string id, std::vector<std::string> triggers = {}) {
    RecordingType t;
    t.id = id;
    t.name = "Type " + id;
    t.triggers = std::move(triggers);
    t.base = RecordingCategory::Meeting;
    t.updatedMs = 1;
    return t;
}

// The given triggers replace the built-in ones even when the list is empty, so a built-in type
// matches kText only through words named in the test.
RecordingType builtin(std::string_view id, std::vector<std::string> triggers = {}) {
    RecordingType t = builtin_recording_type(id);
    t.triggers = std::move(triggers);
    return t;
}

class TypeDetectionTest : public LlmFeatureTest {
protected:
    void SetUp() override {
        LlmFeatureTest::SetUp();
        // Emptied before and after each test, because the cache outlives the fixture and its
        // vectors belong to the embedder of one test.
        clear_type_profile_cache();
        embedder_ = std::make_shared<MapEmbedder>();
        embedder_->vectors[std::string(kText)] = {1, 0, 0, 0};
    }
    void TearDown() override {
        clear_type_profile_cache();
        LlmFeatureTest::TearDown();
    }

    // Gives the type's profile this score against kText.
    void score(const RecordingType& t, float s) {
        // The key is the profile text of the type as it is at this moment, in the current
        // interface language. Set triggers and other fields first, or the ranking may look up a
        // different text and get the zero vector.
        embedder_->vectors[type_profile_text(t, ui_language_is_german())] = at_score(s);
    }

    std::shared_ptr<MapEmbedder> embedder_;
};

TEST_F(TypeDetectionTest, ScoresGiveConfidenceAndDecision) {
    struct Case {
        const char* name;
        std::vector<float> scores;  // of types t0, t1, …
        std::string second_trigger;  // a trigger of t1 when not empty
        std::optional<std::uint8_t> confidence;
        std::optional<llm::TypeDecision> decision;
    };
    // The second and third case have the same scores and differ only in the trigger of t1. At
    // confidence 33 the proposal for t0 is too weak to use, so "weekly status" brings in t1
    // without a confidence, and without that trigger nothing is decided. At 0.60 a single
    // candidate reaches 71, enough for a suggestion but not for an assignment.
    const Case cases[] = {
        {"clear lead", {0.70f, 0.60f, 0.20f}, "", 100, llm::TypeDecision{"t0", 100, TypeState::Auto}},
        {"narrow lead, trigger of another", {0.56f, 0.55f}, "weekly status", 33,
         llm::TypeDecision{"t1", std::nullopt, TypeState::Suggested}},
        {"narrow lead, no trigger", {0.56f, 0.55f}, "", 33, std::nullopt},
        {"alone", {0.60f}, "", 71, llm::TypeDecision{"t0", 71, TypeState::Suggested}},
        {"below the floor", {0.35f, 0.10f}, "", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the ids t0 and t1 with other scores, so vectors kept from the previous
        // case must not answer for this one.
        clear_type_profile_cache();
        std::vector<RecordingType> types;
        for (std::size_t i = 0; i < c.scores.size(); ++i) {
            types.push_back(user_type("t" + std::to_string(i)));
            if (i == 1 && !c.second_trigger.empty()) types.back().triggers = {c.second_trigger};
            score(types.back(), c.scores[i]);
        }
        const auto ranked = llm::rank_type_candidates(kText, types, embedder_, RecordingLanguage::En);
        ASSERT_EQ(ranked.size(), types.size());
        // The score alone sets the order here: t0 with 0.56 stays ahead of t1 with 0.55 even where
        // t1 has the matching trigger.
        EXPECT_EQ(ranked[0].id, "t0");
        ASSERT_TRUE(ranked[0].score.has_value());
        EXPECT_NEAR(*ranked[0].score, c.scores[0], 1e-5);

        const auto proposal = llm::ranking_proposal(ranked);
        // A ranking with scores gives a proposal even at confidence 0. Turning a weak one down is
        // left to the decision.
        ASSERT_TRUE(proposal.has_value());
        EXPECT_EQ(proposal->confidence, c.confidence);
        EXPECT_EQ(llm::decide_type_assignment(proposal, kText, types), c.decision);
    }
}

// The proposals are built by hand to land on both sides of each limit. The trigger "status" of u
// occurs in kText and v has no trigger, so 60 is enough to assign u while v is still only
// suggested at 84. When the proposal is dropped, u comes back through its trigger and carries no
// confidence, since no score stands behind it.
TEST_F(TypeDetectionTest, TriggerOfTheProposedTypeLowersTheBarTo60) {
    const std::vector<RecordingType> types = {user_type("u", {"status"}), user_type("v")};
    struct Case {
        std::string type;
        std::uint8_t confidence;
        std::optional<llm::TypeDecision> decision;
    };
    const Case cases[] = {
        {"u", 59, llm::TypeDecision{"u", 59, TypeState::Suggested}},
        {"u", 60, llm::TypeDecision{"u", 60, TypeState::Auto}},
        // Without its trigger: 60 to 84 suggested, from 85 assigned, below 60 the trigger fallback.
        {"v", 84, llm::TypeDecision{"v", 84, TypeState::Suggested}},
        {"v", 85, llm::TypeDecision{"v", 85, TypeState::Auto}},
        {"v", 59, llm::TypeDecision{"u", std::nullopt, TypeState::Suggested}},
        // A type that is gone: the fallback.
        {"gone", 99, llm::TypeDecision{"u", std::nullopt, TypeState::Suggested}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + " " + std::to_string(c.confidence));
        EXPECT_EQ(llm::decide_type_assignment(llm::TypeProposal{c.type, c.confidence}, kText, types), c.decision);
    }
}

TEST_F(TypeDetectionTest, TriggerFallbackPrefersLongerThenUserThenLater) {
    struct Case {
        const char* name;
        std::vector<RecordingType> types;
        std::string expected;
    };
    // With 16 characters this is the longest matching trigger, so it would beat "status" if
    // deleted types were not skipped.
    RecordingType deleted_long = user_type("deleted", {"weekly status of"});
    deleted_long.deleted = true;
    // "weekly" and "status" both have six characters, so those cases cannot be settled by length.
    // The user type is placed once before and once after the built-in one, which shows that its
    // kind decides and not its position.
    const Case cases[] = {
        {"longer wins", {user_type("a", {"weekly status"}), user_type("b", {"status"})}, "a"},
        {"equal users: the later", {user_type("a", {"weekly"}), user_type("b", {"status"})}, "b"},
        {"user before built-in", {user_type("a", {"weekly"}), builtin("meeting", {"status"})}, "a"},
        {"built-in before user", {builtin("note", {"weekly"}), user_type("a", {"status"})}, "a"},
        {"deleted ignored", {user_type("a", {"status"}), deleted_long}, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = llm::decide_type_assignment(std::nullopt, kText, c.types);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->type_id, c.expected);
        EXPECT_EQ(d->state, TypeState::Suggested);
        EXPECT_EQ(d->confidence, std::nullopt);
    }
    // A trigger that does not occur in the text leaves no fallback, so the result is no decision
    // at all.
    EXPECT_EQ(llm::decide_type_assignment(std::nullopt, kText, std::vector{user_type("a", {"budget"})}),
              std::nullopt);
}

TEST_F(TypeDetectionTest, ExamplesCountOnlyForTheEmbeddersModel) {
    struct Case {
        const char* name;
        std::string model;
        std::vector<TypeVector> positive, negative;
        float expected;
    };
    // The profile alone scores 0.5. The best positive example, 0.9 and not 0.1, is mixed in as 0.4
    // * 0.5 + 0.6 * 0.9 = 0.74. A negative example at 0.7 takes off its lead of 0.2 and leaves
    // 0.3, while one at 0.3 has no lead and changes nothing.
    const Case cases[] = {
        {"other model ignored", "other", {at_score(0.9f)}, {at_score(0.95f)}, 0.5f},
        {"best positive mixed in", "emb", {at_score(0.1f), at_score(0.9f)}, {}, 0.4f * 0.5f + 0.6f * 0.9f},
        {"negative above the score", "emb", {}, {at_score(0.7f)}, 0.5f - (0.7f - 0.5f)},
        {"negative below the score", "emb", {}, {at_score(0.3f)}, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_type_profile_cache();
        RecordingType t = user_type("t");
        t.examples = Examples{c.model, c.positive, c.negative};
        score(t, 0.5f);
        const auto ranked = llm::rank_type_candidates(kText, std::vector{t}, embedder_, RecordingLanguage::En);
        ASSERT_EQ(ranked.size(), 1U);
        ASSERT_TRUE(ranked[0].score.has_value());
        EXPECT_NEAR(*ranked[0].score, c.expected, 1e-5);
    }
}

TEST_F(TypeDetectionTest, WithoutEmbeddingsAtMostEightCandidatesInTriggerOrder) {
    std::vector<RecordingType> types = {builtin("dictation"), builtin("note"), builtin("meeting")};
    for (int i = 0; i < 9; ++i) types.push_back(user_type("u" + std::to_string(i)));
    types[2].triggers = {"project"};
    // Three built-in types come first, so index 10 is u7.
    types[10].triggers = {"weekly"};

    embedder_->failing = true;
    for (const std::shared_ptr<TextEmbedder>& e : {std::shared_ptr<TextEmbedder>(), std::shared_ptr<TextEmbedder>(embedder_)}) {
        SCOPED_TRACE(e ? "failing embedder" : "no embedder");
        const auto ranked = llm::rank_type_candidates(kText, types, e, RecordingLanguage::De);
        ASSERT_EQ(ranked.size(), 8U);
        // Matching first (user types before built-ins), then the rest in order.
        EXPECT_EQ(ranked[0].id, "u7");
        EXPECT_EQ(ranked[1].id, "meeting");
        EXPECT_EQ(ranked[2].id, "u0");
        for (const auto& c : ranked) EXPECT_FALSE(c.score.has_value());
        EXPECT_EQ(ranked[1].description, recording_type_description(types[2], true));
        // Without scores there is nothing to derive a confidence from, so the decision is left to
        // the trigger fallback.
        EXPECT_EQ(llm::ranking_proposal(ranked), std::nullopt);
    }
}

TEST_F(TypeDetectionTest, CandidatesLeaveOutDeletedAndOnRequestDictation) {
    RecordingType gone = user_type("gone");
    gone.deleted = true;
    const std::vector<RecordingType> types = {builtin("dictation"), builtin("note"), gone, user_type("u")};
    auto ids = [](const std::vector<RecordingType>& list) {
        std::vector<std::string> out;
        for (const auto& t : list) out.push_back(t.id);
        return out;
    };
    EXPECT_EQ(ids(llm::select_detection_candidates(types, false)), (std::vector<std::string>{"dictation", "note", "u"}));
    EXPECT_EQ(ids(llm::select_detection_candidates(types, true)), (std::vector<std::string>{"note", "u"}));

    // Dictation is still listed here; only the selection with true as its second argument leaves
    // it out.
    auto listed = llm::list_detection_types();
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"dictation", "note", "meeting"}));
}

TEST_F(TypeDetectionTest, LoggedMetricsMarkCustomTypes) {
    llm::log_type_detection("rec-1", llm::TypeDecision{"meeting", 90, TypeState::Auto});
    llm::log_type_detection("rec-2", llm::TypeDecision{"u1", std::nullopt, TypeState::Suggested});
    const auto steps = finished_steps();
    ASSERT_EQ(steps.size(), 2U);
    using Metrics = std::vector<std::pair<std::string, double>>;
    EXPECT_EQ(steps[0].op, "rec-1");  // like every other step: the subject's id, then its kind
    EXPECT_EQ(steps[0].name, "vorgang");
    EXPECT_EQ(steps[0].step, "type_detect");
    EXPECT_TRUE(steps[0].ok);
    // A missing confidence is logged as -1, which keeps it apart from a real 0. The state is 1 for
    // Auto and 2 for Suggested, and custom is 1 for u1, which is not a built-in id. The comparison
    // also fixes the order of the metrics.
    EXPECT_EQ(steps[0].metrics, (Metrics{{"state", 1}, {"confidence", 90}, {"custom", 0}}));
    EXPECT_EQ(steps[1].metrics, (Metrics{{"state", 2}, {"confidence", -1}, {"custom", 1}}));
}

TEST_F(TypeDetectionTest, AssignedTypeTakesOverTheCategory) {
    const std::vector<RecordingType> types = {user_type("u")};
    Vorgang v;
    v.category = RecordingCategory::Note;

    Vorgang suggested = v;
    // A suggestion records type, confidence and state but leaves the category at Note. As nothing
    // was overwritten, there is nothing to undo.
    llm::set_vorgang_type(suggested, llm::TypeDecision{"u", 70, TypeState::Suggested}, types);
    EXPECT_EQ(suggested.typeId, "u");
    EXPECT_EQ(suggested.typeConfidence, 70);
    EXPECT_EQ(suggested.typeState, TypeState::Suggested);
    EXPECT_EQ(suggested.category, RecordingCategory::Note);
    EXPECT_FALSE(suggested.typeUndo.has_value());

    Vorgang assigned = v;
    llm::set_vorgang_type(assigned, llm::TypeDecision{"u", std::nullopt, TypeState::Auto}, types);
    EXPECT_EQ(assigned.typeState, TypeState::Auto);
    EXPECT_EQ(assigned.typeConfidence, std::nullopt);
    EXPECT_EQ(assigned.category, RecordingCategory::Meeting);
    // The assignment replaced Note by the type's base Meeting, so the old category is kept for
    // undoing it. The empty fields reflect that the recording had no type before.
    EXPECT_EQ(assigned.typeUndo, (TypeUndo{RecordingCategory::Note, std::nullopt, false, std::nullopt}));
}

}  // namespace
}  // namespace dovar::llm_test
