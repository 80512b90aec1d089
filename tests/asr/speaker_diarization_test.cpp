// Speaker turns onto transcript segments, centroids, the store entry and the
// suggestions, on fake speaker engines.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "asr_fixture.h"
#include "dovar/asr/diarization.hpp"
#include "dovar/asr/speaker_embedding.hpp"
#include "dovar/asr/voice_prints.hpp"
#include "dovar/storage/settings.hpp"
#include "speaker_fakes.h"
#include "../support/segments.h"
#include "../support/speaker_engines.h"

namespace dovar::asr_test {
namespace {

using asr::EngineTurn;
using asr::SpeakerTurn;

// The numbers in words are start times in seconds, one per token of the text; leaving them out
// gives a segment without token times.
Segment seg(double start, double end, std::string text, std::vector<float> words = {}) {
    return test_support::timed_segment(start, end, std::move(text), std::move(words));
}

// ---- Mapping, one table ------------------------------------------------------------

struct Piece {
    // One expected output segment. The speaker is a plain number here, so comparing it with the
    // optional in the result also fails when no speaker was set.
    double start, end;
    std::string text;
    std::vector<float> words;
    std::uint32_t speaker;
};

// One input segment, the turns laid over it and the pieces that must come out. The text in what
// labels a failure.
struct MappingCase {
    const char* what;
    Segment segment;
    std::vector<SpeakerTurn> turns;
    std::vector<Piece> expected;
};

TEST(speaker_mapping, TurnsOntoSegments) {
    // Four tokens but two times, so the times cannot be matched to the tokens and are dropped from
    // the pieces. Half of the letters stand before ccc, which agrees with the expected border at 2
    // of 4 seconds. The person and the display text are set to see what a split does with them.
    Segment mismatch = seg(0, 4, "aaa bbb ccc ddd", {0.0F, 0.5F});
    mismatch.personId = "p1";
    mismatch.display = "shown";
    // Here times and tokens agree, so the edited text is the one thing that prevents a split.
    // Speaker 0 covers 3 of the 4 seconds and gets the whole segment.
    Segment edited = seg(0, 4, "aaa bbb ccc ddd", {0, 1, 2, 3});
    edited.edited = "typed";
    // In the run case, c and d span 2.0 to 2.9 and first belong to speaker 1. That run is too
    // short to stand alone and goes to speaker 0 before it; e is speaker 0 as well, so a to e
    // become one piece from 0 to 4. In the last case the gap to the segment is 2 s from the turn
    // ending at 8 and 8 s from the one ending at 2, so speaker 1 wins.
    const MappingCase cases[] = {
        {"token count mismatch: times by characters, pieces without words",
         mismatch,
         {{0, 2, 0, 1}, {2, 4, 1, 1}},
         {{0, 2, "aaa bbb", {}, 0}, {2, 4, "ccc ddd", {}, 1}}},
        {"an edited segment is never split",
         edited,
         {{0, 3, 0, 1}, {3, 4, 1, 1}},
         {{0, 4, "aaa bbb ccc ddd", {0, 1, 2, 3}, 0}}},
        {"equal overlap over a whole segment: the higher speaker",
         seg(0, 2, ""),
         {{0, 1, 0, 1}, {1, 2, 1, 1}},
         {{0, 2, "", {}, 1}}},
        {"a 0.9 s run goes to the run before it, then equal neighbours join",
         seg(0, 6, "a b c d e f", {0.0F, 1.0F, 2.0F, 2.45F, 2.9F, 4.0F}),
         {{0, 2, 0, 1}, {2, 2.9, 1, 1}, {2.9, 4, 0, 1}, {4, 6, 2, 1}},
         {{0, 4, "a b c d e", {0.0F, 1.0F, 2.0F, 2.45F, 2.9F}, 0}, {4, 6, "f", {4.0F}, 2}}},
        {"no turn overlaps: the nearest one",
         seg(10, 11, "x y"),
         {{0, 2, 0, 1}, {6, 8, 1, 1}},
         {{10, 11, "x y", {}, 1}}},
    };
    for (const MappingCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Segment> out = asr::map_turns_onto_segments(std::vector<Segment>{c.segment}, c.turns);
        ASSERT_EQ(out.size(), c.expected.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_DOUBLE_EQ(out[i].start, c.expected[i].start) << i;
            // Starts have to match to double precision, while ends may be off by up to a millionth
            // of a second.
            EXPECT_NEAR(out[i].end, c.expected[i].end, 1e-6) << i;
            EXPECT_EQ(out[i].text, c.expected[i].text) << i;
            EXPECT_EQ(out[i].words, c.expected[i].words) << i;
            EXPECT_EQ(out[i].speaker, c.expected[i].speaker) << i;
            // A split copies the person to each piece, since the words still belong to the same
            // assignment.
            EXPECT_EQ(out[i].personId, c.segment.personId) << i;
            // Display and edited text describe the whole segment and would be wrong on a part of
            // it, so a split clears both. A segment left whole keeps its edit.
            if (out.size() > 1) {
                EXPECT_FALSE(out[i].display.has_value());
                EXPECT_FALSE(out[i].edited.has_value());
            } else {
                EXPECT_EQ(out[i].edited, c.segment.edited);
            }
        }
    }
}

// A stated count is held within 1 to 12, so 0 becomes 1 and 20 becomes 12. No stated count maps to
// -1, which leaves the number of speakers to the engine.
TEST(speaker_mapping, ClusterCountForAStatedSpeakerCount) {
    EXPECT_EQ(asr::cluster_count(0u), 1);
    EXPECT_EQ(asr::cluster_count(3u), 3);
    EXPECT_EQ(asr::cluster_count(20u), 12);
    EXPECT_EQ(asr::cluster_count(std::nullopt), -1);
}

// ---- The whole call -----------------------------------------------------------------

class speaker_diarization : public AsrTest {
public:
    // The base class goes first, as its catalogue and model folder are extended here by a
    // diarisation model with both files. Recognition is switched on, and the audio is 12 s of
    // silence: the fakes answer from their script, so only the length of the samples matters.
    void SetUp() override {
        AsrTest::SetUp();
        auto catalog = standard_catalog();
        catalog.push_back(entry("diar", "diarization", models::ModelEngine::SherpaDiarization));
        models::publish_model_catalog(catalog);
        install("diar", {"model.onnx", "embedding.onnx"});
        speakers_ = std::make_shared<FakeSpeakerFactory>();
        test_support::install_speaker_engines(speakers_);
        set_recognition(true);
        recording_.id = "6f1c2a9e-4b7d-4e21-9a51-0c3b7d2e8f10";
        recording_.language = RecordingLanguage::En;
        samples_.assign(16000 * 12, 0.0F);
    }
    // Undoes the steps in reverse, engines before the base fixture.
    void TearDown() override {
        test_support::remove_speaker_engines();
        AsrTest::TearDown();
    }

