#pragma once
// The dictation controller: one thread, "dovar-dictation", that alone starts,
// stops and cancels recordings and owns the shortcut registrations. Other
// threads reach it only through `post_dictation_message`; the shortcut
// listener delivers into the same inbox, so one wait (at most 20 ms) covers
// commands and shortcut events and a key release is handled at once. A tick
// after every wake-up drives the tap window, silence, the switch of long
// dictations to recordings and the status the pill shows.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/dictation/hotkeys.hpp"
#include "dovar/dictation/pill_state.hpp"
#include "dovar/dictation/start.hpp"
#include "dovar/platform/shortcuts.hpp"
#include "dovar/storage/diagnostics.hpp"

namespace dovar::dictation {

inline constexpr std::string_view kControllerThreadName = "dovar-dictation";
inline constexpr std::chrono::milliseconds kControllerTick{20};
inline constexpr std::chrono::milliseconds kHoldThreshold{300};
inline constexpr std::chrono::milliseconds kTapWindow{500};
inline constexpr std::chrono::milliseconds kHandsFreeCancelWindow{500};
inline constexpr std::chrono::seconds kRecordingSwitch{30};
inline constexpr std::chrono::seconds kSilenceLimitDictation{3};
inline constexpr std::chrono::seconds kSilenceLimitRecording{10};
inline constexpr std::chrono::milliseconds kStatusPeriod{250};
inline constexpr std::chrono::milliseconds kStatusMinSpacing{200};
inline constexpr float kVoiceThresholdDbfs = -70.0f;

// Pill reset delays of the controller's own states.
inline constexpr std::chrono::milliseconds kTapHintReset{3200};
inline constexpr std::chrono::milliseconds kStartErrorReset{2200};
inline constexpr std::chrono::milliseconds kLoadModelsErrorReset{6000};
inline constexpr std::chrono::milliseconds kFinishErrorReset{2600};

// ---- Messages ---------------------------------------------------------------------

// One message of the controller channel: a tag and its small payload.
struct DictationCommand {
    enum class Kind : std::uint8_t {
        Toggle = 0,
        StartRecording = 1,
        StartHandsFree = 2,
        Stop = 3,
        Cancel = 4,
        Level = 5,
        ReloadHotkeys = 6,
        CaptureHotkey = 7,
        CaptureFinished = 8,
    };
    Kind kind = Kind::Toggle;
    // Level
    float rmsDbfs = 0;
    float peakDbfs = 0;
    float meter = 0;
    // CaptureHotkey: 0 talk, 1 hands-free, 2 command
    std::uint8_t slot = 0;

    static DictationCommand toggle() { return {Kind::Toggle}; }
    static DictationCommand start_recording() { return {Kind::StartRecording}; }
    static DictationCommand start_hands_free() { return {Kind::StartHandsFree}; }
    static DictationCommand stop() { return {Kind::Stop}; }
    static DictationCommand cancel() { return {Kind::Cancel}; }
    static DictationCommand level(float rms_dbfs, float peak_dbfs, float meter) {
        return {Kind::Level, rms_dbfs, peak_dbfs, meter};
    }
    static DictationCommand reload_hotkeys() { return {Kind::ReloadHotkeys}; }
    static DictationCommand capture_hotkey(std::uint8_t slot) { return {Kind::CaptureHotkey, 0, 0, 0, slot}; }
    static DictationCommand capture_finished() { return {Kind::CaptureFinished}; }
    bool operator==(const DictationCommand&) const = default;
};

// ---- The inbox ------------------------------------------------------------------------

namespace detail {
struct InboxState;
}

// The controller's receiving end: commands from any number of senders and
// shortcut events from the listener. Closed once every command sender is
// gone and no command is queued (shortcut sinks do not keep it open).
class DictationReceiver {
public:
    struct Timeout {};
    struct Closed {};
    using Received = std::variant<DictationCommand, Timeout, Closed>;

    DictationReceiver() = default;
    DictationReceiver(DictationReceiver&&) noexcept = default;
    DictationReceiver& operator=(DictationReceiver&& other) noexcept;
    ~DictationReceiver();

    // The next command, or Timeout at the deadline or as soon as a shortcut
    // event is queued, or Closed.
    Received recv_until(MonotonicTime deadline);
    // The next queued shortcut event without waiting.
    std::optional<platform::ShortcutEvent> try_shortcut();
    // Where a listener delivers; holding it does not keep the inbox open.
    platform::ShortcutEventSink shortcut_sink() const;

private:
    friend std::pair<class DictationSender, DictationReceiver> make_dictation_channel();
    explicit DictationReceiver(std::shared_ptr<detail::InboxState> state) : state_(std::move(state)) {}
    void close() noexcept;
    std::shared_ptr<detail::InboxState> state_;
};

class DictationSender {
public:
    DictationSender() = default;
    DictationSender(const DictationSender& other);
    DictationSender(DictationSender&& other) noexcept = default;
    DictationSender& operator=(DictationSender other) noexcept;
    ~DictationSender();

