// Synthetic paste and copy shortcuts through XTest, on a connection of its
// own per press so that no key state is shared with anyone else.

#include "dovar/platform/keystrokes.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include "x11_support.h"

namespace dovar::platform {

namespace {

AppError keystroke_error() { return app_error(ErrorCode::E_INSERT_02); }

bool xtest_present(Display* display) {
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    return XTestQueryExtension(display, &event_base, &error_base, &major, &minor) != 0;
}

// Control (and Shift) down, the character's key clicked, then the modifiers
// released whatever happened before.
dovar::Status send_keystroke(char character, bool shift) {
    Display* display = x11::open_display();
    if (display == nullptr) return std::unexpected(keystroke_error());
    struct Closer {
        Display* d;
        ~Closer() { x11::close_display(d); }
    } closer{display};
    if (!xtest_present(display)) return std::unexpected(keystroke_error());

    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    const KeyCode shift_key = XKeysymToKeycode(display, XK_Shift_L);
    const KeySym sym = static_cast<KeySym>(static_cast<unsigned char>(character));
    const KeyCode key = XKeysymToKeycode(display, sym);
    if (control == 0 || key == 0 || (shift && shift_key == 0)) return std::unexpected(keystroke_error());

    if (XTestFakeKeyEvent(display, control, True, CurrentTime) == 0) return std::unexpected(keystroke_error());
    bool shift_down = false;
    bool clicked = false;
    if (!shift || XTestFakeKeyEvent(display, shift_key, True, CurrentTime) != 0) {
        shift_down = shift;
        clicked = XTestFakeKeyEvent(display, key, True, CurrentTime) != 0 &&
                  XTestFakeKeyEvent(display, key, False, CurrentTime) != 0;
    }
    if (shift_down) (void)XTestFakeKeyEvent(display, shift_key, False, CurrentTime);
    (void)XTestFakeKeyEvent(display, control, False, CurrentTime);
    XSync(display, False);
    if (!clicked) return std::unexpected(keystroke_error());
    return {};
}

class XTestKeystrokes final : public Keystrokes {
public:
    explicit XTestKeystrokes(MainThreadDispatch dispatch) : dispatch_(std::move(dispatch)) {}

    bool trusted() override {
        Display* display = x11::open_display();
        if (display == nullptr) return false;
        const bool present = xtest_present(display);
        x11::close_display(display);
        return present;
    }

    dovar::Status press_command_shortcut(char character, bool shift) override {
        auto result = run_on_main_within(
            dispatch_, [character, shift] { return send_keystroke(character, shift); }, kKeystrokeReplyTimeout);
        if (!result) return std::unexpected(keystroke_error());
        return std::move(*result);
    }

private:
    MainThreadDispatch dispatch_;
};

}  // namespace

std::shared_ptr<Keystrokes> make_xtest_keystrokes(MainThreadDispatch dispatch) {
    return std::make_shared<XTestKeystrokes>(std::move(dispatch));
}

}  // namespace dovar::platform
