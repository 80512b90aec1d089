// Voice enrolment through the dispatcher: a scripted microphone, the tiny
// speaker models of the recognition fixtures on the real library, and the
// one enrolment session.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../library/library_fixture.h"
#include "../commands_support.h"
#include "dovar/asr/sherpa_speaker_engines.hpp"
#include "dovar/asr/voice_prints.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/people_commands.hpp"
#include "dovar/library/people.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/platform/audio_input_scripted.hpp"
#include "dovar/platform/shell_state.hpp"
#include "../../support/catalog_model.h"
#include "../../support/speaker_engines.h"
#include "support/test_paths.h"
#include "../../support/waits.h"

namespace dovar::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::CommandAnswer;

// The five-second fixture speech, repeated to the length asked for.
std::vector<float> speech(double seconds) {
    std::ifstream in(fs::path(DOVAR_ASR_FIXTURE_DIR) / "speech_5s.f32", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file holds raw 32-bit floats. The division drops a trailing partial sample, and memcpy
    // then moves the bytes over without reading a char buffer through a float pointer.
    std::vector<float> once(bytes.size() / sizeof(float));
    std::memcpy(once.data(), bytes.data(), once.size() * sizeof(float));
    std::vector<float> out;
    // At 16,000 samples a second 12.0 gives 192,000, so a fixture of 80,000 samples is appended
    // three times and cut back from 240,000. The empty check keeps the loop from running forever
    // when nothing was read.
    const auto wanted = static_cast<std::size_t>(seconds * 16000);
    while (!once.empty() && out.size() < wanted) out.insert(out.end(), once.begin(), once.end());
    out.resize(wanted);
    return out;
}

// A 16 kHz microphone that delivers the samples in 1,600-frame buffers.
ScriptedDevice microphone(const std::vector<float>& samples) {
    ScriptedDevice d;
    d.name = "Fixture Mic";
    d.format = InputFormat{16000, 1, SampleFormat::F32};
    // Each full buffer is a tenth of a second: 3.0 seconds, or 48,000 samples, make 30 of them.
    // The last one is shorter when the length is no multiple of 1,600.
    for (std::size_t at = 0; at < samples.size(); at += 1600) {
        const auto end = std::min(samples.size(), at + 1600);
        d.chunks.push_back(ScriptedChunk::f32(std::vector<float>(samples.begin() + at, samples.begin() + end)));
    }
    return d;
}

// Holds every stream open until released: a microphone that does not start.
class StalledBackend final : public AudioInputBackend {
public:
    // Keeps a reference, so the wrapped source must outlive this object. The device queries pass
    // straight through; the stall is in open_stream alone.
    explicit StalledBackend(ScriptedAudioSource& inner) : inner_(inner) {}
    Result<std::vector<AudioDevice>> devices() override { return inner_.devices(); }
    Result<AudioDevice> default_input_device() override { return inner_.default_input_device(); }
    Result<InputFormat> current_format(const AudioDevice& device) override { return inner_.current_format(device); }
    Result<std::unique_ptr<AudioInputUnit>> open_stream(const AudioDevice& device, const InputFormat& format,
                                                        AudioStreamCallbacks callbacks, bool watch) override {
        // Waiting on a flag rather than on the notification alone covers spurious wakeups and a
        // release that comes first. The mutex is dropped before the inner call, so opening a
        // stream does not hold it.
        std::unique_lock lock(mutex_);
        released_cv_.wait(lock, [&] { return released_; });
        lock.unlock();
        return inner_.open_stream(device, format, std::move(callbacks), watch);
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
    }

private:
    ScriptedAudioSource& inner_;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
};

// Polls every 10 ms until the condition holds. The condition is tested before the deadline, so one
// that is already true returns without a sleep, and the wait can overrun the timeout slightly.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Gives each test published settings, an installed diarisation model and a dispatcher with the
// people commands. The enrolment session, the capture override, the catalog and the settings live
// outside the fixture object, so TearDown has to undo them.
class enrolment : public library_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        storage::testing::reset_settings_cell();
        storage::Settings settings = storage::default_settings();
        // With this off, dediv_enroll_start is refused with E_DEDIV_01, as the refusal test shows.
        settings.dedivRecognition = true;
        storage::publish_settings(settings);
        platform::recording_active = false;
        // The tiny models, installed under a catalog of one diarisation model.
        const fs::path folder = root() / "modelle" / "diar";
        fs::create_directories(folder);
        const fs::path tiny = fs::path(DOVAR_ASR_FIXTURE_DIR) / "modelle" / "tiny-diarization";
        // Linked, not copied, into a folder under the test root, beside an installed.json file;
        // the catalog entry published below uses the same name, diar, as this folder.
        for (const char* f : {"model.onnx", "embedding.onnx"}) fs::create_symlink(tiny / f, folder / f);
        std::ofstream(folder / "installed.json") << "{}";
        models::publish_model_catalog(
            {test_support::catalog_model("diar", "diarization", models::ModelEngine::SherpaDiarization)});
        test_support::install_speaker_engines(asr::make_sherpa_speaker_engine_factory());
        ASSERT_TRUE(register_people_commands(dispatcher_));
    }
    void TearDown() override {
        // The session goes first: its capture was given a raw pointer into sources_, so the
        // sources may be destroyed only once it has ended and the override is cleared.
        testing::end_enrollment_session();
        testing::set_enrolment_capture(std::nullopt);
        sources_.clear();
        platform::recording_active = false;
        test_support::remove_speaker_engines();
        models::publish_model_catalog({});
        storage::testing::reset_settings_cell();
        LibraryTest::TearDown();
    }

    // A scripted microphone with this much speech, used by the next starts.
    ScriptedAudioSource& use_microphone(double seconds) {
        // Held by unique_ptr so that a source keeps its address when the vector grows. Earlier
        // microphones stay alive until TearDown, and the newest one is what the next start uses.
        sources_.push_back(std::make_unique<ScriptedAudioSource>(std::vector<ScriptedDevice>{microphone(speech(seconds))},
                                                                 0, ScriptedPace::AsConsumed));
        testing::set_enrolment_capture(testing::EnrolmentCapture{sources_.back().get(), fake_capture_time(clock_)});
        return *sources_.back();
    }

    CommandAnswer call(std::string name, std::string args = "{}") {
        return testing::answer_of(dispatcher_, std::move(name), std::move(args));
    }
    static CommandAnswer error(ErrorCode code) { return testing::rejected(serialize_app_error(app_error(code))); }
    static constexpr const char* kSave = R"({"save":true,"firstName":"Mia","lastName":"Sommer"})";

    FakeClock clock_;
    std::vector<std::unique_ptr<ScriptedAudioSource>> sources_;
    Dispatcher dispatcher_;
};

