// The X11 side of the shortcuts: XInput2 raw key and button events on the
// root window, read on a private connection. Raw events reach us whatever
// window has the focus and without a grab, so the keys still go to the
// application. Key codes are mapped through the current keyboard mapping,
// re-read on every MappingNotify.

// Our headers first: Xlib defines macros such as Status and None.
#include "dovar/platform/shell_state.hpp"
#include "dovar/platform/shortcuts.hpp"
#include "x11_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <variant>

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace dovar::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A key code's meaning for us: a modifier bit, a key, or nothing we track.
using KeyMeaning = std::variant<std::monostate, Modifiers, Key>;

KeyMeaning meaning_of_keysym(KeySym sym) {
    if (sym >= XK_a && sym <= XK_z) return static_cast<Key>(static_cast<int>(Key::A) + (sym - XK_a));
    if (sym >= XK_A && sym <= XK_Z) return static_cast<Key>(static_cast<int>(Key::A) + (sym - XK_A));
    if (sym >= XK_0 && sym <= XK_9) return static_cast<Key>(static_cast<int>(Key::Digit0) + (sym - XK_0));
    if (sym >= XK_F1 && sym <= XK_F24) return static_cast<Key>(static_cast<int>(Key::F1) + (sym - XK_F1));
    if (sym >= XK_KP_0 && sym <= XK_KP_9) return static_cast<Key>(static_cast<int>(Key::Keypad0) + (sym - XK_KP_0));
    switch (sym) {
    // Right Ctrl stands for Fn: PC keyboards send no Fn event.
    case XK_Control_R: return kFn;
    case XK_Control_L: return kCtrlLeft;
    case XK_Shift_L: return kShiftLeft;
    case XK_Shift_R: return kShiftRight;
    case XK_Alt_L: return kOptLeft;
    case XK_Alt_R:
    case XK_ISO_Level3_Shift: return kOptRight;
    case XK_Super_L: return kCmdLeft;
    case XK_Super_R: return kCmdRight;
    case XF86XK_AudioPlay:
    case XF86XK_AudioPause: return Key::PlayPause;
    case XF86XK_AudioStop: return Key::Stop;
    case XF86XK_AudioPrev: return Key::PrevTrack;
    case XF86XK_AudioNext: return Key::NextTrack;
    case 0x1008124A: return Key::Dictation;  // XF86XK_Dictate, whose helper macro the header undefines
    case XK_space: return Key::Space;
    case XK_Return: return Key::Return;
    case XK_Tab:
    case XK_ISO_Left_Tab: return Key::Tab;
    case XK_Escape: return Key::Escape;
    case XK_BackSpace: return Key::Delete;
    case XK_Delete: return Key::ForwardDelete;
    case XK_Insert: return Key::Insert;
    case XK_Pause: return Key::Pause;
    case XK_Home: return Key::Home;
    case XK_End: return Key::End;
    case XK_Prior: return Key::PageUp;
    case XK_Next: return Key::PageDown;
    case XK_Left: return Key::Left;
    case XK_Right: return Key::Right;
    case XK_Up: return Key::Up;
    case XK_Down: return Key::Down;
    case XK_minus: return Key::Minus;
    case XK_equal: return Key::Equal;
    case XK_bracketleft: return Key::LeftBracket;
    case XK_bracketright: return Key::RightBracket;
    case XK_backslash: return Key::Backslash;
    case XK_semicolon: return Key::Semicolon;
    case XK_apostrophe: return Key::Quote;
    case XK_comma: return Key::Comma;
    case XK_period: return Key::Period;
    case XK_slash: return Key::Slash;
    case XK_grave: return Key::Grave;
    case XK_section: return Key::Section;
    case XK_yen: return Key::Yen;
    case XK_Eisu_toggle:
    case XK_Eisu_Shift: return Key::Eisu;
    case XK_Kana_Lock:
    case XK_Hiragana_Katakana: return Key::Kana;
    // Keypad keys read their first level, which is the navigation meaning.
    case XK_KP_Insert: return Key::Keypad0;
    case XK_KP_End: return Key::Keypad1;
    case XK_KP_Down: return Key::Keypad2;
    case XK_KP_Next: return Key::Keypad3;
    case XK_KP_Left: return Key::Keypad4;
    case XK_KP_Begin: return Key::Keypad5;
    case XK_KP_Right: return Key::Keypad6;
    case XK_KP_Home: return Key::Keypad7;
    case XK_KP_Up: return Key::Keypad8;
    case XK_KP_Prior: return Key::Keypad9;
    case XK_KP_Delete:
    case XK_KP_Decimal: return Key::KeypadDecimal;
    case XK_KP_Multiply: return Key::KeypadMultiply;
    case XK_KP_Add: return Key::KeypadPlus;
    case XK_Clear: return Key::KeypadClear;
    case XK_KP_Divide: return Key::KeypadDivide;
    case XK_KP_Enter: return Key::KeypadEnter;
    case XK_KP_Subtract: return Key::KeypadMinus;
    case XK_KP_Equal: return Key::KeypadEquals;
    case XK_KP_Separator: return Key::KeypadComma;
    case XK_Caps_Lock: return Key::CapsLock;
    case XK_Scroll_Lock: return Key::ScrollLock;
    case XK_Num_Lock: return Key::NumLock;
    case XK_Print: return Key::PrintScreen;
    case XK_Menu: return Key::ContextMenu;
    default: return std::monostate{};
    }
}

