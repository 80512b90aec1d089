// The library-backed engines on the fixture models.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dovar/asr/sherpa_engines.hpp"
#include "dovar/common/json_value.hpp"
#include "sherpa_fixtures.hpp"

namespace dovar::asr_sherpa_test {
namespace {

namespace fs = std::filesystem;

// The 80000 samples at five seconds fix the rate at 16000 a second. The length and the stretch
// count are asserted first because the loop below indexes both lists without further checks.
TEST(SherpaDetector, FindsEachClauseOfTheFixtureInsideItsStretch) {
    const std::vector<float> samples = read_samples(fixture_dir() / "speech_5s.f32");
    ASSERT_EQ(samples.size(), 80000u);
    const std::vector<Stretch> stretches = read_stretches();
    ASSERT_EQ(stretches.size(), 2u);

    // The factory pointer is a temporary that goes at the end of this statement, so the detector
    // is used here without the test holding on to its factory.
    auto detector = asr::make_sherpa_engine_factory()->create_detector(silero_model().string());
    ASSERT_NE(detector, nullptr);
    const std::vector<asr::SpeechSegment> segments = detect_all(*detector, samples);
    ASSERT_EQ(segments.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // A segment's start is a sample index into the whole input. The cast comes before the
        // division to keep the fraction: at 16000 a second, index 8000 becomes 0.5 s.
        const double start = static_cast<double>(segments[i].start) / asr::kSampleRate;
        const double end = start + static_cast<double>(segments[i].samples.size()) / asr::kSampleRate;
        SCOPED_TRACE(testing::Message() << "segment " << i << ": " << start << " to " << end);
        // Silero holds on a little after the voice stops (about 0.1 s here);
        // 0.2 s is far short of the silences around each clause.
        EXPECT_GE(start, stretches[i].start - 0.2);
        EXPECT_LE(end, stretches[i].end + 0.2);
        // The two bounds above would also accept a tiny snippet from the middle of the clause.
        // This one asks for most of it: a clause of 2.0 s needs a segment of at least 1.6 s.
        EXPECT_GE(end - start, 0.8 * (stretches[i].end - stretches[i].start));
        // The segment holds the fixture's samples from its start on.
        ASSERT_LE(segments[i].start + static_cast<std::int64_t>(segments[i].samples.size()),
                  static_cast<std::int64_t>(samples.size()));
        // Exact float equality is intended, since the detector must hand samples back unscaled and
        // unshifted. With a start of 8000, segment sample 100 is input sample 8100.
        EXPECT_EQ(segments[i].samples[100], samples[static_cast<std::size_t>(segments[i].start) + 100]);
    }
}

TEST(SherpaDetector, SilenceGivesNoSegment) {
    auto detector = asr::make_sherpa_engine_factory()->create_detector(silero_model().string());
    ASSERT_NE(detector, nullptr);
    // 48000 zeros are three seconds of silence.
    EXPECT_TRUE(detect_all(*detector, std::vector<float>(48000, 0.0F)).empty());
}

// Paths the library would take for a file (or end the process on) never
// reach it: every create answers nothing and the test process lives on.
TEST(SherpaEngines, RefusePathsThatAreNotRegularFiles) {
    // The process id in the name keeps test processes running side by side out of each other's
    // folder.
    const fs::path dir = fs::temp_directory_path() / ("dovar-sherpa-paths-" + std::to_string(::getpid()));
    // This makes a directory that carries a model file's name, so a check for mere existence would
    // accept it.
    fs::create_directories(dir / "model.int8.onnx");
    // The target is never created: the link itself exists, but following it leads to nothing.
    fs::create_symlink(dir / "nowhere.onnx", dir / "dangling.onnx");
    const std::string missing = (dir / "missing.onnx").string();
    const std::string directory = (dir / "model.int8.onnx").string();
    const std::string dangling = (dir / "dangling.onnx").string();
    auto factory = asr::make_sherpa_engine_factory();

    // The bad path goes into one field at a time while the other paths name existing files, so
    // each refusal is tied to that field.
    for (const std::string& bad : {missing, directory, dangling, std::string()}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(factory->create_detector(bad), nullptr);

        asr::RecognizerConfig sense = tiny_recognizer_config();
        sense.model = bad;
        EXPECT_EQ(factory->create_recognizer(sense), nullptr);
        // The config is built afresh so that the bad model path from the previous case does not
        // hide whether the bad tokens path is noticed.
        sense = tiny_recognizer_config();
        sense.tokens = bad;
        EXPECT_EQ(factory->create_recognizer(sense), nullptr);

        asr::RecognizerConfig transducer = tiny_recognizer_config();
        transducer.family = asr::ModelFamily::Transducer;
        // The fixture's single model file fills both slots merely as a regular file, leaving the
        // joiner as the one unusable path. It is no real encoder or decoder, so the refusal has to
        // come from the path check.
        transducer.encoder = transducer.decoder = transducer.model;
        transducer.joiner = bad;
        EXPECT_EQ(factory->create_recognizer(transducer), nullptr);

        asr::RecognizerConfig whisper = tiny_recognizer_config();
        whisper.family = asr::ModelFamily::Whisper;
        whisper.encoder = whisper.model;
        whisper.decoder = bad;
        EXPECT_EQ(factory->create_recognizer(whisper), nullptr);

        EXPECT_EQ(factory->create_language_identifier(bad, silero_model().string()), nullptr);
        EXPECT_EQ(factory->create_language_identifier(silero_model().string(), bad), nullptr);
    }
    // Removing the tree deletes the link as a link and does not follow it.
    fs::remove_all(dir);
}

TEST(SherpaEngines, DetectorModelThroughALinkIsUsed) {
    const fs::path dir = fs::temp_directory_path() / ("dovar-sherpa-link-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::create_symlink(silero_model(), dir / "silero_vad.onnx");
    // This is the counterpart of the dangling link above: a link that ends at a regular file must
    // be accepted, so the path check has to look at the target.
    EXPECT_NE(asr::make_sherpa_engine_factory()->create_detector((dir / "silero_vad.onnx").string()), nullptr);
    fs::remove_all(dir);
}

// One recogniser serves decode after decode (streams are per call), and no
// audio at all never reaches the library.
TEST(SherpaRecognizer, DecodesRepeatedlyAndRefusesNoAudio) {
    auto recognizer = asr::make_sherpa_engine_factory()->create_recognizer(tiny_recognizer_config());
    ASSERT_NE(recognizer, nullptr);
    const std::vector<float> samples = read_samples(fixture_dir() / "speech_5s.f32");
    // The slice runs from 0.5 s to 2.0 s, which is 24000 samples; the next line adds 0.3 s of
    // silence, giving 28800.
    std::vector<float> piece(samples.begin() + 8000, samples.begin() + 32000);
    piece.resize(piece.size() + 4800, 0.0F);

    // Each round decodes the same piece and expects the same text, so state left over from an
    // earlier round would show as a changed result.
    for (int round = 0; round < 3; ++round) {
        Result<std::string> json = recognizer->decode(piece);
        ASSERT_TRUE(json.has_value()) << debug_string(json.error());
        auto value = json::parse_value(*json);
        ASSERT_TRUE(value.has_value()) << *json;
        EXPECT_EQ(*value->find("text")->as_string(), "hello world") << *json;
    }
    // Empty audio must come back as an error with its code, not as a success with empty text.
    Result<std::string> none = recognizer->decode({});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code, "E-ASR-01");
}

}  // namespace
}  // namespace dovar::asr_sherpa_test
