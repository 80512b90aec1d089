#include "dovar/dictation/controller.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "dovar/common/texts.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::dictation {

using namespace std::chrono_literals;

// ---- Inbox ---------------------------------------------------------------------------

namespace detail {

struct InboxState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<DictationCommand> commands;
    std::deque<platform::ShortcutEvent> shortcuts;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

std::pair<DictationSender, DictationReceiver> make_dictation_channel() {
    auto state = std::make_shared<detail::InboxState>();
    return {DictationSender(state), DictationReceiver(state)};
}

void DictationReceiver::close() noexcept {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->commands.clear();
        state_->shortcuts.clear();
    }
    state_.reset();
}

DictationReceiver& DictationReceiver::operator=(DictationReceiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

DictationReceiver::~DictationReceiver() { close(); }

DictationReceiver::Received DictationReceiver::recv_until(MonotonicTime deadline) {
    if (!state_) return Closed{};
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_until(lock, deadline, [&] {
        return !state_->commands.empty() || !state_->shortcuts.empty() || state_->senders == 0;
    });
    if (!state_->commands.empty()) {
        DictationCommand command = state_->commands.front();
        state_->commands.pop_front();
        return command;
    }
    if (state_->shortcuts.empty() && state_->senders == 0) return Closed{};
    return Timeout{};
}

std::optional<platform::ShortcutEvent> DictationReceiver::try_shortcut() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->shortcuts.empty()) return std::nullopt;
    platform::ShortcutEvent event = state_->shortcuts.front();
    state_->shortcuts.pop_front();
    return event;
}

platform::ShortcutEventSink DictationReceiver::shortcut_sink() const {
    return [state = state_](const platform::ShortcutEvent& event) {
        if (!state) return;
        {
            std::lock_guard lock(state->mutex);
            if (!state->receiver_alive) return;
            state->shortcuts.push_back(event);
        }
        state->ready.notify_one();
    };
}

DictationSender::DictationSender(const DictationSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

DictationSender& DictationSender::operator=(DictationSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
}

DictationSender::~DictationSender() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
    }
    state_->ready.notify_all();
}

bool DictationSender::send(const DictationCommand& command) const {
    if (!state_) return false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->commands.push_back(command);
    }
    state_->ready.notify_one();
    return true;
}

// ---- Process-wide sender ---------------------------------------------------------------

