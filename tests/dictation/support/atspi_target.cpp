// A window for the insertion checks through the accessibility bus: a text
// entry, a password entry, a button, a focusable canvas without text and a
// text view that calls itself a terminal. It prints "ready" once shown;
// "focus <entry|password|button|canvas|terminal>" on standard input moves
// the focus there and prints "focused <name>" once the window is active and
// the widget has the focus. Changes print "text: …", "password: <n> chars"
// and "terminal: …". As in a terminal, the terminal view pastes on
// Ctrl+Shift+V and ignores plain Ctrl+V. "clip" prints "clip-text: …".

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

GtkWidget* g_window = nullptr;
std::map<std::string, GtkWidget*> g_widgets;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

struct Waiting {
    std::string name;
    GtkWidget* widget;
};

gboolean check_focus(gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    if (gtk_window_is_active(GTK_WINDOW(g_window)) && gtk_widget_has_focus(waiting->widget)) {
        say("focused " + waiting->name);
        delete waiting;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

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

void on_text(GtkClipboard*, const gchar* text, gpointer) {
    say(std::string("clip-text: ") + (text != nullptr ? text : "(none)"));
}

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer) {
    if ((condition & (G_IO_HUP | G_IO_ERR)) != 0 && (condition & G_IO_IN) == 0) {
        gtk_main_quit();
        return FALSE;
    }
    gchar* raw = nullptr;
    if (g_io_channel_read_line(channel, &raw, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return FALSE;
    }
    std::string line(raw);
    g_free(raw);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("focus ", 0) == 0) {
        const std::string name = line.substr(6);
        const auto found = g_widgets.find(name);
        if (found == g_widgets.end()) {
            say("unknown " + name);
            return TRUE;
        }
        gtk_window_present(GTK_WINDOW(g_window));
        gtk_widget_grab_focus(found->second);
        g_timeout_add(20, check_focus, new Waiting{name, found->second});
    } else if (line == "clip") {
        gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_text, nullptr);
    }
    return TRUE;
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "earlier", -1);
    say("ready");
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    const char* window_class = "atspi-target";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--class") == 0) window_class = argv[i + 1];
    g_set_prgname(window_class);
    gtk_init(nullptr, nullptr);
    gdk_set_program_class(window_class);

    g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(g_window), 320, 240);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_add(GTK_CONTAINER(g_window), box);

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
    g_signal_connect(g_window, "key-press-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(g_window, "map-event", G_CALLBACK(on_mapped), nullptr);
    g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);

    gtk_widget_show_all(g_window);
    gtk_main();
    g_io_channel_unref(input);
    return 0;
}
