// The speaker engines on the real library with the tiny fixture models, and
// with DOVAR_TEST_MODELS naming a folder with a real diarisation model, two
// synthetic voices told apart.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "dovar/asr/diarization.hpp"
#include "dovar/asr/sherpa_speaker_engines.hpp"
#include "dovar/asr/speaker_embedding.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/platform/data_folder.hpp"
#include "sherpa_fixtures.hpp"
#include "sherpa_speaker_factory.hpp"
#include "../../support/segments.h"
#include "../../support/speaker_engines.h"

namespace dovar::asr_sherpa_test {
namespace {

namespace fs = std::filesystem;

// Holds model.onnx and embedding.onnx, the pair of files that place links by default.
inline fs::path tiny_diarization() { return fixture_models() / "tiny-diarization"; }
constexpr int kTinyDimension = 16;

// Sets just the id, the task and the engine; the other fields keep their defaults.
models::CatalogModel diarization_entry(std::string id) {
    models::CatalogModel m;
    m.id = std::move(id);
    m.task = "diarization";
    m.engine = models::ModelEngine::SherpaDiarization;
    return m;
}

class speaker_sherpa : public ::testing::Test {
public:
    // Gives each test its own data folder, so that modelle/<id> resolves below it, and installs
    // the factory for the real library. The template string must be writable, as mkdtemp replaces
    // the six X characters in place.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "dovar-speaker-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        set_data_folder(root_);
        test_support::install_speaker_engines(asr::make_sherpa_speaker_engine_factory());
    }
    // Takes back the process-wide state that the test set: the engines, the catalogue and the data
    // folder. The folder goes last and without throwing. The models in it are symbolic links, and
    // remove_all deletes a link without following it, so the fixture files stay.
    void TearDown() override {
        test_support::remove_speaker_engines();
        models::publish_model_catalog({});
        clear_data_folder();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // modelle/<id> with links to the given model files, installed or not.
    fs::path place(const std::string& id, const fs::path& from, bool installed,
                   std::vector<std::string> files = {"model.onnx", "embedding.onnx"}) const {
        // An id can be placed once per test, because create_symlink throws when the link already
        // exists.
        const fs::path folder = root_ / "modelle" / id;
        fs::create_directories(folder);
        for (const auto& f : files) fs::create_symlink(from / f, folder / f);
        // This marker file is the one difference between an installed model and one that merely
        // has its files in place.
        if (installed) std::ofstream(folder / "installed.json") << "{}";
        return folder;
    }

    // Cuts the recording to its first seconds at 16 kHz: 3.0 gives 48000 samples and 0.1 gives
    // 1600. Beyond the length of the recording, resize would pad with zeros.
    static std::vector<float> speech(double seconds) {
        std::vector<float> all = read_samples(fixture_dir() / "speech_5s.f32");
        all.resize(static_cast<std::size_t>(seconds * 16000));
        return all;
    }

    fs::path root_;
};

// The result has two layers. The outer one carries an error, the inner one says whether there was
// a vector at all, so audio that is too short is a success without a value.
TEST_F(speaker_sherpa, ExtractorGivesAVectorForSpeechAndNoneForATenthOfASecond) {
    const fs::path folder = place("diar", tiny_diarization(), true);
    auto three = asr::compute_speaker_embedding(folder, speech(3.0));
    ASSERT_TRUE(three.has_value()) << three.error().message;
    ASSERT_TRUE(three->has_value());
    EXPECT_EQ((*three)->size(), static_cast<std::size_t>(kTinyDimension));

    auto tenth = asr::compute_speaker_embedding(folder, speech(0.1));
    ASSERT_TRUE(tenth.has_value()) << tenth.error().message;
    EXPECT_FALSE(tenth->has_value());
}

TEST_F(speaker_sherpa, ExtractorIsBuiltOncePerFolder) {
    const fs::path a = place("diar-a", tiny_diarization(), true);
    const fs::path b = place("diar-b", tiny_diarization(), true);
    // The build counter runs on across the tests of one process, so the checks compare with its
    // value at the start instead of with fixed numbers.
    const std::size_t before = asr::testing::speaker_extractor_builds();
    ASSERT_TRUE(asr::compute_speaker_embedding(a, speech(2.0)).has_value());
    // The added dot spells the same folder differently. It must hit the extractor already built,
    // so the count stays at one more than before until folder b is asked for.
    ASSERT_TRUE(asr::compute_speaker_embedding(a / ".", speech(2.0)).has_value());
    EXPECT_EQ(asr::testing::speaker_extractor_builds(), before + 1);
    ASSERT_TRUE(asr::compute_speaker_embedding(b, speech(2.0)).has_value());
    EXPECT_EQ(asr::testing::speaker_extractor_builds(), before + 2);
}

TEST_F(speaker_sherpa, FolderWithoutEmbeddingModelIsAMissingModel) {
    // The folder is marked as installed but has no link for embedding.onnx, so the marker alone
    // must not be enough. The error names the task, not the file.
    const fs::path folder = place("diar", tiny_diarization(), true, {"model.onnx"});
    const auto r = asr::compute_speaker_embedding(folder, speech(2.0));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), app_error_with_detail(ErrorCode::E_MODEL_01, "diarization"));
}