    // Starts from the default settings each time, so a test that calls this again after SetUp
    // changes this one switch and carries nothing else over.
    static void set_recognition(bool on) {
        storage::testing::reset_settings_cell();
        storage::Settings s = storage::default_settings();
        s.dedivRecognition = on;
        storage::publish_settings(s);
    }
    // The engines hold the same log object, so a change made here also reaches a diariser that was
    // built and cached by an earlier call.
    SpeakerLog& log() { return *speakers_->log; }
    // Reads the store back from disk. ASSERT needs a function returning void, so a failed load is
    // recorded with EXPECT and an empty store is returned.
    static asr::Store store() {
        auto s = asr::load_dediv_store();
        EXPECT_TRUE(s.has_value());
        return s ? *s : asr::Store{};
    }
    // A failed save ends this helper but not the calling test, which goes on with the failure
    // recorded.
    static void put(const asr::Store& s) { ASSERT_TRUE(asr::save_dediv_store(s).has_value()); }

    Vorgang recording_;
    std::vector<float> samples_;

private:
    std::shared_ptr<FakeSpeakerFactory> speakers_;
};

// When no usable turn is left, the old speaker numbers stay on the segments, but the speaker list
// is rebuilt from them.
TEST_F(speaker_diarization, NoTurnKeepsSpeakersAndStoresAnEmptyEntry) {
    recording_.segments = {seg(0, 2, "one"), seg(2, 4, "two")};
    recording_.segments[0].speaker = 3;
    recording_.segments[1].speaker = 1;
    recording_.speakers = {{3, "someone", 0.9F, SpeakerLevel::Recognized, {"x"}}};
    // The first turn has no length and the second a negative speaker, so neither can be mapped.
    log().turns = std::vector<EngineTurn>{{1, 1, 0, 0}, {2, 3, -1, 0}};  // both dropped
    ASSERT_TRUE(asr::diarize_recording(recording_, samples_, std::nullopt).has_value());
    EXPECT_EQ(recording_.segments[0].speaker, 3u);
    EXPECT_EQ(recording_.segments[1].speaker, 1u);
    ASSERT_EQ(recording_.speakers.size(), 2u);
    // The list is ordered by speaker number, not by first appearance: 1 comes before 3 although 3
    // speaks first. Speaker 3 loses the suggestion, its probability and its level, while the
    // rejected person is kept.
    EXPECT_EQ(recording_.speakers[0], (SpeakerInfo{1, std::nullopt, std::nullopt, std::nullopt, {}}));
    EXPECT_EQ(recording_.speakers[1], (SpeakerInfo{3, std::nullopt, std::nullopt, std::nullopt, {"x"}}));
    EXPECT_TRUE(recording_.segments[0].display.has_value());
    const asr::Store s = store();
    // The recording still gets its entry, just without any centroid, and the extractor was not
    // called once.
    ASSERT_TRUE(s.recordings.contains(recording_.id));
    EXPECT_TRUE(s.recordings.at(recording_.id).speakers.empty());
    EXPECT_TRUE(log().embed_lengths.empty());
}

// One diariser serves three calls with different counts, so the count has to arrive through
// set_config each time rather than at construction.
TEST_F(speaker_diarization, KnownCountReachesTheCachedEngineEveryCall) {
    // The counter is shared by the whole process, so the check below looks at the difference.
    const std::size_t builds = asr::testing::diarizer_builds();
    const std::pair<std::optional<std::uint32_t>, std::int32_t> cases[] = {{0u, 1}, {20u, 12}, {std::nullopt, -1}};
    for (const auto& [known, clusters] : cases) {
        ASSERT_TRUE(asr::diarize_recording(recording_, samples_, known).has_value());
        EXPECT_EQ(log().configs.back().num_clusters, clusters);
        // The recording keeps the count as stated: 20 stays 20 even though the engine is told 12.
        EXPECT_EQ(recording_.speakerCount, known);
    }
    EXPECT_EQ(asr::testing::diarizer_builds(), builds + 1);
    const auto& c = log().configs.back();
    EXPECT_EQ(std::filesystem::path(c.segmentation_model), modelle() / "diar" / "model.onnx");
    EXPECT_EQ(std::filesystem::path(c.embedding_model), modelle() / "diar" / "embedding.onnx");
    EXPECT_FLOAT_EQ(c.threshold, 0.5F);
    EXPECT_FLOAT_EQ(c.min_duration_on, 0.3F);
    EXPECT_FLOAT_EQ(c.min_duration_off, 0.5F);
}

TEST_F(speaker_diarization, EngineFailures) {
    // The engine wants 8 kHz while the samples are 16 kHz, which must fail instead of giving turns
    // with wrong times.
    log().sample_rate = 8000;
    auto r = asr::diarize_recording(recording_, samples_, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "E-SPEAKER-01");

    log().sample_rate = 16000;
    // No value means that the engine itself failed; an empty list of turns would be a success.
    log().turns = std::nullopt;
    r = asr::diarize_recording(recording_, samples_, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "E-SPEAKER-01");

    // The calls above left a diariser in the cache. Without this release it would be used again
    // and the factory, which now refuses to build, would not be asked.
    asr::release_diarizer();
    log().build_diarizer = false;
    r = asr::diarize_recording(recording_, samples_, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), app_error_with_detail(ErrorCode::E_MODEL_04, "diarization"));