TEST_F(enrolment, twelve_seconds_enrol_the_user_with_one_print) {
    auto& mic = use_microphone(12.0);
    ASSERT_EQ(call("dediv_enroll_start"), testing::resolved("null"));
    EXPECT_TRUE(enrollment_session_running());
    // Stopping before the whole recording has been delivered could leave fewer than twelve
    // seconds, and the length decides whether a print is stored.
    ASSERT_TRUE(mic.wait_delivered(::test_support::kOtherThreadWait));

    const auto a = call("dediv_enroll_stop", kSave);
    ASSERT_EQ(a.kind, CommandAnswer::Kind::Json) << a.json;
    EXPECT_FALSE(enrollment_session_running());
    EXPECT_EQ(mic.streams_open(), 0u);
    const auto people = load_people();
    ASSERT_TRUE(people && people->size() == 1u);
    const Person& me = (*people)[0];
    EXPECT_TRUE(me.isMe);
    EXPECT_EQ(me.firstName, "Mia");
    std::string expected;
    write_person_json(me, expected);
    EXPECT_EQ(a.json, expected);
    const auto store = asr::load_dediv_store();
    ASSERT_TRUE(store);
    // Prints are kept apart from the people file and keyed by person id, so the two stores must
    // agree on me.id.
    ASSERT_TRUE(store->prints.contains(me.id));
    EXPECT_EQ(store->prints.at(me.id).size(), 1u);
}

