// A window with one entry for the insertion checks, speaking the test
// window protocol (test_window.h; its entry is "entry"). Once shown it owns
// the clipboard with a text and a PNG image; it prints "text: <entry text>"
// after every change. Ctrl+Shift+V pastes as terminals do; with
// "--class xterm" plain Ctrl+V does nothing, as in a terminal. The command
// "image" prints "image: same" or "image: other <length>" for the image the
// clipboard holds then.

#include <gtk/gtk.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_window.h"

namespace {

using dovar::test_window::say;

constexpr const char* kEarlierText = "earlier";
const std::vector<guchar> kImage = [] {
    std::vector<guchar> bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<guchar>(i * 7));
    return bytes;
}();
bool g_terminal = false;

enum : guint { kText = 1, kPng = 2 };

void offer_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
    if (info == kText) {
        gtk_selection_data_set_text(data, kEarlierText, -1);
    } else {
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, kImage.data(),
                               static_cast<gint>(kImage.size()));
    }
}

void offer_clear(GtkClipboard*, gpointer) {}

void own_clipboard() {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, kText);
    gtk_target_list_add(list, gdk_atom_intern_static_string("image/png"), 0, kPng);
    gint count = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &count);
    gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), entries, static_cast<guint>(count),
                                offer_get, offer_clear, nullptr);
    gtk_target_table_free(entries, count);
    gtk_target_list_unref(list);
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer entry) {
    const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    const guint key = gdk_keyval_to_lower(event->keyval);
    if (key == GDK_KEY_v && mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) {
        g_signal_emit_by_name(entry, "paste-clipboard");
        return TRUE;
    }
    if (g_terminal && key == GDK_KEY_v && mods == GDK_CONTROL_MASK) return TRUE;
    return FALSE;
}

void on_changed(GtkEditable* editable, gpointer) { say(std::string("text: ") + gtk_entry_get_text(GTK_ENTRY(editable))); }

void on_image(GtkClipboard*, GtkSelectionData* data, gpointer) {
    const gint length = gtk_selection_data_get_length(data);
    const guchar* bytes = gtk_selection_data_get_data(data);
    const bool same = length == static_cast<gint>(kImage.size()) && bytes != nullptr &&
                      std::memcmp(bytes, kImage.data(), kImage.size()) == 0;
    say(same ? "image: same" : "image: other " + std::to_string(length));
}

}  // namespace

int main(int argc, char** argv) {
    const char* window_class = "paste-target";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--class") == 0) window_class = argv[i + 1];
    g_terminal = std::strcmp(window_class, "xterm") == 0;
    g_set_prgname(window_class);
    gtk_init(nullptr, nullptr);
    gdk_set_program_class(window_class);  // after the start, which sets its own

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 60);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), entry);
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
    dovar::test_window::Window protocol(window, {{"entry", entry}}, own_clipboard, [](const std::string& line) {
        if (line == "image") {
            gtk_clipboard_request_contents(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                                           gdk_atom_intern_static_string("image/png"), on_image, nullptr);
        }
    });

    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    gtk_main();
    return 0;
}
