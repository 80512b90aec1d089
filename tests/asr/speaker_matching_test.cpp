// Vector operations, the assignment and the suggestions a score earns.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dovar/asr/matching.hpp"
#include "dovar/asr/speaker_embedding.hpp"

namespace dovar::asr_test {
namespace {

using asr::Print;

// The vector {3, 4} has length 5 and becomes {0.6, 0.8}. A zero vector has no direction and comes
// back unchanged, which avoids a division by zero.
TEST(speaker_vectors, NormalizeAndCosine) {
    EXPECT_EQ(asr::l2_normalize(std::vector<float>{3, 4}), (std::vector<float>{0.6F, 0.8F}));
    const std::vector<float> zero{0, 0, 0};
    EXPECT_EQ(asr::l2_normalize(zero), zero);
    EXPECT_TRUE(asr::l2_normalize(std::vector<float>{}).empty());

    // The inputs need not have length one: {1, 0} and {2, 0} give 2 / (1 * 2) = 1. Pairs that
    // cannot be compared score 0, the same as unrelated voices, instead of failing.
    const struct {
        std::vector<float> a, b;
        float cosine;
    } cases[] = {
        {{1, 0}, {2, 0}, 1.0F},
        {{1, 0}, {0, 3}, 0.0F},
        {{1, 0}, {-1, 0}, -1.0F},
        {{0, 0}, {1, 0}, 0.0F},     // zero vector
        {{1, 0}, {1, 0, 0}, 0.0F},  // other length
        {{}, {}, 0.0F},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(asr::cosine_similarity(c.a, c.b), c.cosine);
}

TEST(speaker_vectors, ThreadCountIsAQuarterOfTheProcessorsWithinOneToFour) {
    // The division drops the remainder before the limits apply: 7 / 4 is 1, 15 / 4 is 3, and 64 /
    // 4 is 16, cut to 4. A count of 0, as when the number of processors is unknown, still gives
    // one thread.
    const std::pair<std::uint64_t, int> cases[] = {{0, 1}, {1, 1}, {7, 1}, {8, 2}, {15, 3}, {16, 4}, {64, 4}};
    for (const auto& [cores, threads] : cases) EXPECT_EQ(asr::speaker_thread_count(cores), threads) << cores;
}

TEST(speaker_assignment, FindsTheCheapestAssignment) {
    // Greedy by row would give row 0 column 0 (total 1 + 9).
    const std::vector<double> costs{1, 2, 3, 9};
    EXPECT_EQ(asr::solve_assignment(costs, 2), (std::vector<std::size_t>{1, 0}));
    // The best total is 1 + 2 + 2 = 5. It leaves out the single cheapest cell, the 0 in the
    // middle, because any assignment using that costs 6.
    const std::vector<double> three{4, 1, 3, 2, 0, 5, 3, 2, 2};
    EXPECT_EQ(asr::solve_assignment(three, 3), (std::vector<std::size_t>{1, 0, 2}));
}

// Each assignment costs 1.5 here, so the tie rule alone decides. It keeps results the same from
// run to run.
TEST(speaker_assignment, EqualCostsGoToTheFirstColumnRowByRow) {
    const std::vector<double> flat(9, 0.5);
    EXPECT_EQ(asr::solve_assignment(flat, 3), (std::vector<std::size_t>{0, 1, 2}));
}

TEST(speaker_assignment, SurvivesTheLowestFloatScore) {
    // A person without prints scores the lowest float; its cost -score is huge.
    const double huge = -static_cast<double>(std::numeric_limits<float>::lowest());
    // Both assignments contain one huge cost, and in a double the sums huge - 0.9 and huge - 0.2
    // round to the same number. The solver therefore has to keep the small difference some other
    // way than by comparing totals, and row 0 must get the -0.9.
    const std::vector<double> costs{huge, -0.9, huge, -0.2};
    EXPECT_EQ(asr::solve_assignment(costs, 2), (std::vector<std::size_t>{1, 0}));
}

TEST(speaker_matching, ScoreGivesLevelAndProbability) {
    // A score of exactly 0.5 earns nothing, and exactly 0.7 is already recognised. Even a perfect
    // score stops at 0.99, so a suggestion is not shown as certain.
    const struct {
        float score;
        std::optional<SpeakerLevel> level;
        float probability;
    } cases[] = {
        {0.7F, SpeakerLevel::Recognized, 0.86F},
        {0.55F, SpeakerLevel::Likely, 0.61F},
        {0.5F, std::nullopt, 0},
        {0.0F, std::nullopt, 0},
        {1.0F, SpeakerLevel::Recognized, 0.99F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.score);
        const auto s = asr::suggestion_for_score("p", c.score);
        ASSERT_EQ(s.has_value(), c.level.has_value());
        // Without a suggestion there is no level or probability to compare.
        if (!s) continue;
        EXPECT_EQ(s->level, *c.level);
        EXPECT_FLOAT_EQ(s->probability, c.probability);
    }
}

TEST(speaker_matching, PersonScoreIgnoresPrintsOfAnotherLength) {
    const std::vector<float> c{1, 0};
    // The three-number print is skipped and the other gives 1 * 0.6 + 0 * 0.8 = 0.6.
    EXPECT_FLOAT_EQ(asr::person_score(c, std::vector<Print>{{{1, 0, 0}, 1}, {{0.6F, 0.8F}, 1}}), 0.6F);
    // Prints that all have the wrong length score 0, whereas a person with no prints gets the
    // lowest float and so ranks below everybody else.
    EXPECT_FLOAT_EQ(asr::person_score(c, std::vector<Print>{{{1, 0, 0}, 1}, {{}, 1}}), 0.0F);
    EXPECT_EQ(asr::person_score(c, std::vector<Print>{}), std::numeric_limits<float>::lowest());
}

TEST(speaker_matching, RejectedPersonIsNeverSuggestedForThatSpeaker) {
    // Against anna's print {1, 0}, speaker 0 scores 0.8 and speaker 1 scores 1.0. One person goes
    // to one speaker, so the better match takes her.
    const std::map<std::uint32_t, std::vector<float>> centroids{{0, {0.8F, 0.6F}}, {1, {1, 0}}};
    const std::map<std::string, std::vector<Print>> prints{{"anna", {{{1, 0}, 1}}}};
    const auto open = asr::match_speakers(centroids, prints, {});
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open.begin()->first, 1u);  // the perfect score

    // The rejection binds speaker 1 alone. It frees anna for speaker 0, whose 0.8 is still enough
    // to be recognised.
    const auto after = asr::match_speakers(centroids, prints, {{1, {"anna"}}});
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.begin()->first, 0u);
    EXPECT_EQ(after.begin()->second.person_id, "anna");
    EXPECT_EQ(after.begin()->second.level, SpeakerLevel::Recognized);  // cosine 0.8
}

TEST(speaker_matching, ThreeSpeakersAndOnePersonGiveAtMostOneSuggestion) {
    // The scores are about 1.0, 0.99 and 0.98. Each would be recognised by itself, but anna can be
    // given away just once and goes to the best.
    const std::map<std::uint32_t, std::vector<float>> centroids{{0, {1, 0}}, {1, {0.99F, 0.14F}}, {2, {0.98F, 0.2F}}};
    const std::map<std::string, std::vector<Print>> prints{{"anna", {{{1, 0}, 3}}}};
    const auto out = asr::match_speakers(centroids, prints, {});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, 0u);
}

TEST(speaker_matching, PeopleWithoutPrintsAreNeverSuggested) {
    const std::map<std::uint32_t, std::vector<float>> centroids{{0, {1, 0}}};
    // Anna comes first in the map but has no prints, so she must not take the place of ben, who
    // scores 0.8.
    const std::map<std::string, std::vector<Print>> prints{{"anna", {}}, {"ben", {{{0.8F, 0.6F}, 1}}}};
    const auto out = asr::match_speakers(centroids, prints, {});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.at(0).person_id, "ben");
    // Being the sole candidate does not help either: the lowest float is far below what a
    // suggestion needs.
    EXPECT_TRUE(asr::match_speakers(centroids, {{"anna", {}}}, {}).empty());
}

}  // namespace
}  // namespace dovar::asr_test