// Both cases end the capture without writing: 9.9 seconds is rejected with E_DEDIV_02 even though
// saving was asked for, and a long enough sample with save false answers null.
TEST_F(enrolment, short_or_discarded_samples_store_nothing) {
    struct Case {
        const char* name;
        double seconds;
        const char* args;
        CommandAnswer answer;
    };
    const Case cases[] = {
        {"9.9 s is too short", 9.9, kSave, error(ErrorCode::E_DEDIV_02)},
        {"save false", 12.0, R"({"save":false,"firstName":"Mia","lastName":"Sommer"})", testing::resolved("null")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& mic = use_microphone(c.seconds);
        ASSERT_EQ(call("dediv_enroll_start"), testing::resolved("null"));
        ASSERT_TRUE(mic.wait_delivered(::test_support::kOtherThreadWait));
        EXPECT_EQ(call("dediv_enroll_stop", c.args), c.answer);
        EXPECT_FALSE(enrollment_session_running());
        EXPECT_EQ(mic.streams_open(), 0u) << "the capture thread has ended";
        // With the session gone, a stop has nothing to save and answers null although it asks for
        // a save.
        EXPECT_EQ(call("dediv_enroll_stop", kSave), testing::resolved("null")) << "a second stop";
        EXPECT_FALSE(fs::exists(people_path()));
        EXPECT_FALSE(fs::exists(asr::dediv_store_path()));
    }
}

TEST_F(enrolment, a_second_start_replaces_and_stops_the_first) {
    auto& mic = use_microphone(3.0);
    ASSERT_EQ(call("dediv_enroll_start"), testing::resolved("null"));
    ASSERT_EQ(call("dediv_enroll_start"), testing::resolved("null"));
    // Both starts use the same source, so its counters cover the two captures: two streams opened
    // over time, one still open.
    EXPECT_EQ(mic.streams_opened(), 2u);
    EXPECT_EQ(mic.streams_open(), 1u) << "the first capture was stopped";
    EXPECT_TRUE(enrollment_session_running());

    // A stop without "lastName" is refused and the capture goes on.
    const auto bad = call("dediv_enroll_stop", R"({"save":true,"firstName":"Mia"})");
    // lastName is required although save and firstName are present. The error arises while the
    // arguments are read, before the body could end the session.
    EXPECT_EQ(bad, testing::rejected(testing::json_string(invalid_args_message(
                       "dediv_enroll_stop", "lastName", missing_key_reason("dediv_enroll_stop", "lastName")))));
    EXPECT_TRUE(enrollment_session_running());
    EXPECT_EQ(mic.streams_open(), 1u);
}

// Each condition is put back before the next one is set, so a refusal can be traced to a single
// cause: an active recording, recognition switched off, then an empty catalog.
TEST_F(enrolment, refusals_before_the_microphone) {
    auto& mic = use_microphone(3.0);
    platform::recording_active = true;
    EXPECT_EQ(call("dediv_enroll_start"), error(ErrorCode::E_MIC_01));
    platform::recording_active = false;

    storage::Settings off = storage::get_current_settings();
    off.dedivRecognition = false;
    storage::testing::reset_settings_cell();
    storage::publish_settings(off);
    EXPECT_EQ(call("dediv_enroll_start"), error(ErrorCode::E_DEDIV_01));
    off.dedivRecognition = true;
    storage::testing::reset_settings_cell();
    storage::publish_settings(off);

    models::publish_model_catalog({});
    EXPECT_EQ(call("dediv_enroll_start"),
              testing::rejected(serialize_app_error(app_error_with_detail(ErrorCode::E_MODEL_01, "diarization"))));

    EXPECT_EQ(mic.streams_opened(), 0u) << "the microphone was never touched";
    EXPECT_FALSE(enrollment_session_running());
}

TEST_F(enrolment, a_microphone_that_never_starts_leaves_nothing_running) {
    // Declared before the wrapper and so destroyed after it, which the wrapper's reference
    // requires.
    ScriptedAudioSource inner({microphone(speech(1.0))}, 0, ScriptedPace::AsConsumed);
    StalledBackend stalled(inner);
    testing::set_enrolment_capture(testing::EnrolmentCapture{&stalled, fake_capture_time(clock_)});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call("dediv_enroll_start"), error(ErrorCode::E_MIC_01));
    // The lower bound shows that the start waited at least five seconds for the stream before
    // giving up, not that it failed at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(enrollment_session_running());

    // The late start finds its stop channel closed and lets the microphone go.
    stalled.release();
    // The open completes on another thread after the release, so the counters are polled. Waiting
    // here also keeps both local backends in place while that thread opens and closes its stream.
    EXPECT_TRUE(eventually([&] { return inner.streams_opened() == 1u && inner.streams_open() == 0u; }));
}

}  // namespace
}  // namespace dovar::commands
