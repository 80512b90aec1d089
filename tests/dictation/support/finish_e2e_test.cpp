// A whole dictation in its own X server (run_session.sh): the real
// controller, X11 shortcut listener, capture, finish job, processing chain
// and insertion into a GTK entry. Only the microphone (an espeak-ng sentence
// played by the scripted source) and the live recogniser (which answers with
// that sentence) are stand-ins.

#include <optional>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../dictation_fixture.h"
#include "../../support/waits.h"
#include "test_window_process.h"
#include "dovar/dictation/controller.hpp"
#include "dovar/dictation/finish.hpp"
#include "dovar/dictation/hotkeys.hpp"
#include "dovar/dictation/recording_meta.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/platform/audio_input_scripted.hpp"
#include "dovar/shell/app.hpp"
#include "gtk_main_loop.h"
#include "../../support/fake_live_worker.h"
#include "../../support/temp_data_folder.h"

// Last: Xlib's macros would hide our names.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include "support/test_paths.h"

namespace dovar::dictation::test {
namespace {

using namespace std::chrono_literals;
using dovar::test::TestWindow;

constexpr const char* kSentence = "hello this is a short test of the dictation program";

// "xdotool keydown Control_R" also presses Control_L, which makes the
// command shortcut; a key code is sent alone, as a keyboard sends it.
std::string right_ctrl_code() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return "Control_R";
    const std::string code = std::to_string(XKeysymToKeycode(display, XK_Control_R));
    XCloseDisplay(display);
    return code;
}

// Holds the talk key until the recording's own stream has delivered `chunks`
// of audio (20 ms each, at the pace of a real microphone), so that what is
// recorded does not depend on how fast a loaded machine starts the stream.
void hold_talk_key(const ScriptedAudioSource& source, std::size_t chunks) {
    const std::string key = right_ctrl_code();
    const std::size_t opened = source.streams_opened();
    ASSERT_EQ(std::system(("xdotool keydown " + key).c_str()), 0);
    const auto deadline = std::chrono::steady_clock::now() + ::test_support::kOtherThreadWait;
    while ((source.streams_opened() == opened || source.chunks_delivered() < chunks) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(std::system(("xdotool keyup " + key).c_str()), 0);
    ASSERT_GT(source.streams_opened(), opened) << "the talk key started no recording";
}

// The live recogniser: keeps the samples and answers the finish request with
// one segment of the sentence over the audio it heard.
void sentence_live_worker(Receiver<LiveAudioMessage> input, LiveChunkWriter writer) {
    test_support::answer_live_finish(std::move(input), std::move(writer), [](double seconds) {
        if (seconds <= 0.4) return std::optional(LiveAsrResult{.language = "en"});
        return std::optional(test_support::one_segment_reply(0.1, seconds - 0.1, kSentence));
    });
}

class FinishEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.emplace("dovar-finish-e2e");
        ASSERT_FALSE(folder_->root().empty());
        root_ = folder_->root();
        for (std::string_view folder : shell::kDataSubfolders) std::filesystem::create_directories(root_ / folder);
        storage::publish_settings(storage::default_settings());
        testing::reset_pill_state();
        DictationUi ui;
        ui.shell = &shell_;
        install_dictation_ui(ui);
        posted_ = shell_.payloads("pill-state").size();

        const std::string wav = (root_ / "speech.wav").string();
        const std::string speak = std::string("espeak-ng -v en -s 150 -w ") + wav + " \"" + kSentence + "\"";
        ASSERT_EQ(std::system(speak.c_str()), 0);
        auto device = scripted_device_from_wav(wav, "Scripted microphone", 441);  // 20 ms at 22,050 Hz
        ASSERT_TRUE(device) << debug_string(device.error());
        // Silence after the sentence, so a long hold never runs out of audio.
        const std::size_t bytes = device->chunks.front().bytes.size();
        for (int i = 0; i < 250; ++i) device->chunks.push_back(ScriptedChunk{std::vector<std::byte>(bytes)});
        source_ = std::make_unique<ScriptedAudioSource>(std::vector<ScriptedDevice>{std::move(*device)}, 0,
                                                        ScriptedPace::RealTime);

        target_ = std::make_unique<TestWindow>(std::vector<std::string>{DOVAR_PASTE_TARGET});
        ASSERT_TRUE(target_->shown());
        ASSERT_TRUE(target_->focus("entry"));

        auto [tx, rx] = make_dictation_channel();
        sender_ = std::move(tx);
        controller_ = std::thread(run_dictation_controller, std::move(rx), environment());
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!registered_.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(registered_.load());
        ASSERT_EQ(last_hotkey_error(), std::nullopt);
    }

    void TearDown() override {
        sender_ = DictationSender();  // the controller ends once its inbox closes
        if (controller_.joinable()) controller_.join();
        while (platform::finish_jobs_running.load() != 0) std::this_thread::sleep_for(10ms);
        target_.reset();
        // Pending pill timers see a newer state and leave the pill alone.
        (void)emit_pill_state(make_pill_state("processing"), DictationUi{});
        install_dictation_ui({});
        testing::reset_pill_state();
        folder_.reset();
    }

