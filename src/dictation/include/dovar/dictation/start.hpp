#pragma once
// Starting a dictation and ending its capture: the recording in progress
// (`ActiveRecording`), its folder under "aufnahmen" with the sealed
// "meta.bin", the threads "dovar-live-asr" and "dovar-capture", the list of
// recordings in progress and the microphone test slot.
//
// begin_dictation and take_active_recording run on the controller thread
// only. What they call of other areas comes through `StartServices`; an empty
// service is the program's own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dovar/asr/live.hpp"
#include "dovar/asr/session.hpp"
#include "dovar/audio/capture.hpp"
#include "dovar/audio/capture_session.hpp"
#include "dovar/audio/live_audio.hpp"
#include "dovar/common/channel.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/dictation/insertion.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/platform/audio_input.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::dictation {

struct ControllerState;

inline constexpr std::chrono::seconds kLiveReplyTimeout{120};

// The four modes; the value is the mode's byte.
enum class DictationMode : std::uint8_t { Dictation = 0, HandsFree = 1, Recording = 2, Command = 3 };

// "dictation", "handsfree", "recording", "command".
std::string_view dictation_mode_text(DictationMode mode) noexcept;

// The live recogniser's final reply.
using LiveReply = LiveAsrResult;

// A thread handle that detaches instead of ending the process when it is
// dropped or replaced while the thread runs.
class OwnedThread {
public:
    OwnedThread() = default;
    explicit OwnedThread(std::thread thread) noexcept : thread_(std::move(thread)) {}
    OwnedThread(OwnedThread&&) noexcept = default;
    OwnedThread& operator=(OwnedThread&& other) noexcept;
    ~OwnedThread();

    bool joinable() const noexcept { return thread_.joinable(); }
    void join();
    void detach();

private:
    std::thread thread_;
};

// The recording in progress, at most one, owned by the controller and moved
// whole to the finish job (or dropped by a cancel). Dropped without being
// finished, it releases its capture without waiting and detaches the live
// thread, which ends once its input channel closes.
struct ActiveRecording {
    std::string id;  // UUID v4, lower-case hyphenated
    Sender<LiveAudioMessage> live_audio;
    CaptureSession capture;
    OwnedThread live_thread;
    std::optional<std::string> selection;  // command mode only
    std::optional<std::string> target_app;
    std::optional<std::string> target_bundle;
    std::optional<std::int32_t> target_pid;
    std::uint64_t started_ms = 0;

    // Maintained by the controller.
    DictationMode mode = DictationMode::Dictation;
    bool insert = false;
    bool recording_kind = false;  // kept as kind "recording"
    bool silent = false;
    std::uint32_t silence_beep = 0;
    MonotonicTime started_at{};
    MonotonicTime last_dediv_at{};  // last level with voice
    MonotonicTime last_beep_at{};
    MonotonicTime last_status_at{};
    std::optional<MonotonicTime> talk_pressed_at;
    std::optional<MonotonicTime> tap_deadline;
    std::optional<MonotonicTime> hands_free_since;
};

// What take_active_recording hands on: the recording and the live reply.
struct TakenRecording {
    ActiveRecording recording;
    LiveReply reply;
};

// The services of a start; empty ones are the program's own.
struct StartServices {
    const Clock* clock = &system_clock();
    std::function<Result<models::AsrModels>()> resolve_asr_models;
    std::function<Result<std::shared_ptr<asr::RecognizerHandle>>(const models::AsrModels&)> get_recognizer;
    std::function<Result<asr::AsrSession>(std::shared_ptr<asr::RecognizerHandle>)> create_asr_session;
    // Starts "dovar-live-asr" with the session, the chunk writer and the input.
    std::function<Result<std::thread>(asr::AsrSession, LiveChunkWriter, Receiver<LiveAudioMessage>)>
        spawn_live_thread;
    // Starts "dovar-capture" and waits up to 5 s for its start report (the
    // capture starter of the audio area when empty).
    std::function<Result<CaptureSession>(DictationCaptureStart)> start_capture;
    // The microphone back-end for the capture (the process's own when null).
    AudioInputBackend* audio_backend = nullptr;
    // Where the capture thread's levels go (the controller's Level message
    // when empty).
    std::function<void(const CaptureLevel&)> level_sink;
    std::function<storage::Settings()> settings;  // get_current_settings
    // Pauses the media players; run on its own thread when pauseMusic is on
    // (start_media_pause when empty).
    std::function<void()> pause_media_players;
    // Takes the list of paused players and resumes them on a thread of their
    // own, at the end of a recording and after a failed start
    // (resume_paused_players when empty).
    std::function<void()> resume_paused_players;
    // The focused application (insert only) and, in command mode, the
    // selected text (detect_target_app and capture_selection when empty).
    std::function<TargetApp()> detect_target;
    std::function<std::optional<std::string>()> capture_selection;
    // 16 random bytes made into a version 4 id; none when the random source
    // failed (E-APP-01).
    std::function<std::optional<Uuid>()> random_id;
    std::function<void(const storage::DiagnosticEvent&)> log;  // log_diagnostic_event
    std::chrono::milliseconds live_reply_timeout = kLiveReplyTimeout;
};

// ---- Starting and ending ------------------------------------------------------------

// Checks the speech models, stops a microphone test, pauses media (when
// wanted), finds the target and, in command mode, the selection; makes the
// id, the folder with "meta.bin" (a failure there only means no chunk
// files), the recognition session, the live thread and the capture, and
// waits for the capture to run. Then lists the id as in progress, fills the
// state's active slot, sets `recording_active`, registers Escape and logs
// "recording.start" (mode 2) or "dictation.start". Showing the pill and the
// first status are the controller's.
//
// A failure returns its error and leaves no active recording: E-MODEL-01 /
// E-MODEL-04 from the models, recogniser and session, E-APP-01 for the
// random source or the live thread, E-MIC-01 for the capture. After the
// folder was made, every failure removes it again, and players paused by
// this start are resumed.
Status begin_dictation(ControllerState& state, DictationMode mode, bool insert, const StartServices& services = {});

// Empties the active slot and ends the capture: releases Escape, clears
// `recording_active`, stops the capture, asks the live thread for its reply
// (up to 120 s), switches the tray's recording state off and resumes paused
// players. Nothing when no recording was active, and nothing when no reply
// came: then the id is forgotten and the folder stays for recovery.
std::optional<TakenRecording> take_active_recording(ControllerState& state, const StartServices& services = {});

// ---- Recording folders -----------------------------------------------------------------

// The id's folder inside "aufnahmen" of the data folder; E-DATA-01 when the id
// is not a hyphenated UUID.
Result<std::filesystem::path> recording_chunk_dir(std::string_view id);

// Removes the id's folder with everything in it; a missing path or one that
// is not a folder is success; E-APP-02 when the removal fails.
Status remove_recording_dir(std::string_view id);

// ---- Recordings in progress ------------------------------------------------------------

void add_recording_in_progress(std::string id);
// Removes the id (byte for byte); nothing when it is not there.
void forget_active_recording(std::string_view id);
// A copy of the list.
std::vector<std::string> recordings_in_progress();

// ---- The microphone test slot ------------------------------------------------------------

// Puts a running test's session into the slot; a session already there is
// released without waiting. While a recording is active the new session is
// stopped instead and E-MIC-01 comes back.
Status set_active_mic_test(CaptureSession session);
bool mic_test_active();
// Takes the session out and stops it (joins its thread); nothing when empty.
void stop_active_mic_test();

}  // namespace dovar::dictation