    // Queues the command; false (dropped) when the receiver is gone.
    bool send(const DictationCommand& command) const;
    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    friend std::pair<DictationSender, DictationReceiver> make_dictation_channel();
    explicit DictationSender(std::shared_ptr<detail::InboxState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::InboxState> state_;
};

std::pair<DictationSender, DictationReceiver> make_dictation_channel();

// ---- Controller state ----------------------------------------------------------------------

// Owned by the controller thread alone. The listener (absent when it could
// not be created and while a capture runs) and the four slots are the
// registrations the hotkey round fills in place.
struct ControllerState : HotkeyRegistrations {
    // Where a new listener must deliver: the controller's inbox.
    platform::ShortcutEventSink shortcut_sink;
    bool capturing = false;
    std::optional<ActiveRecording> active;
};

// What the controller calls; empty ones are the program's own (or nothing,
// where there is none below the composition root).
struct ControllerEnv {
    const Clock* clock = &system_clock();
    StartServices start;
    // The start and the end of a recording (begin_dictation /
    // take_active_recording with `start` when empty).
    std::function<Status(ControllerState&, DictationMode, bool insert)> begin;
    std::function<std::optional<TakenRecording>(ControllerState&)> take;
    // The finish job's body on its own thread. It must forget the id and
    // lower `finish_jobs_running` when it ends. Empty: the recording is
    // dropped, its id forgotten and the counter lowered.
    std::function<void(ActiveRecording, LiveReply)> finish;
    // Runs a body on a detached unnamed thread; false when no thread could be
    // made. A plain detached thread when empty.
    std::function<bool(std::function<void()>)> start_thread;
    // Registers the three shortcuts from the settings with a new listener
    // delivering to state.shortcut_sink (nothing when empty).
    std::function<void(ControllerState&)> register_hotkeys;
    // Releases nothing itself: clears the capture's cancel flag and starts
    // "dovar-hotkey-capture" for the slot, which posts CaptureFinished at its
    // end. An error when the thread could not start (nothing when empty).
    std::function<Status(std::uint8_t slot)> start_hotkey_capture;
    std::function<void(const storage::DiagnosticEvent&)> log;  // log_diagnostic_event
    // The UI (dictation_ui() when null).
    std::shared_ptr<const DictationUi> ui;
};

// The state machine; the thread body runs one and tests drive one directly.
class DictationController {
public:
    explicit DictationController(ControllerEnv env = {});
    ~DictationController();
    DictationController(const DictationController&) = delete;
    DictationController& operator=(const DictationController&) = delete;

    ControllerState& state() noexcept { return state_; }
    const ControllerEnv& env() const noexcept { return env_; }

    void handle_command(const DictationCommand& command);
    // `event.at` is used as now unless it is the zero instant.
    void handle_shortcut(const platform::ShortcutEvent& event);
    void tick();

    void start_dictation(DictationMode mode, bool insert);
    void stop_dictation();
    void cancel_dictation();
    void emit_recording_status(bool force);

    // The loop: wait, command, shortcut events, tick; returns when the inbox
    // is closed, after releasing the listener and dropping a running
    // recording unfinished.
    void run(DictationReceiver& receiver);

private:
    MonotonicTime now() const;
    std::shared_ptr<const DictationUi> ui() const;
    void on_level(const DictationCommand& level);
    void on_capture_hotkey(std::uint8_t slot);
    void register_hotkeys();
    void log(const storage::DiagnosticEvent& event) const;
    void show_error(const AppError& error);

    ControllerEnv env_;
    ControllerState state_;
};

// ---- Process-wide ---------------------------------------------------------------------

// Sends to the installed sender from any thread; never blocks, never fails
// (dropped without a controller).
void post_dictation_message(const DictationCommand& command);

// Creates the channel, installs its sender unless one is installed (then it
// returns false and does nothing), and starts "dovar-dictation" detached
// with the environment. False also when the thread could not start.
bool start_dictation_controller(ControllerEnv env = {});

// The controller's body for a receiver.
void run_dictation_controller(DictationReceiver receiver, ControllerEnv env = {});

namespace testing {
// Forgets the installed sender (the controller ends once its inbox closes).
void reset_dictation_sender();
}  // namespace testing

}  // namespace dovar::dictation
