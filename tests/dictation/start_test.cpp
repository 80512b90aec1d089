/*
 * Exercises the start and the end of a dictation with scripted audio, a fake live worker and
 * service callbacks that the fixture controls. StartTest::services() wires these callbacks to
 * flags and a journal in the fixture, so a test can make one step fail and then read back in which
 * order things happened. begin_dictation fills state_.active and marks the id as in progress;
 * take_active_recording empties it again and hands over the worker's reply if there is one.
 * Besides state_, the tests watch process-wide state: the recording flag, the ids in progress and
 * the active microphone test. The last test covers the recording folders alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dictation_fixture.h"
#include "../support/fake_live_worker.h"
#include "dovar/dictation/controller.hpp"
#include "dovar/dictation/recording_meta.hpp"
#include "dovar/dictation/start.hpp"
#include "dovar/platform/audio_input_scripted.hpp"
#include "../support/waits.h"

namespace dovar::dictation::test {
namespace {

using namespace std::chrono_literals;

// A live recogniser that keeps the samples and answers the finish request at
// once, or (`answers` false) drops the request without a reply.
void fake_live_worker(Receiver<LiveAudioMessage> input, LiveChunkWriter writer, const std::atomic<bool>* answers) {
    // The flag is read when the finish request is answered, not when the thread starts, so a test
    // can still flip it during a recording. It is read on the worker thread and must outlive it,
    // which is why the fixture holds it as an atomic member.
    test_support::answer_live_finish(std::move(input), std::move(writer), [answers](double) {
        return answers->load() ? std::optional(LiveAsrResult{}) : std::nullopt;
    });
}

ScriptedDevice microphone(bool fail_open = false) {
    ScriptedDevice d;
    d.name = "Mic";
    d.format = InputFormat{16000, 1, SampleFormat::F32};
    // 20 chunks of 160 samples make 3200 samples, or 0.2 seconds at 16000 a second.
    d.chunks.assign(20, ScriptedChunk::f32(std::vector<float>(160, 0.05f)));
    d.fail_open = fail_open;
    return d;
}

class StartTest : public DictationTest {
protected:
    // Builds a fresh set of services for each call. Most callbacks look at the fixture's flags
    // when they run, but the audio backend is a raw pointer taken here, so a test that replaces
    // source_ must do so before calling this.
    StartServices services() {
        StartServices s;
        s.clock = &clock_;
        s.resolve_asr_models = [] { return Result<models::AsrModels>(models::AsrModels{"fake-asr", {}, {}}); };
        s.get_recognizer = [this](const models::AsrModels&) -> Result<std::shared_ptr<asr::RecognizerHandle>> {
            // The entry records whether the microphone test had already ended at this moment,
            // which lets a test prove the order of the two steps.
            journal_.push_back(mic_test_ended_ ? "recogniser (mic test ended)" : "recogniser");
            return std::shared_ptr<asr::RecognizerHandle>();
        };
        s.create_asr_session = [this](std::shared_ptr<asr::RecognizerHandle>) -> Result<asr::AsrSession> {
            if (session_error_) return std::unexpected(*session_error_);
            return asr::AsrSession{};
        };
        s.spawn_live_thread = [this](asr::AsrSession, LiveChunkWriter writer,
                                     Receiver<LiveAudioMessage> input) -> Result<std::thread> {
            // The spawn fails with E_APP_02, yet the caller of begin_dictation is expected to see
            // E_APP_01.
            if (!live_starts_) return fail(ErrorCode::E_APP_02);
            return std::thread(fake_live_worker, std::move(input), std::move(writer), &live_answers_);
        };
        s.audio_backend = source_.get();
        s.level_sink = [](const CaptureLevel&) {};
        // The pause runs on a detached thread that may outlive the test: it owns what it touches.
        s.pause_media_players = [paused = paused_] { paused->store(true); };
        s.resume_paused_players = [this] { journal_.push_back("resume players"); };
        s.detect_target = [] { return TargetApp{}; };
        s.capture_selection = [] { return std::optional<std::string>(); };
        s.random_id = [this]() -> std::optional<Uuid> {
            if (!random_works_) return std::nullopt;
            return uuid_v4();
        };
        s.log = [this](const storage::DiagnosticEvent& e) { journal_.push_back(storage::diagnostic_event_json(e)); };
        s.live_reply_timeout = 2s;
        return s;
    }

    std::vector<std::string> recording_folders() const {
        std::vector<std::string> names;
        // The iterator throws if the parent folder does not exist, and it gives the names in no
        // fixed order.
        for (const auto& e : std::filesystem::directory_iterator(root() / "aufnahmen")) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    std::unique_ptr<ScriptedAudioSource> source_ =
        std::make_unique<ScriptedAudioSource>(std::vector<ScriptedDevice>{microphone()}, 0);
    ControllerState state_;
    std::vector<std::string> journal_;
    std::optional<AppError> session_error_;
    bool live_starts_ = true;
    // Shared with the worker thread, which gets its address when it is spawned.
    std::atomic<bool> live_answers_{true};
    bool random_works_ = true;
    std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
    // Set on the microphone test's thread and read by the recogniser callback, hence atomic.
    std::atomic<bool> mic_test_ended_{false};
};

TEST_F(StartTest, StartWritesTheMetaFileAndListsTheRecordingAsRunning) {
    struct Case {
        DictationMode mode;
        const char* kind;
        const char* action;
    };
    // Command mode has no kind of its own: its meta file and its log entry are those of a
    // dictation.
    const Case cases[] = {{DictationMode::Recording, "recording", "recording.start"},
                          {DictationMode::Dictation, "dictation", "dictation.start"},
                          {DictationMode::Command, "dictation", "dictation.start"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        journal_.clear();
        ASSERT_TRUE(begin_dictation(state_, c.mode, c.mode != DictationMode::Recording, services()));
        ASSERT_TRUE(state_.active);
        const ActiveRecording& r = *state_.active;
        EXPECT_TRUE(platform::recording_active.load());
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_EQ(r.recording_kind, c.mode == DictationMode::Recording);
        EXPECT_EQ(r.last_status_at, r.started_at - 1s);
        EXPECT_EQ(recordings_in_progress(), std::vector<std::string>{r.id});
        // The start is logged after the recogniser has been fetched, so its event is the last
        // entry in the journal.
        EXPECT_EQ(journal_.back(), std::string(R"({"type":"ui","action":")") + c.action + "\"}");

        const auto meta = load_recording_meta(*recording_chunk_dir(r.id));
        ASSERT_TRUE(meta.has_value());
        // Comparing the start time exactly works because clock_ has not been advanced since the
        // start.
        EXPECT_EQ(*meta, (Meta{r.id, clock_.now_ms(), c.kind}));
        // Running: not listed; once no live reply came back, the listing offers it.
        clock_.advance(10ms);
        // The same clock reading lists the folder further down, so it is the id in progress that
        // hides it here.
        EXPECT_TRUE(list_interrupted_recordings(clock_).empty());
        live_answers_ = false;
        // Copied because r refers into state_.active, which the take below empties.
        const std::string id = r.id;
        EXPECT_FALSE(take_active_recording(state_, services()));
        live_answers_ = true;
        const auto listed = list_interrupted_recordings(clock_);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].id, id);
        // Without this the next mode would find two folders in the listing instead of one.
        ASSERT_TRUE(remove_recording_dir(id));
    }
}

// A take without a reply still has to undo the running state: the active recording, the recording
// flag and the id in progress all go, and the players resume. The folder and its meta file stay,
// so the listing can offer the recording later.
TEST_F(StartTest, NoLiveReplyKeepsTheFolderAndForgetsTheId) {
    ASSERT_TRUE(begin_dictation(state_, DictationMode::Dictation, true, services()));
    const std::string id = state_.active->id;
    live_answers_ = false;
    EXPECT_FALSE(take_active_recording(state_, services()));
    EXPECT_FALSE(state_.active);
    EXPECT_FALSE(platform::recording_active.load());
    EXPECT_TRUE(recordings_in_progress().empty());
    EXPECT_TRUE(std::filesystem::exists(root() / "aufnahmen" / id / "meta.bin"));
    EXPECT_EQ(journal_.back(), "resume players");
}

TEST_F(StartTest, TakeEndsCaptureAndHandsOverTheReply) {
    std::vector<std::string> tray;
    DictationUi ui = make_ui();
    // Notes each tray call as "on" or "off", followed by the title if there is one.
    ui.set_tray_recording = [&](platform::Shell&, bool recording, std::optional<std::string> title) {
        tray.push_back(std::string(recording ? "on" : "off") + (title ? " " + *title : ""));
    };
    install_dictation_ui(ui);
    // The listener itself moves into state_, so this shared part is how the test still sees what
    // was registered and released.
    auto shared = std::make_shared<platform::FakeShortcutListener::Shared>();
    auto listener = platform::FakeShortcutListener::factory(shared)([](const platform::ShortcutEvent&) {});
    ASSERT_TRUE(listener.has_value());
    // The listener has to be in place before the start, since that is when Escape is registered on
    // it.
    state_.listener = std::move(*listener);

    ASSERT_TRUE(begin_dictation(state_, DictationMode::Dictation, true, services()));
    EXPECT_TRUE(state_.cancel.registered);
    EXPECT_EQ(shared->registered, std::vector<std::string>{"Escape"});
    // Taking the recording before the source has delivered its chunks could leave the reply short
    // of the 3200 samples expected below.
    ASSERT_TRUE(source_->wait_delivered(::test_support::kOtherThreadWait));

    auto taken = take_active_recording(state_, services());
    ASSERT_TRUE(taken);
    EXPECT_FALSE(state_.active);
    EXPECT_FALSE(state_.cancel.registered);
    EXPECT_TRUE(shared->live_ids.empty());  // Escape released
    EXPECT_FALSE(platform::recording_active.load());
    EXPECT_EQ(taken->reply.samples.size(), 20u * 160u);
    EXPECT_EQ(taken->reply.chunk_writer.folder, *recording_chunk_dir(taken->recording.id));
    // One call over start and take together, and it carries no title.
    EXPECT_EQ(tray, std::vector<std::string>{"off"});
    // The finish job forgets the id; until then it stays in progress.
    EXPECT_EQ(recordings_in_progress(), std::vector<std::string>{taken->recording.id});
    EXPECT_FALSE(take_active_recording(state_, services()));  // nothing active any more
}

// Every failing start leaves no active recording, no folder and no entry in
// progress, and resumes the players it paused.
TEST_F(StartTest, FailedStartsLeaveNothingBehind) {
    set_settings([](storage::Settings& s) { s.preferences.pauseMusic = true; });
    struct Case {
        const char* name;
        std::function<void()> arrange;
        ErrorCode code;
    };
    const Case cases[] = {
        {"capture cannot open the microphone",
         [this] {
             // This source stays in place for the cases after it. Their codes therefore also show
             // that those starts fail before the microphone is opened; a new case that needs a
             // working one must set its own source.
             source_ = std::make_unique<ScriptedAudioSource>(std::vector<ScriptedDevice>{microphone(true)}, 0);
         },
         ErrorCode::E_MIC_01},
        {"no recognition session", [this] { session_error_ = app_error(ErrorCode::E_MODEL_04); },
         ErrorCode::E_MODEL_04},
        {"no live thread", [this] { live_starts_ = false; }, ErrorCode::E_APP_01},
        {"random source failed", [this] { random_works_ = false; }, ErrorCode::E_APP_01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal_.clear();
        // Undoes what the previous case arranged, so that each later row has just its own error or
        // flag set.
        session_error_.reset();
        live_starts_ = random_works_ = true;
        // Must run before services(), which takes the address of the current source_.
        c.arrange();
        const auto started = begin_dictation(state_, DictationMode::Dictation, true, services());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().code, error_code_text(c.code));
        EXPECT_FALSE(state_.active);
        EXPECT_FALSE(platform::recording_active.load());
        EXPECT_TRUE(recordings_in_progress().empty());
        EXPECT_TRUE(recording_folders().empty());
        // Stops here on an empty journal, because back() on an empty vector is undefined.
        ASSERT_FALSE(journal_.empty());
        EXPECT_EQ(journal_.back(), "resume players");
    }
    // A missing model stops the start before anything else happens.
    journal_.clear();
    StartServices s = services();
    s.resolve_asr_models = [] { return Result<models::AsrModels>(fail(ErrorCode::E_MODEL_01, "asr")); };
    const auto started = begin_dictation(state_, DictationMode::Dictation, true, s);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, "E-MODEL-01");
    // An empty journal shows that no recogniser was fetched and that no players were resumed.
    EXPECT_TRUE(journal_.empty());
}

TEST_F(StartTest, RunningMicrophoneTestIsStoppedFirst) {
    // The thread stands in for a capture: it waits on the stop channel, and the session below
    // takes over both the sending end and the thread.
    auto [stop_tx, stop_rx] = make_channel<CaptureStop>();
    std::thread mic_test([this, rx = std::move(stop_rx)]() mutable {
        (void)rx.recv();
        std::this_thread::sleep_for(20ms);  // a slow stop still ends before the start goes on
        mic_test_ended_ = true;
    });
    ASSERT_TRUE(set_active_mic_test(CaptureSession(std::move(stop_tx), std::move(mic_test))));
    ASSERT_TRUE(mic_test_active());
    ASSERT_TRUE(begin_dictation(state_, DictationMode::Dictation, true, services()));
    EXPECT_FALSE(mic_test_active());
    // The first entry carries the suffix only if the test's thread had finished, including its 20
    // ms delay, before the recogniser was fetched.
    EXPECT_EQ(journal_.front(), "recogniser (mic test ended)");

    // A test whose capture was still opening when the dictation began is refused and stopped.
    auto [late_tx, late_rx] = make_channel<CaptureStop>();
    std::atomic<bool> late_ended = false;
    std::thread late([&late_ended, rx = std::move(late_rx)]() mutable {
        (void)rx.recv();
        late_ended = true;
    });
    const Status refused = set_active_mic_test(CaptureSession(std::move(late_tx), std::move(late)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "E-MIC-01");
    // Already true when the call returns, so the refusal waits for the late thread to end instead
    // of leaving it running. The thread writes to a local of this test, which makes that wait
    // necessary.
    EXPECT_TRUE(late_ended.load());
    EXPECT_FALSE(mic_test_active());
    (void)take_active_recording(state_, services());
}

// The third argument of begin_dictation decides: with false neither callback runs, with true each
// runs once. The counters are compared after both starts, so a stray call during the first would
// show up as 2.
TEST_F(StartTest, TargetAndSelectionOnlyWhenAsked) {
    int detections = 0;
    int selections = 0;
    StartServices s = services();
    s.detect_target = [&] {
        ++detections;
        return TargetApp{"Editor", std::nullopt, 42};
    };
    s.capture_selection = [&] {
        ++selections;
        return std::optional<std::string>("picked");
    };
    ASSERT_TRUE(begin_dictation(state_, DictationMode::Recording, false, s));
    EXPECT_FALSE(state_.active->target_app || state_.active->target_pid || state_.active->selection);
    (void)take_active_recording(state_, s);
    ASSERT_TRUE(begin_dictation(state_, DictationMode::Command, true, s));
    EXPECT_EQ(state_.active->target_app, "Editor");
    EXPECT_EQ(state_.active->target_pid, 42);
    EXPECT_EQ(state_.active->selection, "picked");
    EXPECT_EQ(detections, 1);
    EXPECT_EQ(selections, 1);
    (void)take_active_recording(state_, s);
}

TEST_F(DictationTest, RecordingFoldersCheckTheirId) {
    // An id that is not a UUID is refused before it can act as a path; "../profil" would otherwise
    // lead out of the recordings folder.
    EXPECT_EQ(recording_chunk_dir("../profil").error().code, "E-DATA-01");
    EXPECT_EQ(remove_recording_dir("not-an-id").error().code, "E-DATA-01");
    const std::string id = "0b8e5a8c-6d2f-4f0e-9a53-1c2d3e4f5a6b";
    EXPECT_TRUE(remove_recording_dir(id));  // missing: success

    // A link named like a recording is left alone, and so is what it points to.
    const auto target = root() / "elsewhere";
    std::filesystem::create_directories(target);
    std::filesystem::create_directory_symlink(target, root() / "aufnahmen" / id);
    EXPECT_TRUE(remove_recording_dir(id));
    EXPECT_TRUE(std::filesystem::exists(target));
    // Removes the link itself and not its target, which frees the name for the real folder made
    // next.
    std::filesystem::remove(root() / "aufnahmen" / id);

    // The nested folder makes sure that removal is recursive, since a plain remove fails on a
    // directory that is not empty.
    std::filesystem::create_directories(root() / "aufnahmen" / id / "sub");
    EXPECT_TRUE(remove_recording_dir(id));
    EXPECT_FALSE(std::filesystem::exists(root() / "aufnahmen" / id));
}

}  // namespace
}  // namespace dovar::dictation::test
