/*
 * Asks for a password in a modal GTK dialog and gives the reply the typed text, or nothing on
 * cancel, timeout or loss of the dialog. A request may come from another thread, so ask posts it
 * to the main thread, where show_dialog builds the widgets and a heap-allocated Session. Response,
 * deadline and destruction all lead to answer, which lets the first one win. The Session is freed
 * by the dialog's "destroy" handler and nowhere else.
 */
#include "dovar/shell/gtk_password_prompt.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <utility>

#include "dovar/common/texts.hpp"
#include "dovar/shell/gtk_shell.hpp"
#include "gtk_internal.h"

namespace dovar::shell::gtk {

namespace {

using Reply = platform::PasswordPrompt::Reply;

// One open dialog; lives until the dialog is destroyed. Main thread only.
struct Session {
    Reply reply;
    GtkWidget* dialog = nullptr;
    GtkWidget* entry = nullptr;
    guint deadline_source = 0;
    bool answered = false;
};

GtkWindow* visible_main_window() {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr && found == nullptr; l = l->next) {
        // Toplevels without a label, such as dialogs, give null here and have to be skipped before
        // the text is compared.
        const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), kWindowLabelKey));
        if (label != nullptr && std::string_view(label) == "main" && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
            found = GTK_WINDOW(l->data);
        }
    }
    // Frees the list only; the windows in it are not ours to release.
    g_list_free(all);
    return found;
}

// Answers once; the reply runs after the dialog is gone, so a caller that asks
// again from inside it gets a fresh dialog.
void answer(Session* s, std::optional<SecureString> password) {
    if (s->answered) return;
    s->answered = true;
    // The order matters: destroying the dialog runs on_destroy, which deletes s. So the reply is
    // moved out and the timer removed first, and s is not touched afterwards. With answered
    // already set, on_destroy does not answer again.
    Reply reply = std::move(s->reply);
    if (s->deadline_source != 0) g_source_remove(std::exchange(s->deadline_source, 0));
    if (GtkWidget* dialog = std::exchange(s->dialog, nullptr)) gtk_widget_destroy(dialog);  // frees s
    if (reply) reply(std::move(password));
}

void on_response(GtkDialog*, gint response, gpointer data) {
    auto* s = static_cast<Session*>(data);
    std::optional<SecureString> password;
    if (response == GTK_RESPONSE_OK) {
        GtkEntryBuffer* buffer = gtk_entry_get_buffer(GTK_ENTRY(s->entry));
        // The length is in bytes, not characters: "ä" is one character but two bytes. OK on an
        // empty entry gives an empty password, which differs from the missing one that means
        // cancel.
        password.emplace(std::string_view(gtk_entry_buffer_get_text(buffer), gtk_entry_buffer_get_bytes(buffer)));
        // GTK's entry buffer overwrites the bytes it deletes.
        gtk_entry_buffer_delete_text(buffer, 0, -1);
    }
    answer(s, std::move(password));
}

gboolean on_deadline(gpointer data) {
    auto* s = static_cast<Session*>(data);
    // The source ends through the return value below; zero stops answer from removing it a second
    // time.
    s->deadline_source = 0;
    answer(s, std::nullopt);
    return G_SOURCE_REMOVE;
}

// Also reached when GTK destroys the dialog by itself (its parent went).
void on_destroy(GtkWidget*, gpointer data) {
    auto* s = static_cast<Session*>(data);
    if (!s->answered) {
        // GTK is already destroying the dialog, so the pointer is cleared to keep answer from
        // destroying it again. Answer still stops the timer, which would otherwise fire on a
        // deleted session.
        s->dialog = nullptr;
        answer(s, std::nullopt);
    }
    delete s;
}

void show_dialog(const std::string& reason, MonotonicTime deadline, Reply reply) {
    // Measured on the main thread, so time spent waiting in its queue counts. Rounding up keeps
    // the timer from firing early: 0.4 ms left becomes 1 ms. A deadline already passed answers
    // without showing a dialog.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        reply(std::nullopt);
        return;
    }
    GtkWindow* parent = visible_main_window();
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        "Dovar Ziror", parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "_Cancel",
        GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
    GtkWindow* window = GTK_WINDOW(dialog);
    gtk_window_set_role(window, std::string(kPasswordDialogRole).c_str());
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_position(window, parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    // Without a window of ours in front the dialog must not open behind others.
    if (parent == nullptr) gtk_window_set_keep_above(window, TRUE);
    // Works together with activates_default on the entry below: Enter in the field then counts as
    // OK.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 12);
    GtkWidget* text = gtk_label_new(reason.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(text), 48);
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    // The field says what it wants, on screen and to a screen reader.
    const std::string field_name = tr("native.lock.password_label");
    GtkWidget* field_label = gtk_label_new(field_name.c_str());
    gtk_label_set_xalign(GTK_LABEL(field_label), 0);
    gtk_label_set_mnemonic_widget(GTK_LABEL(field_label), entry);
    atk_object_set_name(gtk_widget_get_accessible(entry), field_name.c_str());
    gtk_box_pack_start(GTK_BOX(area), text, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), field_label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), entry, FALSE, FALSE, 0);
    gtk_widget_show_all(area);

    auto* s = new Session{std::move(reply), dialog, entry, 0, false};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), s);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), s);
    // The timer takes an unsigned int; without the limit, 4294967296 ms would wrap to 0 and close
    // the dialog at once.
    const auto ms = std::min<std::chrono::milliseconds::rep>(left.count(), UINT_MAX);
    s->deadline_source = g_timeout_add(static_cast<guint>(ms), on_deadline, s);
    gtk_widget_grab_focus(entry);
    gtk_window_present(window);
}

class GtkPasswordPrompt final : public platform::PasswordPrompt {
public:
    explicit GtkPasswordPrompt(std::weak_ptr<GtkShell> shell) : shell_(std::move(shell)) {}

    void ask(std::string_view reason, MonotonicTime deadline, Reply reply) override {
        const auto shell = shell_.lock();
        if (!shell) return;  // the dropped reply reads as a cancel
        // A refused post drops the function and the reply with it.
        (void)shell->post_to_main([reason = std::string(reason), deadline, reply = std::move(reply)]() mutable {
            show_dialog(reason, deadline, std::move(reply));
        });
    }

private:
    // Held weakly, so an open prompt object does not keep the shell alive.
    std::weak_ptr<GtkShell> shell_;
};

}  // namespace

std::shared_ptr<platform::PasswordPrompt> make_password_prompt(std::weak_ptr<GtkShell> shell) {
    return std::make_shared<GtkPasswordPrompt>(std::move(shell));
}

}  // namespace dovar::shell::gtk