std::optional<Key> key_of_button(int button) {
    switch (button) {
    case 1: return Key::MouseLeft;
    case 2: return Key::MouseMiddle;
    case 3: return Key::MouseRight;
    case 8: return Key::MouseX1;
    case 9: return Key::MouseX2;
    default: return std::nullopt;  // 4 to 7 are the scroll wheels
    }
}

struct KeyChange {
    KeyMeaning what;
    bool down = false;
    MonotonicTime at{};
};

// A busy server drops new connections for a moment (EAGAIN, a reset, or a
// failed handshake); that is worth a few short retries, a display that is
// not there (no socket, refused) is not.
Display* open_display() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return nullptr;
    for (int attempt = 0;; ++attempt) {
        errno = 0;
        if (Display* display = x11::open_display()) return display;
        if (errno == ENOENT || errno == ECONNREFUSED || attempt == 4) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// One private connection selecting raw key and button events on the root.
class RawInputConnection {
public:
    static Result<std::unique_ptr<RawInputConnection>> open() {
        Display* display = open_display();
        if (display == nullptr) return fail(ErrorCode::E_HOTKEY_01);
        auto conn = std::unique_ptr<RawInputConnection>(new RawInputConnection(display));
        int event = 0, error = 0;
        if (!XQueryExtension(display, "XInputExtension", &conn->xi_opcode_, &event, &error)) {
            return fail(ErrorCode::E_HOTKEY_01);
        }
        int major = 2, minor = 2;
        if (XIQueryVersion(display, &major, &minor) != Success || major < 2) return fail(ErrorCode::E_HOTKEY_01);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XISetMask(bits, XI_RawButtonPress);
        XISetMask(bits, XI_RawButtonRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
        conn->load_keymap();
        XSync(display, False);
        return conn;
    }

    ~RawInputConnection() { x11::close_display(display_); }
    RawInputConnection(const RawInputConnection&) = delete;
    RawInputConnection& operator=(const RawInputConnection&) = delete;

    int fd() const { return ConnectionNumber(display_); }

    // Handles every event already received or readable now; `on_change` gets
    // each tracked key change in order.
    template <class F>
    void drain(F&& on_change) {
        // Pull in what the socket holds without blocking.
        (void)XEventsQueued(display_, QueuedAfterReading);
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            const MonotonicTime at = Clock::now();
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
                load_keymap();
                continue;
            }
            if (event.type != GenericEvent || event.xcookie.extension != xi_opcode_) continue;
            if (!XGetEventData(display_, &event.xcookie)) continue;
            const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
            const int type = event.xcookie.evtype;
            KeyChange change;
            change.at = at;
            if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
                if (!(raw->flags & XIKeyRepeat)) {
                    change.what = meaning_of_keycode(raw->detail);
                    change.down = type == XI_RawKeyPress;
                }
            } else if (type == XI_RawButtonPress || type == XI_RawButtonRelease) {
                if (const auto key = key_of_button(raw->detail)) {
                    change.what = *key;
                    change.down = type == XI_RawButtonPress;
                }
            }
            XFreeEventData(display_, &event.xcookie);
            if (!std::holds_alternative<std::monostate>(change.what)) on_change(change);
        }
    }

private:
    explicit RawInputConnection(Display* display) : display_(display) {}

    void load_keymap() {
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(display_, &min_code, &max_code);
        min_code_ = min_code;
        keymap_.assign(static_cast<std::size_t>(max_code - min_code + 1), std::monostate{});
        int per_code = 0;
        KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
        if (syms == nullptr) return;
        for (int code = min_code; code <= max_code; ++code) {
            const KeySym first = syms[static_cast<std::size_t>(code - min_code) * static_cast<std::size_t>(per_code)];
            keymap_[static_cast<std::size_t>(code - min_code)] = meaning_of_keysym(first);
        }
        XFree(syms);
    }

    KeyMeaning meaning_of_keycode(int code) const {
        const int index = code - min_code_;
        if (index < 0 || static_cast<std::size_t>(index) >= keymap_.size()) return std::monostate{};
        return keymap_[static_cast<std::size_t>(index)];
    }

    Display* display_;
    int xi_opcode_ = 0;
    int min_code_ = 0;
    std::vector<KeyMeaning> keymap_;
};

