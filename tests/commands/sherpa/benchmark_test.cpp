// models_benchmark end to end: the five-second fixture recognised by the tiny
// recogniser, the tiny language model measured, both saved and the estimates
// answered.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "../../support/call_log.h"
#include "../support/command_fixture.hpp"
#include "dovar/asr/engine.hpp"
#include "dovar/asr/recognizer_cache.hpp"
#include "dovar/asr/sherpa_engines.hpp"
#include "dovar/commands/model_commands.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/models/benchmark.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/settings.hpp"
#include "tiny_gguf.hpp"
#include "support/test_paths.h"

namespace dovar::commands {
namespace {

namespace fs = std::filesystem;

// SetUp restores the built-in catalogue and installs the tiny fixture files under these ids, so
// the command takes them for the catalogue's own models.
constexpr std::string_view kRecognizer = "sensevoice-small-int8";
constexpr std::string_view kVad = "silero-vad-v5";
constexpr std::string_view kFast = "ministral-3-3b-instruct-2512-q4km";

fs::path fixture_dir() { return DOVAR_ASR_FIXTURE_DIR; }

// The tiny language model, written once per build folder.
const fs::path& tiny_llm() {
    static const fs::path path = [] {
        const fs::path p = fixture_dir() / "tiny-chat.gguf";
        if (!fs::exists(p)) {
            // Writing under a name with the process id and renaming afterwards keeps a
            // half-written model out of sight of another test process that checks for the final
            // name at the same moment.
            const fs::path tmp = fs::path(p).concat(".tmp" + std::to_string(::getpid()));
            EXPECT_TRUE(llm::testing::write_tiny_llama(tmp));
            fs::rename(tmp, p);
        }
        return p;
    }();
    return path;
}

class models_benchmark : public testing::CommandFixture {
protected:
    models_benchmark() : CommandFixture("dovar-benchmark", {"diagnose", "profil", "modelle"}) {}

    void SetUp() override {
        CommandFixture::SetUp();
        models::restore_builtin_model_catalog();
        // Fixed hardware figures keep whatever depends on the machine the same on a small build
        // host and a large one.
        models::testing::set_machine(
            [] {
                platform::Hardware h;
                h.hardware_class = "x86-cpu";
                h.ram_gb = 16;
                h.free_disk_gb = 100;
                return h;
            },
            16.0);
        // Recognisers are cached across tests, so those built by an earlier factory are dropped
        // before the new factory is set.
        asr::release_recognizers();
        asr::set_engine_factory(asr::make_sherpa_engine_factory());
        llm::release_llm_model_cache();
        platform::install_app_handle(std::make_shared<test_support::RecordingAppHandle>());
        set_selftest_sample_resolver([] { return fixture_dir() / "speech_5s.wav"; });
        ASSERT_TRUE(register_model_commands(d_));

        install(kRecognizer, {{fixture_dir() / "modelle" / "tiny-sense-voice" / "model.int8.onnx", "model.int8.onnx"},
                              {fixture_dir() / "modelle" / "tiny-sense-voice" / "tokens.txt", "tokens.txt"}});
        install(kVad, {{fixture_dir() / "modelle" / "silero-vad" / "silero_vad.onnx", "silero_vad.onnx"}});
        storage::Settings s = storage::default_settings();
        // Only the recogniser is chosen by name. No language model is named, so a test brings one
        // in by installing it.
        s.activeModels = {{"asr", std::string(kRecognizer)}};
        ASSERT_TRUE(storage::publish_settings(std::move(s)));
    }
    // Runs even when SetUp stopped at a failed assertion. The process-wide hooks and caches are
    // cleared first; the base class comes last because it gives up the temporary folder the models
    // were loaded from.
    void TearDown() override {
        set_selftest_sample_resolver({});
        platform::install_app_handle(nullptr);
        llm::release_llm_model_cache();
        asr::release_recognizers();
        asr::release_language_identifier();
        asr::set_engine_factory(nullptr);
        models::testing::set_machine({}, std::nullopt);
        CommandFixture::TearDown();
    }

    void install(std::string_view id, std::vector<std::pair<fs::path, std::string>> files) const {
        const fs::path folder = data_ / "modelle" / std::string(id);
        fs::create_directories(folder);
        // copy_file without options throws when the target exists, so an id can be installed once
        // per test.
        for (const auto& [from, name] : files) fs::copy_file(from, folder / name);
        std::ofstream(folder / "installed.json") << "{}";
    }

    // The benchmark runs two models under the sanitizers: more time than the fixture's wait.
    std::optional<platform::CommandAnswer> run_benchmark() {
        // A separate answer store with its single slot 0 allows the longer wait; call() of the
        // base class offers no way to change its own.
        testing::Answers answers;
        CommandCall c = testing::make_call("models_benchmark", "main", "{}", answers.resolver_for(0));
        if (!d_.dispatch(c)) return std::nullopt;
        return answers.wait(0, std::chrono::seconds(100));
    }