    // The factory still refuses to build, yet the error changes from E_MODEL_04 to E_MODEL_01:
    // missing files are noticed before an engine is requested.
    std::filesystem::remove(modelle() / "diar" / "embedding.onnx");
    r = asr::diarize_recording(recording_, samples_, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), app_error_with_detail(ErrorCode::E_MODEL_01, "diarization"));
}

TEST_F(speaker_diarization, FiftyFirstEntryEvictsTheOldest) {
    asr::Store s;
    for (int i = 0; i < 50; ++i) {
        // The keys run from r10 to r59. Entry r17 gets the stamp 5 and the others 100 to 149, so
        // the oldest is neither first nor last by key, and eviction by key order would be caught.
        s.recordings["r" + std::to_string(10 + i)] = {static_cast<std::uint64_t>(i == 7 ? 5 : 100 + i), {}};
    }
    put(s);
    // The script has no turns, but the empty entry stored for this recording is the 51st and
    // pushes one out.
    ASSERT_TRUE(asr::diarize_recording(recording_, samples_, std::nullopt).has_value());
    const asr::Store after = store();
    EXPECT_EQ(after.recordings.size(), 50u);
    EXPECT_FALSE(after.recordings.contains("r17"));
    EXPECT_TRUE(after.recordings.contains(recording_.id));
}

