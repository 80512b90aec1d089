#pragma once
// Global keyboard shortcuts: the shortcut model (modifier bits and one key),
// its text form, the reserved combinations, the listener that reports presses
// and releases of registered combinations anywhere on the desktop, and the raw
// key watcher used to record a new shortcut. The X11 listener reads XInput2
// raw events on the root window without grabbing, so keys still reach the
// focused application.
//
// X11 has no Fn key event on PC keyboards, so Right Ctrl (Control_R) stands
// for Fn; the Ctrl group then only ever sees Left Ctrl.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/channel.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"

namespace dovar::platform {

// ---- The shortcut model ----------------------------------------------------------

// Nine modifier bits; a group is both sides of one modifier.
using Modifiers = std::uint16_t;
inline constexpr Modifiers kCmdLeft = 1u << 0;
inline constexpr Modifiers kShiftLeft = 1u << 1;
inline constexpr Modifiers kCtrlLeft = 1u << 2;
inline constexpr Modifiers kOptLeft = 1u << 3;
inline constexpr Modifiers kFn = 1u << 4;
inline constexpr Modifiers kCmdRight = 1u << 5;
inline constexpr Modifiers kShiftRight = 1u << 6;
inline constexpr Modifiers kCtrlRight = 1u << 7;
inline constexpr Modifiers kOptRight = 1u << 8;
inline constexpr Modifiers kCmd = kCmdLeft | kCmdRight;
inline constexpr Modifiers kShift = kShiftLeft | kShiftRight;
inline constexpr Modifiers kCtrl = kCtrlLeft | kCtrlRight;
inline constexpr Modifiers kOpt = kOptLeft | kOptRight;
inline constexpr Modifiers kAllModifiers = 0x1ff;

// Keys in the listener's order (the order of the name table).
enum class Key : std::uint8_t {
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
    PlayPause, Stop, PrevTrack, NextTrack,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
    Space, Return, Tab, Escape, Delete, ForwardDelete, Insert, Pause, Home, End, PageUp, PageDown,
    Left, Right, Up, Down,
    Minus, Equal, LeftBracket, RightBracket, Backslash, Semicolon, Quote, Comma, Period, Slash, Grave,
    Section, Yen, JisUnderscore, Eisu, Kana,
    Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
    KeypadDecimal, KeypadMultiply, KeypadPlus, KeypadClear, KeypadDivide, KeypadEnter, KeypadMinus,
    KeypadEquals, KeypadComma,
    CapsLock, ScrollLock, NumLock, PrintScreen, ContextMenu, Dictation,
    MouseLeft, MouseRight, MouseMiddle, MouseX1, MouseX2,
};
inline constexpr std::size_t kKeyCount = static_cast<std::size_t>(Key::MouseX2) + 1;

// The written name of a key ("A", "F15", "Space", "\\" …).
std::string_view key_name(Key key) noexcept;
// A key by its written name or an accepted alias ("Backspace", "Del",
// "Comma", "Equal", "Minus"); exact spelling.
std::optional<Key> key_from_name(std::string_view name) noexcept;

struct Shortcut {
    Modifiers modifiers = 0;
    std::optional<Key> key;
    bool operator==(const Shortcut&) const = default;
};

// Parses "Shift+Cmd+K", "Fn", "CtrlRight", "Escape", "Cmd+Backspace" …:
// modifier names (groups "Ctrl", "Opt", "Shift", "Cmd", sides "CtrlLeft" …
// "OptRight", "Fn"; also "Alt", "Option", "Control", "Super", "Command",
// "Meta") and at most one key, joined by "+", in any order. Names are
// compared ignoring ASCII case and surrounding blanks. Nothing for an empty
// text, an unknown name, two keys or a text without any name.
std::optional<Shortcut> parse_shortcut(std::string_view text);

// The text form: modifiers in the order Ctrl, Opt, Shift, Cmd, Fn (group name
// when both sides are set, else the side name), then the key; the key alone
// without modifiers; "(none)" for neither.
std::string format_shortcut(const Shortcut& shortcut);

// A lone right-side modifier without key stays one-sided; otherwise every
// group with a bit set becomes the whole group, Fn stays, the key stays.
Shortcut normalize_modifiers(Shortcut shortcut) noexcept;

// Whether `a` contains `b` (see the hold-back of overlapping shortcuts).
bool shortcuts_overlap(const Shortcut& a, const Shortcut& b) noexcept;

// Modifier groups with a bit set, plus one for Fn, plus one for a key.
int shortcut_part_count(const Shortcut& shortcut) noexcept;
// Some group has both of its sides set.
bool holds_both_sides(Modifiers modifiers) noexcept;

// The registration id of a shortcut: its normalised (modifiers, key) packed,
// so equal combinations give equal ids. Never 0.
std::uint32_t shortcut_id(const Shortcut& shortcut) noexcept;

// The 57 reserved texts in their order.
std::span<const std::string_view> reserved_shortcut_texts() noexcept;
// The reserved texts parsed and normalised, each "Cmd+…" one followed by its
// twin with Ctrl for Cmd (copy, paste, undo and save are Ctrl shortcuts here,
// and the program's own synthetic Ctrl+V and Ctrl+C must never fire one).
const std::vector<Shortcut>& reserved_shortcuts();
// The normalised shortcut equals a reserved one.
bool is_reserved_shortcut(const Shortcut& shortcut);

// ---- Listener events -------------------------------------------------------------

// Cancelled: a reported press turned out to be the start of a chord with
// another key; no release follows.
enum class ShortcutState : std::uint8_t { Pressed, Released, Cancelled };

struct ShortcutEvent {
    std::uint32_t id = 0;  // shortcut_id of the registration
    ShortcutState state = ShortcutState::Pressed;
    // The monotonic instant of the key change behind the event (a press held
    // back by the chord window keeps its key-down instant). The controller
    // uses it as "now" so that held-back presses do not shorten holds.
    MonotonicTime at{};
    bool operator==(const ShortcutEvent&) const = default;
};

// Where a listener delivers its events; called on the listener's thread.
using ShortcutEventSink = std::function<void(const ShortcutEvent&)>;
// A sink that sends into a channel.
ShortcutEventSink channel_sink(Sender<ShortcutEvent> sender);

// A registered shortcut set that reports presses and releases. Destroying
// it unregisters everything and stops its thread; no event is delivered after
// the destructor returns.
class ShortcutListener {
public:
    virtual ~ShortcutListener() = default;
    // Parses and registers the text; the id of the combination ("E-HOTKEY-01"
    // when it does not parse). Registering an equal combination again gives
    // the same id and counts once more.
    virtual Result<std::uint32_t> register_shortcut(std::string_view text) = 0;
    // Takes back one registration of the id; unknown ids are ignored.
    virtual void unregister_shortcut(std::uint32_t id) = 0;
};

// Creates a listener that delivers to a sink; the dictation side asks for a
// new listener at every registration round.
using ShortcutListenerFactory = std::function<Result<std::unique_ptr<ShortcutListener>>(ShortcutEventSink)>;

// ---- Matching held keys against registrations (platform independent) --------------

inline constexpr std::chrono::milliseconds kChordWindow{200};

// Turns physical key changes into shortcut events:
// - a registration is pressed by the key-down that makes the held set equal
//   to it (a group in it matches either side or both, a lone side bit only
//   that side), never by a key going up, and released when one of its keys
//   goes up;
// - while a reported registration is held, further key-downs report nothing,
//   except Escape, which matches whatever modifiers are held, and except a
//   keyboard key going down while a registration of modifiers alone, pressed
//   while not recording, is held without Ctrl: that is a chord (Right Ctrl
//   for Fn with C), the registration is reported cancelled and the key is
//   evaluated as if nothing were reported. The program's own paste and copy
//   keystrokes hold Ctrl and cancel nothing;
// - while `recording_active` is false, the press of a registration that
//   another one contains is held back: a further key-down evaluates the larger
//   combination instead, a key-up reports press and release together, and
//   after the chord window the press goes out (`poll`). While recording,
//   presses go out at once.
// A key-down of a key already held (auto-repeat) is ignored. Not thread-safe.
class ShortcutMatcher {
public:
    explicit ShortcutMatcher(ShortcutEventSink sink, const std::atomic<bool>* recording_active = nullptr,
                             std::chrono::milliseconds chord_window = kChordWindow);