    std::string benchmarks_text() const {
        // Binary mode keeps the bytes as written for the exact comparison below. A missing file
        // reads as an empty string.
        std::ifstream in(data_ / "modelle" / "benchmarks.json", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(models_benchmark, measures_both_models_and_answers_measured_estimates) {
    // Installed before the command runs, so that there are two models to measure; SetUp leaves the
    // language model out.
    install(kFast, {{tiny_llm(), "model.gguf"}});
    const auto a = run_benchmark();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->kind, platform::CommandAnswer::Kind::Json) << a->json;
    const auto rows = json::parse_value(a->json);
    ASSERT_TRUE(rows && rows->as_array());
    ASSERT_EQ(rows->as_array()->size(), 4U);
    const std::uint64_t minutes[] = {1, 10, 20, 60};
    for (std::size_t i = 0; i < 4; ++i) {
        const json::Value& row = (*rows->as_array())[i];
        EXPECT_EQ(row.find("minutes")->as_number()->u, minutes[i]);
        EXPECT_EQ(*row.find("basis")->as_string(), "measured");
    }

    const auto saved = models::load_benchmarks();
    // Entries are keyed by model id. The recogniser's carries only rtf and the language model's
    // only its two speeds, so a figure saved under the wrong model shows up.
    ASSERT_EQ(saved.size(), 2U);
    const auto& asr = saved.at(std::string(kRecognizer));
    ASSERT_TRUE(asr.rtf);
    EXPECT_TRUE(std::isfinite(*asr.rtf) && *asr.rtf > 0);
    EXPECT_FALSE(asr.prefillTps || asr.decodeTps);
    const auto& llm = saved.at(std::string(kFast));
    ASSERT_TRUE(llm.prefillTps && llm.decodeTps);
    EXPECT_TRUE(std::isfinite(*llm.prefillTps) && *llm.prefillTps > 0);
    EXPECT_TRUE(std::isfinite(*llm.decodeTps) && *llm.decodeTps > 0);
    EXPECT_FALSE(llm.rtf);
    // A forgotten zero or a mere elapsed time would stay below this bound; only a large,
    // clock-like count of milliseconds passes.
    EXPECT_GT(llm.measuredMs, 1'700'000'000'000U);
    // Serialising the loaded entries again must give the file byte for byte, which shows that
    // loading loses nothing and that the order and number format are stable.
    EXPECT_EQ(models::benchmarks_json(saved), benchmarks_text());
}

TEST_F(models_benchmark, a_language_model_that_does_not_load_keeps_the_recogniser_entry) {
    const fs::path folder = data_ / "modelle" / std::string(kFast);
    fs::create_directories(folder);
    // The file starts with the right four letters and sits in a complete-looking model folder, so
    // the model counts as installed and the failure comes when it is loaded.
    std::ofstream(folder / "model.gguf") << "GGUF but nothing else";
    std::ofstream(folder / "installed.json") << "{}";
    const auto a = run_benchmark();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->kind, platform::CommandAnswer::Kind::Rejected) << a->json;
    const auto v = json::parse_value(a->json);
    EXPECT_EQ(*v->find("code")->as_string(), "E-MODEL-04");
    const auto saved = models::load_benchmarks();
    // The command is rejected as a whole, yet the recogniser's figure is already on disk. Saving
    // both results together at the end would break this test.
    ASSERT_EQ(saved.size(), 1U);
    EXPECT_TRUE(saved.at(std::string(kRecognizer)).rtf);
}

TEST_F(models_benchmark, self_test_reports_the_transcript_and_closes_its_step) {
    // With no sample path given, the audio comes from the resolver set in SetUp; the length of
    // five seconds below confirms it.
    const auto report = run_asr_self_test(std::nullopt, "subject-1");
    ASSERT_TRUE(report) << debug_string(report.error());
    EXPECT_FALSE(report->transcript.segments.empty());
    EXPECT_NEAR(report->audio_seconds, 5.0, 0.01);
    EXPECT_GT(report->recognition_seconds, 0);
    // For example, 0.5 seconds of recognition for 5 seconds of audio gives 0.1; smaller is faster.
    EXPECT_DOUBLE_EQ(report->rtf, report->recognition_seconds / report->audio_seconds);
    std::vector<std::string> steps;
    for (const auto& e : test_support::diagnostics_events(data_ / storage::kDiagnosticsFolder)) {
        // Other events may share the log, so the steps are picked by the operation id passed to
        // the self test.
        if (test_support::event_text(e, "op") == "subject-1") {
            steps.push_back(test_support::event_text(e, "type") + ":" + test_support::event_text(e, "name") + ":" +
                            test_support::event_text(e, "step"));
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"step_started:selftest:asr", "step_finished:selftest:asr"}));
}

}  // namespace
}  // namespace dovar::commands
