#pragma once
// The three dictation shortcuts (talk, hands-free, command) and the cancel
// shortcut: registering them with the global shortcut listener from the
// settings, and recording a new shortcut for a slot (the capture), which is
// validated, saved and reported with "hotkey-captured".
//
// The controller owns a `HotkeyRegistrations` and calls `register_hotkeys`
// at start, on a reload and after every capture; it starts the capture with
// `start_hotkey_capture`, whose end it learns from the `on_finished` callback
// (post `CaptureFinished` there).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/platform/shortcuts.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::dictation {

enum class HotkeySlot : std::uint8_t { Talk = 0, HandsFree = 1, Command = 2 };

// "talk", "hands-free", "command".
std::string_view hotkey_slot_text(HotkeySlot slot) noexcept;
// The slot of an action text, compared exactly; nothing for any other text
// ("Talk", "hands_free").
std::optional<HotkeySlot> hotkey_slot_from_text(std::string_view text) noexcept;
// The slot's setting text: `hotkey`, `handsFreeHotkey` (may be absent) or `commandHotkey`.
std::optional<std::string> hotkey_setting(const storage::Settings& settings, HotkeySlot slot);

inline constexpr std::string_view kCancelShortcutText = "Escape";

// One shortcut as the listener holds it: `id` counts only while `registered`.
struct ShortcutSlot {
    bool registered = false;
    std::uint32_t id = 0;
};

// The listener and the four registrations, owned by the controller thread
// (its `ControllerState` is one).
struct HotkeyRegistrations {
    std::unique_ptr<platform::ShortcutListener> listener;  // absent when it could not be made
    ShortcutSlot talk;       // setting hotkey
    ShortcutSlot handsFree;  // setting handsFreeHotkey
    ShortcutSlot command;    // setting commandHotkey
    ShortcutSlot cancel;     // "Escape" while a recording runs

    // Drops the listener (which unregisters everything) and clears the slots.
    void release();
};

// Makes a listener; the controller binds its event sink into it. The default
// opens the X11 listener on the process-wide `recording_active`.
using ListenerMaker = std::function<Result<std::unique_ptr<platform::ShortcutListener>>()>;
ListenerMaker x11_listener_maker(platform::ShortcutEventSink sink);

// Releases the old listener and slots, makes a new listener and registers
// the settings' shortcuts (hands-free only when set). A slot is registered
// only when its text parses and registers. `last_hotkey_error` becomes
// "E-HOTKEY-01" when the listener cannot be made or the talk slot is not
// registered, else absent; {"permission", "hotkeys", granted} is logged.
// Commands keep working either way.
void register_hotkeys(HotkeyRegistrations& regs, const ListenerMaker& make_listener);
void register_hotkeys(HotkeyRegistrations& regs, const ListenerMaker& make_listener,
                      const storage::Settings& settings);

// The same round on a listener made by the caller (null: it could not be
// made), for a caller that keeps the listener itself.
struct RegisteredSlots {
    ShortcutSlot talk;
    ShortcutSlot handsFree;
    ShortcutSlot command;
};
RegisteredSlots register_shortcut_slots(platform::ShortcutListener* listener, const storage::Settings& settings);

// "E-HOTKEY-01" after a registration round that failed for the talk slot.
std::optional<std::string> last_hotkey_error();

// Registers "Escape" in the cancel slot while a recording runs; nothing
// without a listener or when the slot is registered already. A failed
// registration leaves the slot unregistered and is not reported further.
// True when the slot is registered afterwards.
bool register_escape_key(HotkeyRegistrations& regs);
// Unregisters the cancel slot when it is registered.
void release_escape_key(HotkeyRegistrations& regs);

// ---- Capture ----------------------------------------------------------------------

// Cleared by the controller when a capture starts, set by `hotkey_capture_cancel`.
extern std::atomic<bool> capture_cancel_requested;

// The kernel keeps the first 15 bytes of a thread name.
inline constexpr std::string_view kCaptureThreadName = "dovar-hotkey-capture";
inline constexpr std::chrono::seconds kCaptureTimeout{15};
inline constexpr std::chrono::milliseconds kCapturePoll{50};

enum class CaptureRejection : std::uint8_t { Failed, Cancelled, BothSides, NotAllowed, InUse, TooMany };
// "failed", "cancelled", "both_sides", "not_allowed", "in_use", "too_many".
std::string_view capture_rejection_text(CaptureRejection rejection) noexcept;

// The payload of "hotkey-captured".
struct HotkeyCaptured {
    HotkeySlot slot = HotkeySlot::Talk;
    std::optional<std::string> hotkey;           // the saved text
    std::optional<CaptureRejection> rejected;    // absent when saved
    std::optional<HotkeySlot> used_by;           // with InUse
    bool overlap = false;                        // after a save: talk contains hands-free
    bool operator==(const HotkeyCaptured&) const = default;
};
// {"action","hotkey","rejected","usedBy","overlap"} in this order.
std::string hotkey_captured_json(const HotkeyCaptured& event);

// Waits (15 s, in 50 ms polls) for the largest combination held before the
// first release and returns it normalised; Cancelled on the deadline, the
// cancel flag or Escape pressed alone; BothSides when the candidate holds
// both sides of a group. Stops the watcher before it returns.
std::expected<platform::Shortcut, CaptureRejection> record_shortcut(platform::KeyWatcher& watcher, const Clock& clock,
                                                                   const std::atomic<bool>& cancel);

// The validation rules in order: no modifiers (F13–F20 alone, CapsLock alone
// except for the command slot), reserved, in use by another slot of
// `settings` (then `used_by` is set), too many parts. Nothing when accepted.
struct CaptureVerdict {
    CaptureRejection rejected = CaptureRejection::NotAllowed;
    std::optional<HotkeySlot> used_by;
};
std::optional<CaptureVerdict> validate_captured_shortcut(HotkeySlot slot, const platform::Shortcut& candidate,
                                                         const storage::Settings& settings);

struct CaptureContext {
    platform::KeyWatcherFactory make_watcher;  // default: the X11 watcher
    const Clock* clock = nullptr;              // default: the system clock
    const std::atomic<bool>* cancel = nullptr; // default: capture_cancel_requested
    // Emits the event; default: to every web view (a no-op before the shell is up).
    std::function<void(std::string_view event, std::string_view payload)> emit;
    // Runs last, whatever the outcome (the controller's `CaptureFinished`).
    std::function<void()> on_finished;
};

// Records, validates, saves (through the settings service) and reports a
// shortcut for the slot: writes "settings.hotkey_saved" or
// "settings.hotkey_rejected", emits "hotkey-captured", then calls
// `on_finished`. Runs on the calling thread; returns what it reported.
HotkeyCaptured capture_hotkey(HotkeySlot slot, const CaptureContext& context);

// Clears `capture_cancel_requested` and runs `capture_hotkey` on a detached
// thread "dovar-hotkey-capture". An error when the thread cannot be started
// (then `on_finished` is not called; the controller registers again itself).
Status start_hotkey_capture(HotkeySlot slot, CaptureContext context);

// Sets `capture_cancel_requested` (command `hotkey_capture_cancel`).
void request_hotkey_capture_cancel() noexcept;

}  // namespace dovar::dictation