    // Adds one registration of the (normalised) shortcut; returns its id.
    std::uint32_t add(const Shortcut& shortcut);
    // Takes back one registration; false when the id was not registered.
    bool remove(std::uint32_t id);
    bool empty() const noexcept { return registrations_.empty(); }

    // A modifier bit (Fn for Right Ctrl) or a key went down or up at `at`.
    void modifier_down(Modifiers bit, MonotonicTime at);
    void modifier_up(Modifiers bit, MonotonicTime at);
    void key_down(Key key, MonotonicTime at);
    void key_up(Key key, MonotonicTime at);
    // Reports a held-back press whose chord window has run out by `now`.
    void poll(MonotonicTime now);
    // When `poll` has something to do next; nothing while no press is held back.
    std::optional<MonotonicTime> next_deadline() const;

private:
    struct Registration {
        Shortcut shortcut;
        std::uint32_t id = 0;
        std::uint32_t count = 0;
    };
    struct Held {
        std::uint32_t id = 0;
        Modifiers modifiers = 0;  // the held bits that belong to it
        std::optional<Key> key;
        MonotonicTime pressed_at{};
        bool from_idle = false;  // pressed while not recording: it starts something
    };

    void went_down(MonotonicTime at);
    void went_up(Modifiers bit, std::optional<Key> key, MonotonicTime at);
    void cancel_modifier_only(MonotonicTime at);
    const Registration* match_held() const;
    bool contained_in_other(const Registration& r) const;
    bool is_recording() const noexcept;