// Follows the choice of audio for each speaker's centroid: the longest turns first, at most 20,
// none under 1.5 s and none read past the end of the samples.
TEST_F(speaker_diarization, CentroidsFromTheLongestTurnsWithinTheAudio) {
    std::vector<EngineTurn> turns;
    for (int i = 0; i < 21; ++i) {  // speaker 7: 1.50 s to 6.50 s long
        // All 21 start at 0 and grow by 0.25 s, added shortest first, so the descending order seen
        // below must come from sorting.
        turns.push_back({0.0F, 1.5F + 0.25F * static_cast<float>(i), 7, 0});
    }
    turns.push_back({0.5F, 1.9F, 7, 0});    // under 1.5 s: no embedding
    turns.push_back({10.5F, 14.0F, 4, 0});  // ends after the 12 s of audio
    // Speaker 7 starts at 0 s and speaker 4 at 10.5 s, so they become 0 and 1 by first appearance
    // and not by engine number.
    log().turns = turns;
    log().embed = [](std::span<const float> s) -> std::optional<std::vector<float>> {
        // The script knows the turn by its length alone: 2.0 s at 16 kHz is 32000 samples.
        if (s.size() == 32000) return std::vector<float>{0, 1, 0};  // 2.0 s: another dimension
        return std::vector<float>{2, 0};
    };
    ASSERT_TRUE(asr::diarize_recording(recording_, samples_, std::nullopt).has_value());
    const auto& lengths = log().embed_lengths;
    // The lengths in samples are seconds times 16000: 6.5 s gives 104000, and the 20th longest,
    // 1.75 s, gives 28000. The late turn keeps 1.5 s of its 3.5 s after clamping, which is just
    // enough to count.
    ASSERT_EQ(lengths.size(), 21u);  // 20 for speaker 0 (renumbered), 1 for speaker 1
    // Longest first; the 1.5 s turn is the 21st and left out.
    EXPECT_EQ(lengths.front(), 104000u);
    EXPECT_EQ(lengths[19], 28000u);
    EXPECT_EQ(lengths[20], 24000u);  // 10.5 s to the end of the audio, clamped
    const auto entry = store().recordings.at(recording_.id);
    ASSERT_EQ(entry.speakers.size(), 2u);
    // Speaker 0's 2.0 s embedding has another dimension than its first one.
    EXPECT_EQ(entry.speakers.at(0), (std::vector<float>{1, 0}));
    // The script answers {2, 0}, so a stored {1, 0} shows that centroids are scaled to length one.
    EXPECT_EQ(entry.speakers.at(1), (std::vector<float>{1, 0}));
}

// The 3 s turn is long enough to be embedded, but a vector with a NaN would spoil each later
// comparison. The speaker is left without a centroid and the call still succeeds.
TEST_F(speaker_diarization, NonFiniteEmbeddingCountsAsNone) {
    log().turns = std::vector<EngineTurn>{{0, 3, 0, 0}};
    log().embed = [](std::span<const float>) -> std::optional<std::vector<float>> {
        return std::vector<float>{std::nanf(""), 1};
    };
    ASSERT_TRUE(asr::diarize_recording(recording_, samples_, std::nullopt).has_value());
    EXPECT_TRUE(store().recordings.at(recording_.id).speakers.empty());
}