    ControllerEnv environment() {
        ControllerEnv env;
        StartServices& s = env.start;
        s.resolve_asr_models = [] { return Result<models::AsrModels>(models::AsrModels{"scripted", {}, {}}); };
        s.get_recognizer = [](const models::AsrModels&) {
            return Result<std::shared_ptr<asr::RecognizerHandle>>(std::shared_ptr<asr::RecognizerHandle>());
        };
        s.create_asr_session = [](std::shared_ptr<asr::RecognizerHandle>) {
            return Result<asr::AsrSession>(asr::AsrSession{});
        };
        s.spawn_live_thread = [](asr::AsrSession, LiveChunkWriter writer, Receiver<LiveAudioMessage> input) {
            return Result<std::thread>(std::thread(sentence_live_worker, std::move(input), std::move(writer)));
        };
        s.audio_backend = source_.get();
        s.pause_media_players = [] {};
        s.resume_paused_players = [] {};
        // Levels would need a sender inside the controller's own environment,
        // which would keep its inbox open for ever.
        s.level_sink = [](const CaptureLevel&) {};
        env.register_hotkeys = [this](ControllerState& state) {
            state.listener.reset();
            auto listener = x11_listener_maker(state.shortcut_sink)();
            if (listener) state.listener = std::move(*listener);
            const RegisteredSlots slots = register_shortcut_slots(state.listener.get(), storage::get_current_settings());
            state.talk = slots.talk;
            state.handsFree = slots.handsFree;
            state.command = slots.command;
            registered_ = true;
        };
        env.finish = [](ActiveRecording recording, LiveReply reply) {
            run_dictation_finish_job(std::move(recording), std::move(reply));
        };
        return env;
    }

    // Waits until the pill shows one of the states; the payload, or "".
    std::string wait_for_pill(std::initializer_list<std::string_view> states, std::size_t after,
                              std::chrono::milliseconds timeout = ::test_support::kOtherThreadWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto payloads = shell_.payloads("pill-state");
            for (std::size_t i = after; i < payloads.size(); ++i) {
                for (std::string_view s : states) {
                    if (json_field(payloads[i], "state") == s) return payloads[i];
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        return "";
    }

    std::size_t stored_records() const {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(root_ / "vorgaenge")) {
            if (e.is_regular_file() && e.path().extension() != ".tmp") ++n;
        }
        return n;
    }

    std::optional<test_support::TempDataFolder> folder_;
    std::filesystem::path root_;
    // Outlives the tests: a pill timer may still hold it.
    RecordingShell& shell_ = *new RecordingShell;
    std::size_t posted_ = 0;  // pill states from earlier tests
    std::unique_ptr<ScriptedAudioSource> source_;
    std::unique_ptr<TestWindow> target_;
    DictationSender sender_;
    std::thread controller_;
    std::atomic<bool> registered_{false};
};

TEST_F(FinishEndToEnd, HeldTalkKeyInsertsTheCleanedSentenceAndStoresIt) {
    hold_talk_key(*source_, 100);  // 2 s, over the shortest dictation kept

    const auto line = target_->wait_for("text: ", ::test_support::kOtherThreadWait);
    ASSERT_TRUE(line);
    const std::string done = wait_for_pill({"done", "not-inserted", "error", "hint", "idle"}, posted_);
    ASSERT_EQ(json_field(done, "state"), "done") << done;
    const std::string id = json_field(done, "vorgangId");
    ASSERT_FALSE(id.empty());

    const Result<Vorgang> stored = load_vorgang(id);
    ASSERT_TRUE(stored) << debug_string(stored.error());
    EXPECT_EQ(stored->kind, VorgangKind::Dictation);
    EXPECT_EQ(stored->origin, VorgangOrigin::Hotkey);
    EXPECT_TRUE(stored->inserted);
    EXPECT_EQ(stored->rawText, kSentence);
    // What the entry shows is the cleaned text, not the recogniser's.
    EXPECT_EQ(*line, "text: " + stored->text);
    EXPECT_NE(stored->text, kSentence);
    EXPECT_FALSE(std::filesystem::exists(root_ / std::string(kRecordingsFolder) / id));
}

TEST_F(FinishEndToEnd, ShortHoldLeavesNothingAndThePillGoesIdle) {
    const std::size_t before = stored_records();
    hold_talk_key(*source_, 25);  // 0.5 s: a hold, but under the shortest dictation kept

    const std::string end = wait_for_pill({"done", "not-inserted", "error", "hint", "idle"}, posted_);
    EXPECT_EQ(json_field(end, "state"), "idle") << end;
    while (platform::finish_jobs_running.load() != 0) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(stored_records(), before);
    EXPECT_EQ(target_->wait_for("text: ", 500ms), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_empty(root_ / std::string(kRecordingsFolder)));
}

}  // namespace
}  // namespace dovar::dictation::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new dovar::test::GtkMainLoop);
    return RUN_ALL_TESTS();
}
