/*
 * Runs whole recordings through recognition and checks what the outside sees: the transcript, the
 * progress events sent through the app handle and the step entries in the diagnostics log. Each
 * test feeds prepared samples, then reads the recorded events and the log back and compares them
 * in order. The self-test variant shares the recognition but reports less. The app handle and the
 * diagnostics writer belong to the whole process, so they are installed and reset around each
 * test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "asr_fixture.h"
#include "../support/call_log.h"
#include "../support/diagnostics_events.h"
#include "dovar/common/clock.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_testing.hpp"

namespace dovar::asr_test {
namespace {

namespace fs = std::filesystem;

// Installs the models, plans three speech segments and catches the events of the app in memory.
class WholeRecording : public AsrTest {
public:
    void SetUp() override {
        AsrTest::SetUp();
        fs::create_directories(root() / std::string(storage::kDiagnosticsFolder));
        // Drops whatever writer state an earlier test left behind, so that the steps are logged
        // under this test's root.
        storage::testing::reset_diagnostics_writer();
        events_ = std::make_shared<test_support::RecordingAppHandle>();
        platform::install_app_handle(events_);
        install_parakeet();
        install_silero();
        std::lock_guard lock(factory().detectors->mutex);
        // Together 16000 + 8000 + 20000 = 44000 samples of speech, 2.75 s. The different lengths
        // let a script recognise a segment by its size.
        factory().detectors->plan = {{8000, 16000}, {40000, 8000}, {70000, 20000}};
    }
    void TearDown() override {
        // The handle is global; left in place, it would go on collecting events from later tests.
        platform::install_app_handle(nullptr);
        storage::testing::reset_diagnostics_writer();
        AsrTest::TearDown();
    }

    // The fractions of the "vorgang-progress" events for the id, in order.
    std::vector<double> progress(std::string_view id) {
        std::vector<double> out;
        std::lock_guard lock(events_->mutex);
        for (const auto& [name, payload] : events_->events) {
            // Recording sends no other kind of event, so a foreign name fails the test here rather
            // than being filtered out.
            EXPECT_EQ(name, "vorgang-progress");
            auto v = json::parse_value(payload);
            // A payload that does not parse is skipped and shows up as a missing fraction in the
            // caller's comparison.
            if (!v) continue;
            EXPECT_EQ(*v->find("id")->as_string(), id);
            EXPECT_EQ(*v->find("phase")->as_string(), "asr");
            out.push_back(v->find("fraction")->as_number()->f);
        }
        return out;
    }

    // The step events of the diagnostics log: type, then the rest of the event.
    std::vector<json::Value> step_events() {
        std::vector<json::Value> out;
        const fs::path folder = root() / std::string(storage::kDiagnosticsFolder);
        for (json::Value& event : test_support::diagnostics_events(folder)) {
            // The log also takes other entries; the prefix keeps just the start and the end of
            // steps, in the order they were written.
            if (test_support::event_text(event, "type").starts_with("step_")) out.push_back(std::move(event));
        }
        return out;
    }

    std::shared_ptr<test_support::RecordingAppHandle> events_;
};

// Gives "-" for a missing field and also for one that is not a string, so a comparison fails
// readably instead of following a null pointer.
std::string text_at(const json::Value& v, std::string_view key) {
    const auto* f = v.find(key);
    return f && f->as_string() ? *f->as_string() : std::string("-");
}

TEST_F(WholeRecording, ProgressAndDiagnosticsStep) {
    const std::vector<float> audio(100000, 0.1F);  // 6.25 s
    const auto t = asr::recognize_recording("rec-1", audio);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->segments.size(), 3U);
    EXPECT_EQ(t->text, "x x x");
    EXPECT_DOUBLE_EQ(t->audio_seconds, 6.25);
    // Speech counts the planned lengths without the padding added for decoding: 44000 / 16000 =
    // 2.75 s.
    EXPECT_DOUBLE_EQ(t->speech_seconds, 44000 / 16000.0);

    const auto fractions = progress("rec-1");
    ASSERT_GE(fractions.size(), 3U);
    EXPECT_EQ(fractions.front(), 0.0);
    EXPECT_EQ(fractions.back(), 1.0);
    // The first and last values are checked above. Those between may repeat but not fall, and they
    // stay at or below 0.99, so that 1.0 means finished.
    for (std::size_t i = 1; i + 1 < fractions.size(); ++i) {
        EXPECT_LE(fractions[i - 1], fractions[i]);
        EXPECT_LE(fractions[i], 0.99);
    }

    const auto steps = step_events();
    ASSERT_EQ(steps.size(), 2U);
    EXPECT_EQ(text_at(steps[0], "type"), "step_started");
    EXPECT_EQ(text_at(steps[1], "type"), "step_finished");
    for (const auto& s : steps) {
        EXPECT_EQ(text_at(s, "op"), "rec-1");
        EXPECT_EQ(text_at(s, "name"), "vorgang");
        EXPECT_EQ(text_at(s, "step"), "asr");
    }
    const auto* metrics = steps[1].find("metrics");
    ASSERT_TRUE(metrics && metrics->as_array());
    ASSERT_EQ(metrics->as_array()->size(), 2U);
    // Metrics are stored as pairs of name and value in a fixed order, not as an object.
    const auto& audio_s = *(*metrics->as_array())[0].as_array();
    const auto& rtf = *(*metrics->as_array())[1].as_array();
    EXPECT_EQ(*audio_s[0].as_string(), "audio_s");
    EXPECT_DOUBLE_EQ(audio_s[1].as_number()->f, 6.25);
    EXPECT_EQ(*rtf[0].as_string(), "rtf");
    // This value depends on how fast the machine runs, so nothing more exact can be expected of
    // it.
    EXPECT_GE(rtf[1].as_number()->f, 0.0);
}

TEST_F(WholeRecording, EndsAtTheFirstError) {
    *factory().script = [](const std::string&, std::span<const float> samples) -> Result<std::string> {
        // The second segment is the only one with 8000 samples, and it reaches the recogniser with
        // 4800 more.
        if (samples.size() == 8000 + 4800) return fail(ErrorCode::E_APP_01);
        return std::string(R"({"text":"x","tokens":[],"lang":""})");
    };
    const auto t = asr::recognize_recording("rec-2", std::vector<float>(100000, 0.1F));
    ASSERT_FALSE(t);
    // The recogniser's own code is replaced by the general one for failed recognition. Unlike the
    // live worker, a whole recording does not go on without the failed segment.
    EXPECT_EQ(t.error(), app_error(ErrorCode::E_ASR_01));
    const auto steps = step_events();
    ASSERT_EQ(steps.size(), 2U);
    EXPECT_EQ(text_at(steps[1], "code"), "E-ASR-01");
    // The first segment ends at 1.5 s of 6.25 s (pieces 2 and 3); the second
    // closes and fails with piece 4, whose progress is never sent.
    EXPECT_EQ(progress("rec-2"), (std::vector<double>{0.0, 1.5 / 6.25, 1.5 / 6.25}));
    const auto* metrics = steps[1].find("metrics");
    // A failed step may leave the metrics out or write them empty; both are accepted.
    EXPECT_TRUE(!metrics || !metrics->as_array() || metrics->as_array()->empty());
}

TEST_F(WholeRecording, MissingModelsFailBeforeAnyDecode) {
    // Without this marker the model counts as not installed, although its files are still in the
    // folder.
    fs::remove(modelle() / "parakeet" / "installed.json");
    const auto t = asr::recognize_recording("rec-3", std::vector<float>(1000, 0.1F));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), app_error_with_detail(ErrorCode::E_MODEL_01, "Name of parakeet"));
    // The first progress value goes out before the models are looked up, so a failed start has
    // sent exactly one event.
    EXPECT_EQ(progress("rec-3"), (std::vector<double>{0.0}));
    EXPECT_EQ(text_at(step_events().back(), "code"), "E-MODEL-01");
}

TEST_F(WholeRecording, SelfTestSendsNoEvents) {
    const auto t = asr::recognize_selftest("selftest", std::vector<float>(100000, 0.1F));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->segments.size(), 3U);
    EXPECT_TRUE(progress("selftest").empty());
    const auto steps = step_events();
    // The self-test logs its end without a start entry, under its own name.
    ASSERT_EQ(steps.size(), 1U);
    EXPECT_EQ(text_at(steps[0], "type"), "step_finished");
    EXPECT_EQ(text_at(steps[0], "name"), "selftest");
}

}  // namespace
}  // namespace dovar::asr_test
