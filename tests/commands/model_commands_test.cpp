// models_overview and models_benchmark through the dispatcher, and the
// recognition self test's checks before any recogniser runs.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

#include "../support/call_log.h"
#include "../support/wav_bytes.h"
#include "dovar/commands/model_commands.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/platform/app_handle.hpp"
#include "support/command_fixture.hpp"

namespace dovar::commands {
namespace {

// Fixture with the built-in catalog, a fixed machine and an empty model folder. No recogniser can
// load, so the tests reach just the checks that come before recognition.
class model_commands : public testing::CommandFixture {
protected:
    model_commands() : CommandFixture("dovar-model-commands", {"diagnose", "profil", "modelle"}) {}

    void SetUp() override {
        CommandFixture::SetUp();
        models::restore_builtin_model_catalog();
        models::testing::set_machine(
            [] {
                platform::Hardware h;
                h.hardware_class = "x86-cpu";
                h.ram_gb = 16;
                h.free_disk_gb = 100;
                return h;
            },
            16.0);
        // The self test asks for an app handle when it is given no sample path. Without this one,
        // those calls would end in E-APP-01 before reaching the sample checks.
        platform::install_app_handle(std::make_shared<test_support::RecordingAppHandle>());
        ASSERT_TRUE(register_model_commands(d_));
        sample_ = root_ / "sample.wav";
        // 16,000 zero samples at 16,000 Hz make one second of silence. The recording is valid
        // audio, so a failure with it must have another cause than decoding.
        const std::vector<std::int16_t> silence(16000, 0);
        const auto bytes = test_support::pcm_wav(16, 1, 16000, test_support::pcm16_bytes(silence));
        // The stream is a temporary and closes at the end of the statement, so the whole file is
        // on disk before a test opens it.
        std::ofstream(sample_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
    }
    void TearDown() override {
        // Test resolvers capture the fixture, so they must be cleared before it is destroyed.
        set_selftest_sample_resolver({});
        platform::install_app_handle(nullptr);
        models::testing::set_machine({}, std::nullopt);
        models::restore_builtin_model_catalog();
        CommandFixture::TearDown();
    }

    // The selftest step events of the subject, as "type:code".
    std::vector<std::string> selftest_steps(std::string_view subject) const {
        std::vector<std::string> out;
        for (const auto& e : test_support::diagnostics_events(data_ / storage::kDiagnosticsFolder)) {
            // Keeps only the recognition steps of one self test. Giving each call group its own
            // subject (t0, t1, t2) lets a test read its events apart from earlier ones in the same
            // log.
            if (test_support::event_text(e, "op") != subject || test_support::event_text(e, "name") != "selftest" ||
                test_support::event_text(e, "step") != "asr") {
                continue;
            }
            // A dash stands for an event without a code, so a start reads "step_started:-" and a
            // failed end "step_finished:E-AUDIO-01".
            out.push_back(test_support::event_text(e, "type") + ":" + test_support::event_text(e, "code", "-"));
        }
        return out;
    }

    std::filesystem::path sample_;
};

TEST_F(model_commands, registered_as_the_table_says) {
    // The second table lists the actions logged before a command's body. The overview, the
    // benchmark and the download list are absent from it and so log none.
    constexpr auto R = ArgPresence::Required;
    testing::expect_registered(d_,
                               {{"models_overview", {}},
                                {"models_benchmark", {}},
                                {"model_install", {{"id", R}}},
                                {"models_install_recommended", {}},
                                {"model_cancel", {{"id", R}}},
                                {"downloads_list", {}},
                                {"model_activate", {{"role", R}, {"id", R}}},
                                {"model_remove", {{"id", R}}},
                                {"models_import", {{"dir", R}}}},
                               std::map<std::string_view, std::string_view>{
                                   {"model_install", "model.install"},
                                   {"models_install_recommended", "model.install_recommended"},
                                   {"model_cancel", "model.cancel"},
                                   {"model_activate", "model.activate"},
                                   {"model_remove", "model.remove"},
                                   {"models_import", "model.import"}});
}

TEST_F(model_commands, overview_answers_without_any_model) {
    const auto a = call("models_overview");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->kind, platform::CommandAnswer::Kind::Json) << a->json;
    const auto v = json::parse_value(a->json);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->find("ready")->as_bool());
    EXPECT_FALSE(*v->find("ready")->as_bool());
    // The number of models is that of the built-in catalog restored in SetUp, so adding or
    // removing a model there changes it.
    EXPECT_EQ(v->find("models")->as_array()->size(), 11U);
    EXPECT_EQ(v->find("estimates")->as_array()->size(), 4U);
    EXPECT_EQ(v->find("downloads")->as_array()->size(), 0U);
    EXPECT_EQ(*v->find("hardware")->find("class")->as_string(), "x86-cpu");
    EXPECT_TRUE(ui_actions().empty());
}

TEST_F(model_commands, self_test_needs_a_sample_and_closes_every_step_it_opens) {
    EXPECT_EQ(run_asr_self_test(std::nullopt, "t0").error().code, "E-DATA-01") << "no sample shipped";
    set_selftest_sample_resolver([] { return std::nullopt; });
    EXPECT_EQ(run_asr_self_test(std::nullopt, "t0").error().code, "E-DATA-01");
    // The resolver now returns an existing folder, which is refused just like a missing file.
    set_selftest_sample_resolver([this] { return root_; });
    EXPECT_EQ(run_asr_self_test(std::nullopt, "t0").error().code, "E-DATA-01") << "a folder";
    EXPECT_EQ(run_asr_self_test(root_ / "absent.wav", "t0").error().code, "E-DATA-01");
    // The resolver still returns the folder, yet the code is now E-APP-01: the handle is checked
    // before the sample. The later calls pass a path of their own and work without a handle.
    platform::install_app_handle(nullptr);
    EXPECT_EQ(run_asr_self_test(std::nullopt, "t0").error().code, "E-APP-01");
    // None of the failures so far opened a step, so the log holds no start without an end.
    EXPECT_TRUE(selftest_steps("t0").empty());

    const auto damaged = root_ / "damaged.wav";
    std::ofstream(damaged) << "RIFF this is no audio";
    // The file exists, so the step opens and then has to be closed with the error. No model is
    // installed here either, which shows that the audio is read before the model is looked up.
    EXPECT_EQ(run_asr_self_test(damaged, "t1").error().code, "E-AUDIO-01");
    EXPECT_EQ(selftest_steps("t1"), (std::vector<std::string>{"step_started:-", "step_finished:E-AUDIO-01"}));

    const auto missing = run_asr_self_test(sample_, "t2");
    ASSERT_FALSE(missing);
    // Compares the whole error, including the model name in its detail, and not just the code.
    EXPECT_EQ(missing.error(), app_error_with_detail(ErrorCode::E_MODEL_01, "NVIDIA Parakeet TDT 0.6B v3"));
    EXPECT_EQ(selftest_steps("t2"), (std::vector<std::string>{"step_started:-", "step_finished:E-MODEL-01"}));
}

TEST_F(model_commands, benchmark_without_a_recogniser_fails_and_writes_nothing) {
    // Supplies a readable sample, so the missing model is the only reason left for the benchmark
    // to fail.
    set_selftest_sample_resolver([this] { return sample_; });
    const auto a = call("models_benchmark");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, platform::CommandAnswer::Kind::Rejected);
    const auto v = json::parse_value(a->json);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->find("code")->as_string(), "E-MODEL-01");
    // A failed run must not leave a results file behind that could later be read as a measurement.
    EXPECT_FALSE(std::filesystem::exists(data_ / "modelle" / "benchmarks.json"));
}

}  // namespace
}  // namespace dovar::commands
