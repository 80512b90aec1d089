#pragma once
// What the GTK sources share besides the public header.

#include <cstdint>

namespace dovar::shell::gtk {

// Every window of ours carries its label under this key (a g_strdup'd text),
// so that dialogs find the main window among the toplevels.
inline constexpr const char* kWindowLabelKey = "dovar-label";

// The X11 id of a realised GtkWidget's window, 0 when it has none. Lives in
// its own file: Xlib's macros (Status, None) clash with our names.
std::uint64_t x11_window_id_of(void* widget);

}  // namespace dovar::shell::gtk