TEST_F(speaker_diarization, SuggestionsByScore) {
    const struct {
        float score;
        std::optional<SpeakerLevel> level;
        float probability;
    } cases[] = {{0.7F, SpeakerLevel::Recognized, 0.86F}, {0.55F, SpeakerLevel::Likely, 0.61F}, {0.5F, std::nullopt, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.score);
        asr::Store s;
        // The fake extractor answers {1, 0} and this print has length one, so their cosine is
        // exactly the print's first component, the score under test.
        s.prints["anna"] = {{{c.score, std::sqrt(1 - c.score * c.score)}, 1}};
        put(s);
        log().turns = std::vector<EngineTurn>{{0, 4, 5, 0}, {4, 8, 9, 0}};
        // Each round works on a fresh copy and overwrites the store, so no result of the previous
        // score is left over.
        Vorgang v = recording_;
        v.segments = {seg(0, 4, "first part here"), seg(4, 8, "second part here")};
        v.segments[1].personId = "kept";
        // Engine speakers 5 and 9 become 0 and 1, so this old entry applies to the second voice.
        // Its rejection must outlive the new run and keep anna from being suggested there.
        v.speakers = {{1, std::nullopt, std::nullopt, std::nullopt, {"anna"}}};  // rejected for speaker 1
        ASSERT_TRUE(asr::diarize_recording(v, samples_, std::nullopt).has_value());
        ASSERT_EQ(v.speakers.size(), 2u);
        EXPECT_EQ(v.speakers[1].rejected, (std::vector<std::string>{"anna"}));
        EXPECT_FALSE(v.speakers[1].suggestion.has_value());
        EXPECT_EQ(v.speakers[0].level, c.level);
        EXPECT_EQ(v.speakers[0].suggestion.has_value(), c.level.has_value());
        if (c.level) EXPECT_FLOAT_EQ(*v.speakers[0].probability, c.probability);
        const bool recognized = c.level == SpeakerLevel::Recognized;
        // Only the recognised level writes the person onto the segment. At 0.55 the suggestion
        // stays in the speaker list and the segment is left open.
        EXPECT_EQ(v.segments[0].personId, recognized ? std::optional<std::string>("anna") : std::nullopt);
        // An assignment made earlier is not touched by any of the scores.
        EXPECT_EQ(v.segments[1].personId, "kept");
    }
}

// The switch governs voice prints alone: turns are still mapped and engine speaker 3 becomes 0,
// but nothing is embedded and no store file appears.
TEST_F(speaker_diarization, RecognitionOffLeavesTheStoreAlone) {
    set_recognition(false);
    recording_.segments = {seg(0, 4, "hello there")};
    log().turns = std::vector<EngineTurn>{{0, 4, 3, 0}};
    ASSERT_TRUE(asr::diarize_recording(recording_, samples_, std::nullopt).has_value());
    EXPECT_FALSE(std::filesystem::exists(asr::dediv_store_path()));
    EXPECT_TRUE(log().embed_lengths.empty());
    EXPECT_EQ(recording_.segments[0].speaker, 0u);
    ASSERT_EQ(recording_.speakers.size(), 1u);
    EXPECT_EQ(recording_.speakers[0].index, 0u);
}

// The extractor is needed after the turns are mapped, so its failure leaves a partly updated
// recording. New speakers and confidences are already on the segments, while the stated count, the
// speaker list and the store stay as they were.
TEST_F(speaker_diarization, ExtractorErrorKeepsNewSegmentsAndTheStore) {
    log().build_extractor = false;
    recording_.segments = {seg(0, 4, "hello there")};
    recording_.speakers = {{0, std::nullopt, std::nullopt, std::nullopt, {"x"}}};
    // The last number of a turn is its confidence, which turns up on the segment below.
    log().turns = std::vector<EngineTurn>{{0, 4, 3, 0.5F}};
    const auto r = asr::diarize_recording(recording_, samples_, 2u);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), app_error_with_detail(ErrorCode::E_MODEL_04, "diarization"));
    EXPECT_EQ(recording_.segments[0].speaker, 0u);
    EXPECT_FLOAT_EQ(*recording_.segments[0].speakerConfidence, 0.5F);
    EXPECT_FALSE(recording_.speakerCount.has_value());
    EXPECT_EQ(recording_.speakers[0].rejected, (std::vector<std::string>{"x"}));
    EXPECT_FALSE(std::filesystem::exists(asr::dediv_store_path()));
}

}  // namespace
}  // namespace dovar::asr_test