namespace {

std::mutex g_sender_mutex;
std::optional<DictationSender> g_sender;

bool start_detached(const ControllerEnv& env, std::function<void()> body) {
    if (env.start_thread) return env.start_thread(std::move(body));
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Whole seconds between two instants; none when the clock went backwards.
std::optional<std::chrono::seconds> whole_seconds(MonotonicTime from, MonotonicTime to) {
    if (to < from) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(to - from);
}

// Less than 500 ms since `since`; a clock that went backwards counts as less.
bool within_cancel_window(const std::optional<MonotonicTime>& since, MonotonicTime now) {
    if (!since) return false;
    return now < *since || now - *since < kHandsFreeCancelWindow;
}

std::string status_mode_text(const ActiveRecording& r) {
    if (r.mode == DictationMode::Recording || r.recording_kind) return "recording";
    return std::string(dictation_mode_text(r.mode));
}

double elapsed_seconds(const ActiveRecording& r, MonotonicTime now) {
    if (now < r.started_at) return 0;
    return std::chrono::duration<double>(now - r.started_at).count();
}

}  // namespace

void post_dictation_message(const DictationCommand& command) {
    std::optional<DictationSender> sender;
    {
        std::lock_guard lock(g_sender_mutex);
        sender = g_sender;
    }
    if (sender) (void)sender->send(command);
}

bool start_dictation_controller(ControllerEnv env) {
    DictationReceiver receiver;
    {
        std::lock_guard lock(g_sender_mutex);
        if (g_sender) return false;
        auto [tx, rx] = make_dictation_channel();
        g_sender = std::move(tx);
        receiver = std::move(rx);
    }
    try {
        std::thread([receiver = std::move(receiver), env = std::move(env)]() mutable {
            pthread_setname_np(pthread_self(), std::string(kControllerThreadName).c_str());
            run_dictation_controller(std::move(receiver), std::move(env));
        }).detach();
    } catch (const std::system_error&) {
        // Messages go nowhere; the start reports nothing.
        return false;
    }
    return true;
}

void run_dictation_controller(DictationReceiver receiver, ControllerEnv env) {
    DictationController controller(std::move(env));
    controller.run(receiver);
}

namespace testing {
void reset_dictation_sender() {
    std::lock_guard lock(g_sender_mutex);
    g_sender.reset();
}
}  // namespace testing

// ---- Controller --------------------------------------------------------------------------

DictationController::DictationController(ControllerEnv env) : env_(std::move(env)) {
    if (!env_.clock) env_.clock = &system_clock();
}

DictationController::~DictationController() = default;

MonotonicTime DictationController::now() const { return env_.clock->monotonic(); }

std::shared_ptr<const DictationUi> DictationController::ui() const { return env_.ui ? env_.ui : dictation_ui(); }

void DictationController::log(const storage::DiagnosticEvent& event) const {
    if (env_.log) {
        env_.log(event);
    } else {
        (void)storage::log_diagnostic_event(event);
    }
}

void DictationController::register_hotkeys() {
    if (env_.register_hotkeys) env_.register_hotkeys(state_);
}

void DictationController::run(DictationReceiver& receiver) {
    state_.shortcut_sink = receiver.shortcut_sink();
    register_hotkeys();
    for (;;) {
        auto received = receiver.recv_until(std::chrono::steady_clock::now() + kControllerTick);
        if (std::holds_alternative<DictationReceiver::Closed>(received)) {
            state_.listener.reset();
            if (state_.active) {
                // Dropped unfinished: its folder stays for recovery.
                forget_active_recording(state_.active->id);
                state_.active.reset();
                platform::recording_active.store(false);
            }
            return;
        }
        if (const auto* command = std::get_if<DictationCommand>(&received)) handle_command(*command);
        while (auto event = receiver.try_shortcut()) {
            // Events queued by a listener released meanwhile are stale.
            if (state_.listener) handle_shortcut(*event);
        }
        tick();
    }
}

void DictationController::handle_command(const DictationCommand& command) {
    using Kind = DictationCommand::Kind;
    switch (command.kind) {
        case Kind::Toggle:
            if (state_.active) {
                stop_dictation();
            } else {
                start_dictation(DictationMode::Recording, false);
            }
            break;
        case Kind::StartRecording:
            if (!state_.active) start_dictation(DictationMode::Recording, false);
            break;
        case Kind::StartHandsFree:
            if (!state_.active) {
                start_dictation(DictationMode::HandsFree, true);
                if (state_.active) state_.active->hands_free_since = now();
            }
            break;
        case Kind::Stop: stop_dictation(); break;
        case Kind::Cancel: cancel_dictation(); break;
        case Kind::Level: on_level(command); break;
        case Kind::ReloadHotkeys:
            if (!state_.active && !state_.capturing) register_hotkeys();
            break;
        case Kind::CaptureHotkey: on_capture_hotkey(command.slot); break;
        case Kind::CaptureFinished:
            state_.capturing = false;
            register_hotkeys();
            break;
    }
}

void DictationController::handle_shortcut(const platform::ShortcutEvent& event) {
    const MonotonicTime at = event.at == MonotonicTime{} ? now() : event.at;
    const bool pressed = event.state == platform::ShortcutState::Pressed;
    const auto matches = [&](const ShortcutSlot& slot) { return slot.registered && slot.id == event.id; };

    if (matches(state_.cancel)) {
        if (pressed) cancel_dictation();
        return;
    }
    if (event.state == platform::ShortcutState::Cancelled) {
        // The held talk key was the start of a chord such as Right Ctrl+C:
        // the dictation it started was never meant.
        if (matches(state_.talk) && state_.active && state_.active->mode == DictationMode::Dictation &&
            !state_.active->tap_deadline) {
            cancel_dictation();
        }
        return;
    }
    if (matches(state_.command)) {
        if (!state_.active) {
            if (pressed) start_dictation(DictationMode::Command, true);
        } else if (state_.active->mode == DictationMode::Command && !pressed) {
            stop_dictation();
        }
        return;
    }
    if (matches(state_.handsFree) && !matches(state_.talk)) {
        if (!pressed) return;
        if (!state_.active) {
            start_dictation(DictationMode::HandsFree, true);
            if (state_.active) state_.active->hands_free_since = at;
            return;
        }
        if (within_cancel_window(state_.active->hands_free_since, at)) {
            cancel_dictation();
        } else if (state_.active->mode != DictationMode::Command) {
            stop_dictation();
        }
        return;
    }
    if (!matches(state_.talk)) return;

    if (pressed) {
        if (!state_.active) {
            start_dictation(DictationMode::Dictation, true);
            if (state_.active) state_.active->talk_pressed_at = at;
            return;
        }
        ActiveRecording& r = *state_.active;
        if (r.tap_deadline) {
            // A second press after a short tap: hands-free.
            r.tap_deadline.reset();
            r.talk_pressed_at.reset();
            r.mode = DictationMode::HandsFree;
            r.hands_free_since = at;
            emit_recording_status(true);
            return;
        }
        switch (r.mode) {
            case DictationMode::Dictation:
            case DictationMode::Command: return;
            case DictationMode::Recording: stop_dictation(); return;
            case DictationMode::HandsFree:
                if (within_cancel_window(r.hands_free_since, at)) {
                    cancel_dictation();
                } else {
                    stop_dictation();
                }
                return;
        }
        return;
    }

    if (!state_.active || state_.active->mode != DictationMode::Dictation) return;
    ActiveRecording& r = *state_.active;
    const bool held = r.talk_pressed_at && at >= *r.talk_pressed_at && at - *r.talk_pressed_at >= kHoldThreshold;
    if (held) {
        stop_dictation();
    } else {
        r.tap_deadline = at + kTapWindow;
    }
}

void DictationController::tick() {
    if (!state_.active) return;
    const MonotonicTime t = now();
    ActiveRecording& r = *state_.active;

    if (r.tap_deadline && t >= *r.tap_deadline) {
        // A lone tap: discarded, with the hint the first time only.
        cancel_dictation();
        if (!storage::get_current_settings().tapHintShown) {
            (void)storage::update_settings([](storage::Settings& s) { s.tapHintShown = true; });
            const auto u = ui();
            if (u->shell) {
                show_pill_window(*u);
                PillState hint = make_pill_state("hint");
                hint.message = tr("native.pill.tap_hint");
                (void)emit_pill_state(hint, *u);
                schedule_pill_reset(kTapHintReset, false, *u);
            }
        }
        return;
    }

    if (r.mode != DictationMode::Command && !r.recording_kind) {
        const auto since_start = whole_seconds(r.started_at, t);
        if (since_start && *since_start >= kRecordingSwitch) r.recording_kind = true;
    }
    const std::chrono::seconds limit = r.recording_kind ? kSilenceLimitRecording : kSilenceLimitDictation;

    if (const auto silence = whole_seconds(r.last_dediv_at, t); silence && *silence >= limit) {
        if (!r.silent) {
            r.silent = true;
            log(storage::SilenceEvent{"no_signal", std::chrono::duration<double>(t - r.last_dediv_at).count()});
        }
        if (const auto since_beep = whole_seconds(r.last_beep_at, t); since_beep && *since_beep >= limit) {
            ++r.silence_beep;
            r.last_beep_at = t;
        }
    }

    if (t >= r.last_status_at && t - r.last_status_at >= kStatusPeriod) emit_recording_status(false);
}

void DictationController::on_level(const DictationCommand& level) {
    if (!state_.active) return;
    ActiveRecording& r = *state_.active;
    if (level.rmsDbfs > kVoiceThresholdDbfs) {
        r.last_dediv_at = now();
        if (r.silent) {
            r.silent = false;
            log(storage::SilenceEvent{"recovered", 0});
        }
    }
    const auto u = ui();
    if (u->shell) (void)u->shell->emit_all(kPillLevelEvent, pill_level_json(level.rmsDbfs, level.peakDbfs, level.meter));
}

void DictationController::start_dictation(DictationMode mode, bool insert) {
    Status started = env_.begin ? env_.begin(state_, mode, insert) : begin_dictation(state_, mode, insert, env_.start);
    if (!started) {
        show_error(started.error());
        return;
    }
    const auto u = ui();
    if (u->shell) show_pill_window(*u);
    emit_recording_status(true);
}

void DictationController::show_error(const AppError& error) {
    const auto u = ui();
    if (!u->shell) return;
    show_pill_window(*u);
    PillState state = make_pill_state("error");
    state.message = error.message;
    state.code = std::string(error.code);
    if (error.code == error_code_text(ErrorCode::E_MODEL_01)) state.action = "load-models";
    (void)emit_pill_state(state, *u);
    schedule_pill_reset(state.action ? kLoadModelsErrorReset : kStartErrorReset, false, *u);
}

void DictationController::stop_dictation() {
    auto taken = env_.take ? env_.take(state_) : take_active_recording(state_, env_.start);
    if (!taken) return;
    const auto u = ui();
    if (u->shell) {
        PillState processing = make_pill_state("processing", status_mode_text(taken->recording));
        processing.elapsedSeconds = elapsed_seconds(taken->recording, now());
        (void)emit_pill_state(processing, *u);
    }
    const std::string id = taken->recording.id;
    platform::finish_jobs_running.fetch_add(1);
    auto job = std::make_shared<TakenRecording>(std::move(*taken));
    auto finish = env_.finish;
    const bool started = start_detached(env_, [job, finish] {
        if (finish) {
            finish(std::move(job->recording), std::move(job->reply));
            return;
        }
        forget_active_recording(job->recording.id);
        platform::finish_jobs_running.fetch_sub(1);
    });
    if (started) return;
    // No finish thread: the folder stays as an interrupted recording.
    forget_active_recording(id);
    platform::finish_jobs_running.fetch_sub(1);
    if (u->shell) {
        PillState state = make_pill_state("error", status_mode_text(job->recording));
        const AppError error = app_error(ErrorCode::E_APP_01);
        state.message = error.message;
        state.code = std::string(error.code);
        (void)emit_pill_state(state, *u);
    }
    schedule_pill_reset(kFinishErrorReset, false, *u);
}

void DictationController::cancel_dictation() {
    if (auto taken = env_.take ? env_.take(state_) : take_active_recording(state_, env_.start)) {
        if (const auto& folder = taken->reply.chunk_writer.folder) {
            std::error_code ec;
            std::filesystem::remove_all(*folder, ec);
        }
        (void)remove_recording_dir(taken->recording.id);
        forget_active_recording(taken->recording.id);
    }
    const auto u = ui();
    if (!u->shell) return;
    (void)emit_pill_state(make_pill_state("idle"), *u);
    schedule_pill_hide(*u);
}

void DictationController::emit_recording_status(bool force) {
    if (!state_.active) return;
    ActiveRecording& r = *state_.active;
    const MonotonicTime t = now();
    if (!force && (t < r.last_status_at || t - r.last_status_at < kStatusMinSpacing)) return;
    r.last_status_at = t;
    const auto u = ui();
    if (!u->shell) return;
    PillState status = make_pill_state("listening", status_mode_text(r));
    status.elapsedSeconds = elapsed_seconds(r, t);
    status.silent = r.silent;
    status.silenceBeep = r.silence_beep;
    (void)emit_pill_state(status, *u);
    if (u->set_tray_recording) {
        std::optional<std::string> title;
        if (r.recording_kind) title = tray_recording_title(status.elapsedSeconds);
        u->set_tray_recording(*u->shell, true, std::move(title));
    }
}

void DictationController::on_capture_hotkey(std::uint8_t slot) {
    if (state_.active || state_.capturing) return;
    state_.capturing = true;
    state_.release();
    Status started = env_.start_hotkey_capture ? env_.start_hotkey_capture(slot) : fail(ErrorCode::E_APP_01);
    if (started) return;
    state_.capturing = false;
    register_hotkeys();
}

}  // namespace dovar::dictation
