#pragma once
// Synthetic keyboard input: the paste and copy shortcuts the program presses
// in the focused application. On X11 this is XTest on a connection of its
// own per press, run on the UI main thread through the shell's loop with a
// 2 s reply. "Trusted" means the display is reachable and has XTest.
// Tests install FakeKeystrokes.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/platform/main_thread.hpp"

namespace dovar::platform {

// How long a caller waits for the main thread to run a keystroke.
inline constexpr std::chrono::milliseconds kKeystrokeReplyTimeout{2000};

class Keystrokes {
public:
    virtual ~Keystrokes() = default;

    // Whether synthetic input can be sent at all.
    virtual bool trusted() = 0;
    // Control (plus Shift when asked) held around a click of the character's
    // key: Ctrl+V pastes, Ctrl+Shift+V pastes into a terminal, Ctrl+C and
    // Ctrl+Shift+C copy. Runs on the main thread; from another thread the
    // caller waits up to kKeystrokeReplyTimeout. E-INSERT-02 when untrusted,
    // when a key cannot be sent or mapped, and when the main thread does not
    // answer in time or is gone.
    virtual Status press_command_shortcut(char character, bool shift) = 0;
};

// XTest on the default display ($DISPLAY).
std::shared_ptr<Keystrokes> make_xtest_keystrokes(MainThreadDispatch dispatch);

// The process-wide instance: none until start-up installs one; without one
// nothing is trusted and every press fails with E-INSERT-02.
std::shared_ptr<Keystrokes> keystrokes();
void install_keystrokes(std::shared_ptr<Keystrokes> keys);

// Trust of the process-wide instance (the accessibility check of the
// commands and of the insertion).
bool accessibility_trusted();

// ---- Fake -------------------------------------------------------------------------

class FakeKeystrokes final : public Keystrokes {
public:
    struct Press {
        char character = 0;
        bool shift = false;
        bool operator==(const Press&) const = default;
    };

    bool trusted() override;
    Status press_command_shortcut(char character, bool shift) override;

    void set_trusted(bool trusted);
    // Presses fail with E-INSERT-02 while set (they are still recorded).
    void fail_presses(bool fail);
    // Runs after each successful press, outside the fake's lock (a paste
    // landing in a fake field, a copy filling the fake clipboard).
    void on_press(std::function<void(const Press&)> hook);
    std::vector<Press> presses() const;

private:
    mutable std::mutex mutex_;
    bool trusted_ = true;
    bool fail_ = false;
    std::function<void(const Press&)> hook_;
    std::vector<Press> presses_;
};

}  // namespace dovar::platform