TEST_F(speaker_sherpa, UninstalledCatalogModelIsSkipped) {
    // The first entry has both model files but no marker. The search has to pass over it and go on
    // to the next entry in the catalogue.
    place("first", tiny_diarization(), false);
    const fs::path second = place("second", tiny_diarization(), true);
    models::publish_model_catalog({diarization_entry("first"), diarization_entry("second")});
    const auto dir = asr::diarization_model_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, second);
    // With the second entry gone from the catalogue its folder is still on disk, yet it must not
    // be found: the catalogue decides which folders count.
    models::publish_model_catalog({diarization_entry("first")});
    EXPECT_EQ(asr::diarization_model_dir().error(), app_error_with_detail(ErrorCode::E_MODEL_01, "diarization"));
}

// Both paths name the tiny models that the other tests load, so the two null results come from the
// version string and not from missing files.
TEST_F(speaker_sherpa, WrongLibraryVersionBuildsNothing) {
    asr::SherpaSpeakerEngineFactory factory{"1.13.5"};
    asr::DiarizationConfig config;
    config.segmentation_model = (tiny_diarization() / "model.onnx").string();
    config.embedding_model = (tiny_diarization() / "embedding.onnx").string();
    EXPECT_EQ(factory.create_diarizer(config), nullptr);
    EXPECT_EQ(factory.create_extractor(config.embedding_model, 1), nullptr);
}

Segment segment(double start, double end, std::string text) {
    return test_support::timed_segment(start, end, std::move(text));
}

// Runs the whole path on the real library: catalogue entry, model folder, diarisation, then
// speakers written onto the segments. The segments come from the clause table, so their times fit
// the audio.
TEST_F(speaker_sherpa, TinyModelsGiveEverySegmentASpeaker) {
    place("diar", tiny_diarization(), true);
    models::publish_model_catalog({diarization_entry("diar")});
    Vorgang v;
    v.id = "0d8a6f3e-2c1b-4f5a-8e7d-9b0c1a2d3e4f";
    v.language = RecordingLanguage::En;
    for (const Stretch& s : read_stretches()) v.segments.push_back(segment(s.start, s.end, s.text));
    // A missing clause table would give no segments, and the loop over speakers below would then
    // pass without checking anything.
    ASSERT_FALSE(v.segments.empty());
    const auto r = asr::diarize_recording(v, read_samples(fixture_dir() / "speech_5s.f32"), std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // The tiny model hears one speaker throughout: one turn, speaker 0.
    for (const Segment& s : v.segments) EXPECT_EQ(s.speaker, std::optional<std::uint32_t>(0)) << s.text;
    ASSERT_EQ(v.speakers.size(), 1u);
}

// A folder holding "model.onnx" and "embedding.onnx": the variable's folder
// itself or one of its sub-folders.
std::optional<fs::path> real_diarization_model() {
    const char* root = std::getenv("DOVAR_TEST_MODELS");
    // An empty variable counts as unset, which makes the test skip rather than search the current
    // folder.
    if (root == nullptr || *root == '\0') return std::nullopt;
    // The error_code form makes a missing or unreadable path answer false instead of throwing.
    auto holds = [](const fs::path& p) {
        std::error_code ec;
        return fs::is_regular_file(p / "model.onnx", ec) && fs::is_regular_file(p / "embedding.onnx", ec);
    };
    if (holds(root)) return fs::path(root);
    std::error_code ec;
    // A root that cannot be opened gives an empty range here and so no model. The order of the
    // entries is unspecified, so with several fitting sub-folders any one of them may be chosen.
    for (const auto& e : fs::directory_iterator(root, ec)) {
        if (e.is_directory() && holds(e.path())) return e.path();
    }
    return std::nullopt;
}

TEST_F(speaker_sherpa, RealModelTellsTwoVoicesApart) {
    const auto model = real_diarization_model();
    if (!model) GTEST_SKIP() << "set DOVAR_TEST_MODELS to a folder with a diarisation model";
    place("diar", *model, true);
    models::publish_model_catalog({diarization_entry("diar")});
    double second_start = 0, second_end = 0;
    // The file holds two numbers, the start and end of the second voice in seconds.
    std::ifstream(fixture_dir() / "speakers_2v.txt") >> second_start >> second_end;
    Vorgang v;
    v.id = "0d8a6f3e-2c1b-4f5a-8e7d-9b0c1a2d3e4f";
    v.language = RecordingLanguage::En;
    // The first segment stops one second before the second voice begins, which keeps a slightly
    // misplaced turn border from spilling over into it.
    v.segments = {segment(0, second_start - 1.0, "the weather is nice today and we walk to the park after lunch"),
                  segment(second_start, second_end, "yesterday it rained all day so everybody stayed at home")};
    // The stated count of two is passed on, so this test covers telling the voices apart, not
    // guessing how many there are.
    const auto r = asr::diarize_recording(v, read_samples(fixture_dir() / "speakers_2v.f32"), 2u);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // The set holds distinct speaker numbers, so a size of two means that the two segments got
    // different ones.
    std::set<std::uint32_t> speakers;
    for (const Segment& s : v.segments) {
        ASSERT_TRUE(s.speaker.has_value());
        speakers.insert(*s.speaker);
    }
    EXPECT_EQ(speakers.size(), 2u);
    // Whoever speaks first must be number 0, whatever number the engine gave that voice.
    EXPECT_EQ(v.segments.front().speaker, 0u);
}

}  // namespace
}  // namespace dovar::asr_sherpa_test
