#pragma once
// Helpers of the desktop shell's checks in a real X server: polling with a
// timeout, xdotool, and finding the password dialog among the toplevels.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macros would hide our names.
#undef Status
#undef None
#undef Bool
#undef True
#undef False
#undef Success

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "dovar/shell/gtk_password_prompt.hpp"
#include "dovar/shell/gtk_shell.hpp"

namespace dovar::shell::gtk::check {

using namespace std::chrono_literals;

// Polls every 20 ms until `done` holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// One xdotool run; true on exit status 0. Output is discarded.
inline bool xdotool(const std::string& arguments) {
    const std::string command = "xdotool " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Gives the window the keyboard focus; retried while the server has not mapped it yet.
inline bool focus_window(std::uint64_t xid) {
    return wait_until([&] { return xdotool("windowfocus --sync " + std::to_string(xid)); }, 5s);
}

// Types the text into the focused window, then presses the keys (e.g. "Return").
inline bool type_into(std::uint64_t xid, const std::string& text, const std::string& keys) {
    if (!focus_window(xid)) return false;
    if (!text.empty() && !xdotool("type --delay 2 '" + text + "'")) return false;
    return keys.empty() || xdotool("key " + keys);
}

struct DialogInfo {
    std::uint64_t xid = 0;
    std::string title;
    std::string reason;
    bool modal = false;
    bool entry_hidden = false;
    std::string entry_label;  // the label whose mnemonic widget is the entry
    std::string entry_name;   // the entry's accessible name
    std::uint64_t parent_xid = 0;  // 0: not transient for any window
};

inline void find_entry_label(GtkWidget* widget, GtkWidget* entry, std::string& out) {
    if (GTK_IS_LABEL(widget) && gtk_label_get_mnemonic_widget(GTK_LABEL(widget)) == entry) out = gtk_label_get_text(GTK_LABEL(widget));
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c != nullptr; c = c->next) find_entry_label(GTK_WIDGET(c->data), entry, out);
        g_list_free(children);
    }
}

// The shown password dialog (main thread only), or null.
inline GtkWidget* find_password_dialog() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
        const char* role = gtk_window_get_role(GTK_WINDOW(l->data));
        if (role != nullptr && std::string_view(role) == kPasswordDialogRole && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    }
    g_list_free(all);
    return found;
}

inline void find_children(GtkWidget* widget, GtkWidget** label, GtkWidget** entry) {
    if (GTK_IS_ENTRY(widget)) *entry = widget;
    if (GTK_IS_LABEL(widget) && *label == nullptr) *label = widget;
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c != nullptr; c = c->next) find_children(GTK_WIDGET(c->data), label, entry);
        g_list_free(children);
    }
}

// What the shown dialog looks like, once it is mapped; none until then.
inline std::optional<DialogInfo> password_dialog(GtkShell& shell) {
    auto info = shell.invoke_on_main([]() -> std::optional<DialogInfo> {
        GtkWidget* dialog = find_password_dialog();
        if (dialog == nullptr) return std::nullopt;
        GtkWidget* label = nullptr;
        GtkWidget* entry = nullptr;
        find_children(gtk_dialog_get_content_area(GTK_DIALOG(dialog)), &label, &entry);
        DialogInfo out;
        out.xid = static_cast<std::uint64_t>(GDK_WINDOW_XID(gtk_widget_get_window(dialog)));
        out.title = gtk_window_get_title(GTK_WINDOW(dialog));
        out.reason = label ? gtk_label_get_text(GTK_LABEL(label)) : "";
        out.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
        out.entry_hidden = entry != nullptr && !gtk_entry_get_visibility(GTK_ENTRY(entry));
        if (entry != nullptr) {
            find_entry_label(gtk_dialog_get_content_area(GTK_DIALOG(dialog)), entry, out.entry_label);
            const char* name = atk_object_get_name(gtk_widget_get_accessible(entry));
            out.entry_name = name ? name : "";
        }
        if (GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog))) {
            out.parent_xid = static_cast<std::uint64_t>(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(parent))));
        }
        return out;
    });
    return info ? *info : std::nullopt;
}

inline std::optional<DialogInfo> wait_for_password_dialog(GtkShell& shell) {
    std::optional<DialogInfo> info;
    wait_until([&] { return (info = password_dialog(shell)).has_value(); });
    return info;
}

}  // namespace dovar::shell::gtk::check
