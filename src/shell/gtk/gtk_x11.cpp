#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "gtk_internal.h"

namespace dovar::shell::gtk {

std::uint64_t x11_window_id_of(void* widget) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(widget));
    if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return 0;
    return static_cast<std::uint64_t>(gdk_x11_window_get_xid(window));
}

}  // namespace dovar::shell::gtk
