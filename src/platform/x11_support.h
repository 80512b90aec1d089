#pragma once
// X connections the platform layer opens for itself. Xlib's error handler is
// process-wide and its default ends the process, so errors on our own
// connections are dropped (a window that vanished between two calls) while
// errors on anyone else's go to the handler installed before ours.

#include <X11/Xlib.h>

namespace dovar::platform::x11 {

// XOpenDisplay($DISPLAY) with errors ignored on it; null without a display.
Display* open_display();
// XCloseDisplay and forget the connection; null is fine.
void close_display(Display* display);

}  // namespace dovar::platform::x11