    ShortcutEventSink sink_;
    const std::atomic<bool>* recording_active_;
    std::chrono::milliseconds chord_window_;
    std::vector<Registration> registrations_;
    Modifiers held_modifiers_ = 0;
    std::vector<Key> held_keys_;    // in the order they went down
    std::vector<Held> reported_;    // pressed and reported, not yet released
    std::optional<Held> pending_;   // held back by the chord window
};

// ---- Raw key watcher (shortcut capture) --------------------------------------------

// One change of the held keys: the modifier bits held after it (Fn for Right
// Ctrl, sides as pressed), the key held after it (the latest one still down),
// and whether something went down.
struct RawKeyEvent {
    Modifiers modifiers = 0;
    std::optional<Key> key;
    bool pressed = false;
    bool operator==(const RawKeyEvent&) const = default;
};

// Watches every key and mouse button without grabbing; keys are never logged.
class KeyWatcher {
public:
    virtual ~KeyWatcher() = default;
    // Waits up to `timeout` for the next change; nothing when none came.
    virtual std::optional<RawKeyEvent> wait(std::chrono::milliseconds timeout) = 0;
    // Stops watching; later waits return nothing at once.
    virtual void stop() = 0;
};

using KeyWatcherFactory = std::function<Result<std::unique_ptr<KeyWatcher>>()>;

// ---- X11 -----------------------------------------------------------------------------

// A listener on its own X connection and thread "dovar-keys", reading XInput2
// raw key and button events on the root window of $DISPLAY. "E-HOTKEY-01"
// when the display cannot be opened or has no XInput 2.
// `recording_active` (default: the process-wide flag) drives the chord window.
Result<std::unique_ptr<ShortcutListener>> open_x11_shortcut_listener(
    ShortcutEventSink sink, const std::atomic<bool>* recording_active = nullptr);

// A watcher on its own X connection, read in the caller's thread during
// `wait`; "E-HOTKEY-01" when the display or XInput 2 is missing.
Result<std::unique_ptr<KeyWatcher>> open_x11_key_watcher();

// ---- Fakes for tests -------------------------------------------------------------------

// Records registrations; tests push events into the latest listener's sink
// with `emit`. Use from one thread at a time.
class FakeShortcutListener final : public ShortcutListener {
public:
    struct Shared {
        std::vector<std::string> registered;  // every text registered, in order
        std::vector<std::uint32_t> live_ids;  // ids registered now, one per registration
        ShortcutEventSink sink;               // the latest listener's sink
        std::uint32_t listeners_alive = 0;
        std::uint32_t listeners_made = 0;
        std::vector<std::string> refuse;  // texts whose registration fails

        // Delivers an event to the latest sink; false without one.
        bool emit(std::uint32_t id, ShortcutState state, MonotonicTime at = {}) const;
    };

    FakeShortcutListener(std::shared_ptr<Shared> shared, ShortcutEventSink sink);
    ~FakeShortcutListener() override;

    Result<std::uint32_t> register_shortcut(std::string_view text) override;
    void unregister_shortcut(std::uint32_t id) override;

    // A factory handing out fake listeners that share `shared`; with `fail`
    // set, creation fails with "E-HOTKEY-01".
    static ShortcutListenerFactory factory(std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> fail = {});

private:
    std::shared_ptr<Shared> shared_;
};

// Replays scripted events; every wait without a scripted event advances the
// fake clock (when given) by the timeout.
class FakeKeyWatcher final : public KeyWatcher {
public:
    struct Script {
        std::vector<RawKeyEvent> events;
        std::size_t next = 0;
        FakeClock* clock = nullptr;
        bool stopped = false;
        std::uint32_t waits = 0;
    };

    explicit FakeKeyWatcher(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    std::optional<RawKeyEvent> wait(std::chrono::milliseconds timeout) override;
    void stop() override { script_->stopped = true; }

    static KeyWatcherFactory factory(std::shared_ptr<Script> script);

private:
    std::shared_ptr<Script> script_;
};

}  // namespace dovar::platform
