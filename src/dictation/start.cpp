/*
 * Starts and ends one recording. begin_dictation resolves the models, pauses the media players,
 * loads the recogniser, makes the recording's folder and starts the live thread before the capture
 * that feeds it, and only then fills state.active. A start that fails part way runs StartCleanup
 * by hand and returns the error. take_active_recording empties state.active, stops the capture,
 * sends Finish to the live thread and waits a limited time for its result. The ids in progress and
 * the microphone test are process-wide and have a mutex each, while platform::recording_active
 * decides whether a new test may be stored.
 */
#include "dovar/dictation/start.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "dovar/asr/recognizer_cache.hpp"
#include "dovar/dictation/controller.hpp"
#include "dovar/dictation/media_pause.hpp"
#include "dovar/dictation/pill_state.hpp"
#include "dovar/dictation/recording_meta.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/shell_state.hpp"

namespace dovar::dictation {

namespace {

std::mutex g_progress_mutex;
// Ids are appended without a check for duplicates, and forgetting one erases only its first match,
// so add and forget calls have to pair up.
std::vector<std::string> g_in_progress;

std::mutex g_mic_test_mutex;
std::optional<CaptureSession> g_mic_test;

storage::Settings read_settings(const StartServices& s) {
    // An empty function in StartServices selects the real implementation; the other services with
    // a fallback in this file follow the same pattern.
    return s.settings ? s.settings() : storage::get_current_settings();
}

void log_event(const StartServices& s, const storage::DiagnosticEvent& event) {
    if (s.log) {
        s.log(event);
    } else {
        (void)storage::log_diagnostic_event(event);
    }
}

Result<models::AsrModels> resolve_models(const StartServices& s) {
    return s.resolve_asr_models ? s.resolve_asr_models() : models::resolve_asr_models();
}

// The body is taken by value because the thread outlives this call. The catch covers only a
// failure to create the thread: an exception thrown inside the body would end the process.
void start_detached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        // Media pause and resume are conveniences; a start goes on without them.
    }
}

void resume_players(const StartServices& s) {
    if (s.resume_paused_players) {
        s.resume_paused_players();
    } else {
        (void)resume_paused_players();
    }
}

// Undoes what a failing start did after the folder step.
struct StartCleanup {
    // Held by reference, so a cleanup must not outlive the services it was built from.
    const StartServices& services;
    bool paused = false;
    // Set only once the meta file is written; before that there is no folder for the cleanup to
    // remove.
    std::optional<std::string> folder_id;

    // Not a destructor: every failing return after the pause step has to call it, and a successful
    // start simply leaves it uncalled.
    void operator()() const {
        if (folder_id) (void)remove_recording_dir(*folder_id);
        if (paused) resume_players(services);
    }
};

}  // namespace

std::string_view dictation_mode_text(DictationMode mode) noexcept {
    switch (mode) {
        case DictationMode::Dictation: return "dictation";
        case DictationMode::HandsFree: return "handsfree";
        case DictationMode::Recording: return "recording";
        case DictationMode::Command: return "command";
    }
    // Reached when the value matches none of the cases, for instance after a cast from a number.
    return "dictation";
}