// Waits until the connection is readable, the stop pipe is written or the
// timeout (negative: none) passes.
void wait_readable(int x_fd, int stop_fd, int timeout_ms) {
    pollfd fds[2] = {{x_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int n = stop_fd >= 0 ? 2 : 1;
    while (::poll(fds, static_cast<nfds_t>(n), timeout_ms) < 0 && errno == EINTR) {
    }
}

class X11ShortcutListener final : public ShortcutListener {
public:
    X11ShortcutListener(std::unique_ptr<RawInputConnection> conn, int stop_read, int stop_write, ShortcutEventSink sink,
                        const std::atomic<bool>* recording_active)
        : conn_(std::move(conn)),
          stop_read_(stop_read),
          stop_write_(stop_write),
          matcher_(std::move(sink), recording_active) {
        thread_ = std::thread([this] { run(); });
    }

    ~X11ShortcutListener() override {
        stopping_.store(true);
        const char byte = 1;
        (void)!::write(stop_write_, &byte, 1);
        thread_.join();
        ::close(stop_read_);
        ::close(stop_write_);
    }

    Result<std::uint32_t> register_shortcut(std::string_view text) override {
        const auto parsed = parse_shortcut(text);
        if (!parsed) return fail(ErrorCode::E_HOTKEY_01);
        std::lock_guard lock(mutex_);
        return matcher_.add(*parsed);
    }

    void unregister_shortcut(std::uint32_t id) override {
        std::lock_guard lock(mutex_);
        (void)matcher_.remove(id);
    }

private:
    void run() {
        (void)pthread_setname_np(pthread_self(), "dovar-keys");
        while (!stopping_.load()) {
            int timeout_ms = -1;
            {
                std::lock_guard lock(mutex_);
                if (const auto deadline = matcher_.next_deadline()) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                    timeout_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
                }
            }
            wait_readable(conn_->fd(), stop_read_, timeout_ms);
            if (stopping_.load()) break;
            std::lock_guard lock(mutex_);
            conn_->drain([&](const KeyChange& c) {
                if (const auto* bit = std::get_if<Modifiers>(&c.what)) {
                    c.down ? matcher_.modifier_down(*bit, c.at) : matcher_.modifier_up(*bit, c.at);
                } else if (const auto* key = std::get_if<Key>(&c.what)) {
                    c.down ? matcher_.key_down(*key, c.at) : matcher_.key_up(*key, c.at);
                }
            });
            matcher_.poll(Clock::now());
        }
    }

    std::unique_ptr<RawInputConnection> conn_;
    int stop_read_;
    int stop_write_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;  // the matcher: registrations come from the controller thread
    ShortcutMatcher matcher_;
    std::thread thread_;
};

class X11KeyWatcher final : public KeyWatcher {
public:
    explicit X11KeyWatcher(std::unique_ptr<RawInputConnection> conn) : conn_(std::move(conn)) {}

    std::optional<RawKeyEvent> wait(std::chrono::milliseconds timeout) override {
        if (!conn_) return std::nullopt;
        const auto deadline = Clock::now() + timeout;
        while (true) {
            collect();
            if (!queued_.empty()) {
                RawKeyEvent event = queued_.front();
                queued_.erase(queued_.begin());
                return event;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            wait_readable(conn_->fd(), -1, static_cast<int>(left.count()));
        }
    }

    void stop() override {
        conn_.reset();
        queued_.clear();
    }

private:
    // Keys that went down before the watcher started are unknown to it: their
    // release is not reported.
    void collect() {
        conn_->drain([&](const KeyChange& c) {
            bool changed = false;
            if (const auto* bit = std::get_if<Modifiers>(&c.what)) {
                const bool held = (modifiers_ & *bit) != 0;
                if (c.down != held) {
                    modifiers_ = c.down ? (modifiers_ | *bit) : (modifiers_ & static_cast<Modifiers>(~*bit));
                    changed = true;
                }
            } else if (const auto* key = std::get_if<Key>(&c.what)) {
                const auto it = std::ranges::find(keys_, *key);
                if (c.down && it == keys_.end()) {
                    keys_.push_back(*key);
                    changed = true;
                } else if (!c.down && it != keys_.end()) {
                    keys_.erase(it);
                    changed = true;
                }
            }
            if (!changed) return;
            RawKeyEvent event;
            event.modifiers = modifiers_;
            if (!keys_.empty()) event.key = keys_.back();
            event.pressed = c.down;
            queued_.push_back(event);
        });
    }

    std::unique_ptr<RawInputConnection> conn_;
    Modifiers modifiers_ = 0;
    std::vector<Key> keys_;
    std::vector<RawKeyEvent> queued_;
};

}  // namespace

Result<std::unique_ptr<ShortcutListener>> open_x11_shortcut_listener(ShortcutEventSink sink,
                                                                     const std::atomic<bool>* recording_active) {
    auto conn = RawInputConnection::open();
    if (!conn) return std::unexpected(conn.error());
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(app_error_from_errno());
    return std::make_unique<X11ShortcutListener>(std::move(*conn), pipe_fds[0], pipe_fds[1], std::move(sink),
                                                 recording_active != nullptr ? recording_active : &platform::recording_active);
}

Result<std::unique_ptr<KeyWatcher>> open_x11_key_watcher() {
    auto conn = RawInputConnection::open();
    if (!conn) return std::unexpected(conn.error());
    return std::make_unique<X11KeyWatcher>(std::move(*conn));
}

}  // namespace dovar::platform
