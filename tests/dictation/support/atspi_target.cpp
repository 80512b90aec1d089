// A window for the insertion checks through the accessibility bus, speaking
// the test window protocol (test_window.h): a text entry, a password entry,
// a button, a focusable canvas without text and a text view that calls
// itself a terminal, named "entry", "password", "button", "canvas" and
// "terminal". Changes print "text: …", "password: <n> chars" and
// "terminal: …". As in a terminal, the terminal view pastes on Ctrl+Shift+V
// and ignores plain Ctrl+V.

#include <gtk/gtk.h>

#include <cstring>
#include <map>
#include <string>

#include "test_window.h"

namespace {

using dovar::test_window::say;

std::map<std::string, GtkWidget*> g_widgets;

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
    const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    const guint key = gdk_keyval_to_lower(event->keyval);
    GtkWidget* terminal = g_widgets["terminal"];
    if (!gtk_widget_has_focus(terminal) || key != GDK_KEY_v) return FALSE;
    if (mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(terminal));
        gtk_text_buffer_paste_clipboard(buffer, gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), nullptr, TRUE);
        return TRUE;
    }
    return mods == GDK_CONTROL_MASK;  // plain Ctrl+V reaches the program in a terminal
}

void on_entry_changed(GtkEditable* editable, gpointer) {
    say(std::string("text: ") + gtk_entry_get_text(GTK_ENTRY(editable)));
}

void on_password_changed(GtkEditable* editable, gpointer) {
    say("password: " + std::to_string(gtk_entry_get_text_length(GTK_ENTRY(editable))) + " chars");
}

void on_terminal_changed(GtkTextBuffer* buffer, gpointer) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    say(std::string("terminal: ") + text);
    g_free(text);
}

}  // namespace

int main(int argc, char** argv) {
    const char* window_class = "atspi-target";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--class") == 0) window_class = argv[i + 1];
    g_set_prgname(window_class);
    gtk_init(nullptr, nullptr);
    gdk_set_program_class(window_class);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_add(GTK_CONTAINER(window), box);

    GtkWidget* entry = gtk_entry_new();
    GtkWidget* password = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
    GtkWidget* button = gtk_button_new_with_label("OK");
    GtkWidget* canvas = gtk_drawing_area_new();
    gtk_widget_set_can_focus(canvas, TRUE);
    gtk_widget_set_size_request(canvas, 100, 30);
    GtkWidget* terminal = gtk_text_view_new();
    atk_object_set_role(gtk_widget_get_accessible(terminal), ATK_ROLE_TERMINAL);
    g_widgets = {{"entry", entry}, {"password", password}, {"button", button}, {"canvas", canvas}, {"terminal", terminal}};
    for (GtkWidget* w : {entry, password, button, canvas, terminal}) gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);

    g_signal_connect(entry, "changed", G_CALLBACK(on_entry_changed), nullptr);
    g_signal_connect(password, "changed", G_CALLBACK(on_password_changed), nullptr);
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(terminal)), "changed", G_CALLBACK(on_terminal_changed),
                     nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
    dovar::test_window::Window protocol(window, g_widgets, [] {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "earlier", -1);
    });

    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