// ---- OwnedThread ---------------------------------------------------------------------

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
    // Assigning to a std::thread that is still joinable calls std::terminate, so the old thread is
    // let go first. The self check keeps a self-move from detaching its own thread.
    if (this != &other) {
        if (thread_.joinable()) thread_.detach();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

OwnedThread::~OwnedThread() {
    // Destroying a joinable std::thread would also terminate the process. Detaching means that
    // dropping an OwnedThread does not block; whoever needs the thread's end must call join.
    if (thread_.joinable()) thread_.detach();
}

void OwnedThread::join() {
    if (thread_.joinable()) thread_.join();
}

void OwnedThread::detach() {
    if (thread_.joinable()) thread_.detach();
}

// ---- Start -------------------------------------------------------------------------

Status begin_dictation(ControllerState& state, DictationMode mode, bool insert, const StartServices& services) {
    // The clock has no fallback here: services.clock must not be null.
    const Clock& clock = *services.clock;
    // Checked before anything is touched, so a start without models returns with the players and
    // the microphone test as they were.
    if (auto models = resolve_models(services); !models) return std::unexpected(std::move(models.error()));

    stop_active_mic_test();

    StartCleanup cleanup{services, false, std::nullopt};
    // This first reading serves only the media pause; the capture uses the later one.
    const storage::Settings first = read_settings(services);
    if (services.pause_media_players) {
        if (first.preferences.pauseMusic) {
            start_detached(services.pause_media_players);
            // Set without waiting for the pause thread, so a failing start resumes the players
            // even if the pause has not finished yet.
            cleanup.paused = true;
        }
    } else {
        cleanup.paused = start_media_pause(first);
    }

    // Asked again because the first answer lived only inside its if statement; from here on a
    // failure has a pause to undo.
    auto models = resolve_models(services);
    if (!models) {
        cleanup();
        return std::unexpected(std::move(models.error()));
    }
    auto recognizer = services.get_recognizer ? services.get_recognizer(*models) : asr::get_recognizer(*models);
    if (!recognizer) {
        cleanup();
        return std::unexpected(std::move(recognizer.error()));
    }

    // Read anew after the recogniser is there, so an input device changed during the loading still
    // counts.
    const storage::Settings settings = read_settings(services);

    TargetApp target;
    if (insert) target = services.detect_target ? services.detect_target() : detect_target_app();
    std::optional<std::string> selection;
    if (mode == DictationMode::Command) {
        selection = services.capture_selection ? services.capture_selection() : capture_selection();
    }

    const std::optional<Uuid> uuid = services.random_id ? services.random_id() : std::optional<Uuid>(uuid_v4());
    if (!uuid) {
        cleanup();
        return fail(ErrorCode::E_APP_01);
    }
    std::string id = uuid->to_string();
    // Wall-clock time for the meta file and the record; the monotonic reading taken further down
    // is the base of the interval fields.
    const std::uint64_t started_ms = clock.now_ms();

    // Without a folder and meta file the recording goes on, only without chunk files.
    std::optional<std::filesystem::path> chunk_folder;
    if (auto folder = recording_chunk_dir(id)) {
        std::error_code ec;
        std::filesystem::create_directories(*folder, ec);
        if (!ec) {
            // Only two kinds are stored: HandsFree and Command are written as "dictation" too.
            const Meta meta{id, started_ms, mode == DictationMode::Recording ? "recording" : "dictation"};
            if (write_recording_meta(*folder, meta)) {
                chunk_folder = *folder;
                cleanup.folder_id = id;
            } else {
                (void)remove_recording_dir(id);  // a folder without its meta file helps nobody
            }
        }
    }

    auto session = services.create_asr_session ? services.create_asr_session(std::move(*recognizer))
                                               : asr::create_asr_session(std::move(*recognizer));
    if (!session) {
        cleanup();
        return std::unexpected(std::move(session.error()));
    }

    // The channel gets two senders: a copy goes to the capture for the audio, and this one is kept
    // to send Finish.
    auto [live_tx, live_rx] = make_channel<LiveAudioMessage>();
    auto live = services.spawn_live_thread
                    ? services.spawn_live_thread(std::move(*session), make_live_chunk_writer(chunk_folder),
                                                 std::move(live_rx))
                    : spawn_live_asr_thread(std::move(*session), make_live_chunk_writer(chunk_folder), std::move(live_rx));
    if (!live) {
        cleanup();
        return fail(ErrorCode::E_APP_01);
    }
    // Wrapped at once, since a plain joinable thread would terminate the process on an early
    // return.
    OwnedThread live_thread(std::move(*live));

    DictationCaptureStart start;
    start.device = settings.inputDevice;
    start.backend = services.audio_backend;
    start.live_audio = live_tx;
    start.level_sink = services.level_sink ? services.level_sink : [](const CaptureLevel& level) {
        post_dictation_message(DictationCommand::level(level.rms_dbfs, level.peak_dbfs, level.meter));
    };
    auto capture = services.start_capture ? services.start_capture(std::move(start))
                                          : start_capture_thread(&capture_dictation_audio, std::move(start));
    if (!capture) {
        // The live thread answers into nothing and ends; it is not waited for.
        auto [reply_tx, reply_rx] = make_channel<LiveAsrResult>();
        // Dropping the receiver first leaves the live thread's answer with no one to take it.
        reply_rx.reset();
        (void)live_tx.send(LiveAudioMessage{LiveAudioMessage::Finish{std::move(reply_tx)}});
        live_tx.reset();
        live_thread.detach();
        cleanup();
        return std::unexpected(std::move(capture.error()));
    }

    const MonotonicTime now = clock.monotonic();
    // Takes a copy of the id, so it must come before the move into active.
    add_recording_in_progress(id);

    // emplace replaces whatever is stored, so an earlier recording has to be taken with
    // take_active_recording beforehand.
    ActiveRecording& active = state.active.emplace();
    active.id = std::move(id);
    active.live_audio = std::move(live_tx);
    active.capture = std::move(*capture);
    active.live_thread = std::move(live_thread);
    active.selection = std::move(selection);
    active.target_app = std::move(target.app);
    active.target_bundle = std::move(target.bundle);
    active.target_pid = target.pid;
    active.started_ms = started_ms;
    active.mode = mode;
    active.insert = insert;
    active.recording_kind = mode == DictationMode::Recording;
    active.started_at = now;
    active.last_dediv_at = now;
    active.last_beep_at = now;
    // Set one second back, so a status interval of up to a second has already run out at the first
    // check.
    active.last_status_at = now - std::chrono::seconds(1);
    // Must precede the second stop below. In the other order a test could be stored between the
    // stop and the flag and keep running beside the recording.
    platform::recording_active.store(true);
    // A test that was still starting when the first stop ran is stored by now,
    // or will be refused because a recording is active.
    stop_active_mic_test();

    (void)register_escape_key(state);
    log_event(services, storage::UiEvent{mode == DictationMode::Recording ? "recording.start" : "dictation.start"});
    return {};
}

std::optional<TakenRecording> take_active_recording(ControllerState& state, const StartServices& services) {
    // An empty result means either that nothing was active or, further down, that the live thread
    // did not answer in time.
    if (!state.active) return std::nullopt;
    ActiveRecording recording = std::move(*state.active);
    // Moving out leaves the optional engaged, so it is reset explicitly; the state is then free
    // before the waiting begins.
    state.active.reset();

    release_escape_key(state);
    platform::recording_active.store(false);
    if (recording.capture.running()) stop_capture(std::move(recording.capture));

    auto [reply_tx, reply_rx] = make_channel<LiveAsrResult>();
    (void)recording.live_audio.send(LiveAudioMessage{LiveAudioMessage::Finish{std::move(reply_tx)}});
    // The limit runs on the real steady clock, not on services.clock, so a replaced clock does not
    // change the wait.
    auto reply = reply_rx.recv_until(std::chrono::steady_clock::now() + services.live_reply_timeout);
    recording.live_audio.reset();
    if (reply) {
        recording.live_thread.join();
    } else {
        // A recogniser that is stuck must not hold the controller; it ends
        // on its own once its input has closed.
        recording.live_thread.detach();
    }

    const auto ui = dictation_ui();
    if (ui->shell && ui->set_tray_recording) ui->set_tray_recording(*ui->shell, false, std::nullopt);
    resume_players(services);

    if (!reply) {
        // The folder stays: the listing offers the recording for recovery.
        forget_active_recording(recording.id);
        return std::nullopt;
    }
    // The id stays among those in progress on this path; the caller has to call
    // forget_active_recording once it is through with the recording.
    return TakenRecording{std::move(recording), std::move(*reply)};
}

// ---- Folders ------------------------------------------------------------------------

Result<std::filesystem::path> recording_chunk_dir(std::string_view id) {
    // The id becomes a path component, so only the hyphenated UUID form is accepted: "../x" gives
    // E_DATA_01 instead of a path outside the recordings folder.
    if (!parse_uuid(id, UuidForm::Hyphenated)) return fail(ErrorCode::E_DATA_01);
    return data_path(kRecordingsFolder) / std::string(id);
}

Status remove_recording_dir(std::string_view id) {
    auto path = recording_chunk_dir(id);
    if (!path) return std::unexpected(std::move(path.error()));
    std::error_code ec;
    // symlink_status does not follow links, so a link in the folder's place is left alone. A
    // missing folder counts as removed.
    const auto status = std::filesystem::symlink_status(*path, ec);
    if (ec || status.type() != std::filesystem::file_type::directory) return {};
    std::filesystem::remove_all(*path, ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    return {};
}

// ---- Recordings in progress ------------------------------------------------------------

void add_recording_in_progress(std::string id) {
    std::lock_guard lock(g_progress_mutex);
    g_in_progress.push_back(std::move(id));
}

void forget_active_recording(std::string_view id) {
    std::lock_guard lock(g_progress_mutex);
    const auto it = std::find(g_in_progress.begin(), g_in_progress.end(), id);
    if (it != g_in_progress.end()) g_in_progress.erase(it);
}

std::vector<std::string> recordings_in_progress() {
    std::lock_guard lock(g_progress_mutex);
    return g_in_progress;
}

// ---- Microphone test -------------------------------------------------------------------

Status set_active_mic_test(CaptureSession session) {
    std::optional<CaptureSession> previous;
    {
        // The flag is read under the mutex that stop_active_mic_test takes, so a test is either
        // refused here or stored where the second stop finds it.
        std::lock_guard lock(g_mic_test_mutex);
        if (platform::recording_active.load()) {
            stop_capture(std::move(session));
            return fail(ErrorCode::E_MIC_01);
        }
        previous = std::exchange(g_mic_test, std::move(session));
    }
    // The replaced test is released after the lock is gone, so other callers do not wait for it.
    if (previous) release_capture_session(std::move(*previous));
    return {};
}

bool mic_test_active() {
    std::lock_guard lock(g_mic_test_mutex);
    return g_mic_test.has_value();
}

void stop_active_mic_test() {
    std::lock_guard lock(g_mic_test_mutex);
    if (!g_mic_test) return;
    CaptureSession session = std::move(*g_mic_test);
    // The moved-from optional still holds a value; without the reset mic_test_active would go on
    // reporting a test.
    g_mic_test.reset();
    stop_capture(std::move(session));
}

}  // namespace dovar::dictation
