/*
 * Carries out the shell operations a page asks for and hands back the result as JSON text.
 * run_page_op picks the handler by operation name: path work, dragging and links answer before it
 * returns, while dialogs and menus keep the reply on the heap and answer from a GTK signal.
 * Handlers read their arguments through lenient helpers, so a missing or wrongly typed text reads
 * as empty. File dialogs share one remembered folder through start_in_folder and remember_pick,
 * and what the user picks is granted before the page hears of it. The last functions turn dropped
 * URIs into paths and build the drag event.
 */
#include "page_ops.h"

#include <filesystem>
#include <memory>

#include "dovar/common/json_writer.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/platform/shell_grants.hpp"

namespace dovar::shell::gtk {

namespace op = platform::shell_op;

namespace {

// Encodes a text as a JSON string, quotes included. PageOpAnswer::value takes finished JSON, so
// plain text has to pass through here first.
std::string json_text(std::string_view s) {
    std::string out;
    json::Writer w(out);
    w.string(s);
    return out;
}

// An absent key and a value that is not a string both give "", so callers cannot tell them from a
// text that was sent empty.
std::string text_arg(const json::Value& args, std::string_view key) {
    const json::Value* v = args.find(key);
    const std::string* s = v ? v->as_string() : nullptr;
    return s ? *s : std::string();
}

// True only for a JSON true; an absent key or another type counts as false.
bool bool_arg(const json::Value& args, std::string_view key) {
    const json::Value* v = args.find(key);
    const bool* b = v ? v->as_bool() : nullptr;
    return b && *b;
}

// ---- Paths ---------------------------------------------------------------------------

PageOpAnswer path_join(const json::Value& args) {
    // One entry that is not a text refuses the whole list; no partial path is answered. An empty
    // list is accepted and gives "".
    const json::Value* parts = args.find("parts");
    const json::Array* list = parts ? parts->as_array() : nullptr;
    if (!list) return PageOpAnswer::refused("parts must be a list of texts");
    std::filesystem::path joined;
    for (const json::Value& p : *list) {
        const std::string* s = p.as_string();
        if (!s) return PageOpAnswer::refused("parts must be a list of texts");
        // An absolute part replaces what was joined before it: "/a" then "/b" gives "/b".
        joined /= *s;
    }
    // Normalising works on the text alone and never asks the disk, so symbolic links are not
    // followed. The parts "/a/b" and "../c.txt" first join to "/a/b/../c.txt" and come out as
    // "/a/c.txt".
    return PageOpAnswer::value(json_text(joined.lexically_normal().string()));
}

// Splits the path as written, without normalising it. "/home/a/talk.tar.gz" gives dir "/home/a",
// name "talk.tar.gz", stem "talk.tar", extension ".gz" (with its dot) and parts "/", "home", "a",
// "talk.tar.gz".
PageOpAnswer path_split(const json::Value& args) {
    const std::filesystem::path p(text_arg(args, "path"));
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("dir");
    w.string(p.parent_path().string());
    w.key("name");
    w.string(p.filename().string());
    w.key("stem");
    w.string(p.stem().string());
    w.key("extension");
    w.string(p.extension().string());
    w.key("parts");
    w.begin_array();
    for (const auto& part : p) w.string(part.string());
    w.end_array();
    w.end_object();
    return PageOpAnswer::value(std::move(out));
}

// ---- Dialogs -----------------------------------------------------------------------------

GtkWindow* parent_of(PageOpWindow& t) { return GTK_WINDOW(t.window); }

// The folder the last file dialog was left in; main thread only.
std::string& last_dialog_folder() {
    static std::string folder;
    return folder;
}

// Shows the message and returns at once; the page gets true for OK or Yes and false for any other
// response, closing the dialog included. An unknown kind falls back to an info dialog, unknown
// buttons to a single OK.
void message_dialog(const json::Value& args, PageOpWindow& t, PageOpReply reply) {
    const std::string kind = text_arg(args, "kind");
    const std::string buttons = text_arg(args, "buttons");
    const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                                : kind == "warning" ? GTK_MESSAGE_WARNING
                                                    : GTK_MESSAGE_INFO;
    const GtkButtonsType set = buttons == "okCancel" ? GTK_BUTTONS_OK_CANCEL
                               : buttons == "yesNo"  ? GTK_BUTTONS_YES_NO
                                                     : GTK_BUTTONS_OK;
    // The message goes in as an argument of "%s", so a percent sign in it is shown and not read as
    // a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(t), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               set, "%s", text_arg(args, "message").c_str());
    if (const std::string title = text_arg(args, "title"); !title.empty()) {
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    }
    // A GTK callback cannot capture, so the reply moves to the heap and travels as user data. The
    // closure's destroy notify deletes it when the dialog goes, whether or not a response came.
    auto* held = new PageOpReply(std::move(reply));
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                              auto* r = static_cast<PageOpReply*>(data);
                              const bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
                              // The slot is emptied before the call, so a second response finds
                              // nothing left to answer.
                              if (*r) std::exchange(*r, nullptr)(PageOpAnswer::value(yes ? "true" : "false"));
                              gtk_widget_destroy(GTK_WIDGET(d));
                          }),
                          held, [](gpointer data, GClosure*) { delete static_cast<PageOpReply*>(data); },
                          GConnectFlags{});
    gtk_widget_show(dialog);
}

}  // namespace

namespace {

// What follows the name's last dot reads as a file type: 1 to 8 letters and
// digits, at least one a letter. "Dr. Brown" or "Termin 12.30" have none.
bool has_type_extension(const std::filesystem::path& path) {
    const std::string ext = path.extension().string();
    // The size counts the dot: ".c" is 2 and the longest accepted ending is 9. A lone trailing dot
    // is 1 and so counts as no type. A name like ".notes" has no extension at all for
    // std::filesystem.
    if (ext.size() < 2 || ext.size() > 9) return false;
    bool letter = false;
    for (const char c : std::string_view(ext).substr(1)) {
        const bool is_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!is_letter && !(c >= '0' && c <= '9')) return false;
        letter = letter || is_letter;
    }
    return letter;
}

}  // namespace

std::string save_path_with_extension(std::string_view chosen, const json::Value& filters) {
    const std::filesystem::path path(chosen);
    const std::string name = path.filename().string();
    // Without a real file name there is nothing to extend, so the path goes back as it came. Past
    // this check the chosen text is not empty, which out.back() below relies on.
    if (name.empty() || name == "." || name == ".." || has_type_extension(path)) return std::string(chosen);
    const json::Value* first = filters.as_array() && !filters.as_array()->empty() ? &filters.as_array()->front() : nullptr;
    const json::Value* extensions = first ? first->find("extensions") : nullptr;
    if (!extensions || !extensions->as_array() || extensions->as_array()->empty()) return std::string(chosen);
    const std::string* ext = extensions->as_array()->front().as_string();
    // Only a plain extension: never one that changes the folder.
    if (!ext || ext->empty() || ext->find_first_of("/\\.*") != std::string::npos) return std::string(chosen);
    std::string out(chosen);
    // A dot already typed at the end is used, not doubled: with "txt", both "Report" and "Report."
    // become "Report.txt", and "Dr. Brown" becomes "Dr. Brown.txt".
    if (out.back() != '.') out += '.';
    return out + *ext;
}

namespace {

// Builds the native chooser for opening and saving and returns while it is still shown; the reply
// is given in the response handler. The answer is null on cancel, a list when several files were
// allowed (even if one was picked), else a single path. A save ignores "directory" and "multiple".
void file_dialog(const json::Value& args, PageOpWindow& t, PageOpReply reply, bool save) {
    const bool directory = !save && bool_arg(args, "directory");
    const bool multiple = !save && bool_arg(args, "multiple");
    const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(text_arg(args, "title").c_str(), parent_of(t), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    const std::filesystem::path suggested(text_arg(args, "defaultPath"));
    // The folder is the suggestion's parent: "/home/a/x.txt" opens "/home/a" and, when saving,
    // fills in "x.txt". A bare "x.txt" has no parent, so the empty path makes start_in_folder fall
    // back to the last folder.
    start_in_folder(chooser, suggested.has_parent_path() ? suggested.parent_path() : std::filesystem::path());
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!suggested.filename().empty()) gtk_file_chooser_set_current_name(chooser, suggested.filename().c_str());
    }
    if (const json::Value* filters = args.find("filters"); filters && filters->as_array()) {
        for (const json::Value& f : *filters->as_array()) {
            if (!f.is_object()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, text_arg(f, "name").c_str());
            if (const json::Value* ext = f.find("extensions"); ext && ext->as_array()) {
                for (const json::Value& e : *ext->as_array()) {
                    if (const std::string* s = e.as_string()) gtk_file_filter_add_pattern(filter, ("*." + *s).c_str());
                }
            }
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }
    // What the response handler needs later. The filters are a copy because args is only borrowed
    // for the length of the call.
    struct Pending {
        PageOpReply reply;
        bool multiple;
        bool directory;
        bool save;
        json::Value filters;
    };
    const json::Value* filters = args.find("filters");
    auto* pending = new Pending{std::move(reply), multiple, directory, save, filters ? *filters : json::Value()};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            std::vector<std::string> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                for (GSList* n = names; n; n = n->next) {
                    chosen.emplace_back(static_cast<char*>(n->data));
                    if (p->save) {
                        // Completing the name may point at another file than the one typed: with
                        // "txt", "Notes" turns into "Notes.txt". Once the dialog comes back with
                        // "Notes.txt", the name has its type, nothing is added and the loop goes
                        // on.
                        const std::string completed = save_path_with_extension(chosen.back(), p->filters);
                        if (completed != chosen.back() && std::filesystem::exists(completed)) {
                            // The dialog confirmed the name as typed, not the one
                            // with the extension: it asks again for that one.
                            const std::string shown = std::filesystem::path(completed).filename().string();
                            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), shown.c_str());
                            // This early way out leaves the dialog and its pending reply alive for
                            // the next response; only the list of names is freed here.
                            g_slist_free_full(names, g_free);
                            gtk_native_dialog_show(d);
                            return;
                        }
                        chosen.back() = completed;
                    }
                    // Only a path the user picked may be written outside the data folder.
                    const auto kind = p->directory ? platform::DialogKind::Folder : platform::DialogKind::Files;
                    // Granted after the extension was added, so the grant is for the path that the
                    // page is told, not for the one typed.
                    platform::grant_dialog_answer(kind, chosen.back());
                }
                g_slist_free_full(names, g_free);
                if (!chosen.empty()) remember_pick(chosen.front());
            }
            std::string out;
            json::Writer w(out);
            if (chosen.empty()) {
                w.null();
            } else if (p->multiple) {
                w.begin_array();
                for (const std::string& c : chosen) w.string(c);
                w.end_array();
            } else {
                w.string(chosen.front());
            }
            if (p->reply) std::exchange(p->reply, nullptr)(PageOpAnswer::value(std::move(out)));
            // Gives up the reference taken when the chooser was created. Its closure then deletes
            // the pending data, so p must not be touched after this.
            g_object_unref(d);
        }),
        pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// ---- Pop-up menus ----------------------------------------------------------------------

// One reply per menu, shared by its items; the first of pick or close wins.
struct MenuReply {
    PageOpReply reply;
    WebKitWebView* view = nullptr;
    // Expects finished JSON: the bare text null means nothing was picked, while an item's id
    // arrives already quoted by the helper of the same name. Later calls find the reply empty and
    // do nothing.
    void answer(std::string json_text) {
        if (reply) std::exchange(reply, nullptr)(PageOpAnswer::value(std::move(json_text)));
    }
};

// Belongs to one menu item and is deleted with its signal handler; the shared pointer keeps the
// common reply alive as long as an item can still use it.
struct MenuPick {
    std::shared_ptr<MenuReply> menu;
    std::string id;
    const char* editing_command = nullptr;  // predefined items run it on the view
};

// A null result also tells page_menu that the kind is not a predefined item.
const char* editing_command(std::string_view kind) {
    if (kind == "cut") return WEBKIT_EDITING_COMMAND_CUT;
    if (kind == "copy") return WEBKIT_EDITING_COMMAND_COPY;
    if (kind == "paste") return WEBKIT_EDITING_COMMAND_PASTE;
    if (kind == "selectAll") return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    return nullptr;
}

// Called only for kinds that editing_command knows, so the last line stands for "selectAll". A
// kind added there needs a label here too, or it would show as "Select All".
const char* predefined_label(std::string_view kind) {
    if (kind == "cut") return "Cu_t";
    if (kind == "copy") return "_Copy";
    if (kind == "paste") return "_Paste";
    return "Select _All";
}

// Builds the menu from the page's list and calls itself for submenus, passing the same reply down
// so that a pick at any depth answers the one request. Entries that are not objects are skipped,
// and an unknown kind becomes an ordinary item.
GtkWidget* page_menu(const json::Array& items, const std::shared_ptr<MenuReply>& reply) {
    GtkWidget* menu = gtk_menu_new();
    for (const json::Value& item : items) {
        if (!item.is_object()) continue;
        const std::string kind = text_arg(item, "kind");
        const std::string text = text_arg(item, "text");
        GtkWidget* w = nullptr;
        const char* command = editing_command(kind);
        if (kind == "separator") {
            w = gtk_separator_menu_item_new();
        } else if (kind == "submenu") {
            w = gtk_menu_item_new_with_label(text.c_str());
            const json::Value* children = item.find("items");
            const json::Array empty;
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(w),
                                      page_menu(children && children->as_array() ? *children->as_array() : empty, reply));
        } else if (command) {
            w = text.empty() ? gtk_menu_item_new_with_mnemonic(predefined_label(kind))
                             : gtk_menu_item_new_with_label(text.c_str());
        } else if (kind == "check") {
            w = gtk_check_menu_item_new_with_label(text.c_str());
            // Must come before "activate" is connected: setting the mark makes GTK emit that
            // signal, which would answer the page with this item before the menu is even shown.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), bool_arg(item, "checked"));
        } else {
            w = gtk_menu_item_new_with_label(text.c_str());
        }
        if (kind != "separator" && kind != "submenu") {
            // A predefined item answers with its kind, such as "copy", and any other with the id
            // the page gave it. Separators and submenu parents get no handler, as they are not a
            // choice.
            auto* pick = new MenuPick{reply, command ? kind : text_arg(item, "id"), command};
            g_signal_connect_data(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                      auto* p = static_cast<MenuPick*>(data);
                                      if (p->editing_command && p->menu->view) {
                                          webkit_web_view_execute_editing_command(p->menu->view, p->editing_command);
                                      }
                                      p->menu->answer(json_text(p->id));
                                  }),
                                  pick, [](gpointer data, GClosure*) { delete static_cast<MenuPick*>(data); },
                                  GConnectFlags{});
        }
        const json::Value* enabled = item.find("enabled");
        // An item is greyed out only by an explicit false; a missing or non-boolean "enabled"
        // leaves it usable.
        gtk_widget_set_sensitive(w, !(enabled && enabled->as_bool() && !*enabled->as_bool()));
        gtk_widget_show(w);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    return menu;
}

// Shows the menu at the pointer and answers the picked id, or null when it closes without a pick.
// On a pick, "activate" answers first and the queued null then finds the reply used up; on a
// dismissal the null is the answer.
void popup_page_menu(const json::Value& args, PageOpWindow& t, PageOpReply reply) {
    const json::Value* items = args.find("items");
    if (!items || !items->as_array()) return reply(PageOpAnswer::refused("items must be a list"));
    auto shared = std::make_shared<MenuReply>(MenuReply{std::move(reply), t.view});
    GtkWidget* menu = page_menu(*items->as_array(), shared);
    gtk_menu_attach_to_widget(GTK_MENU(menu), t.window, nullptr);
    auto* closing = new std::shared_ptr<MenuReply>(shared);
    g_signal_connect_data(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer data) {
                              // "activate" of the picked item follows "deactivate": answer after it.
                              auto* keep = new std::shared_ptr<MenuReply>(*static_cast<std::shared_ptr<MenuReply>*>(data));
                              g_idle_add(+[](gpointer p) -> gboolean {
                                  std::unique_ptr<std::shared_ptr<MenuReply>> r(static_cast<std::shared_ptr<MenuReply>*>(p));
                                  (*r)->answer("null");
                                  return G_SOURCE_REMOVE;
                              }, keep);
                              // The menu is destroyed from the idle queue too, because doing it
                              // inside "deactivate" would take the picked item away before its
                              // "activate". Both idles have the same priority and run in the order
                              // added: answer, then destroy.
                              g_idle_add(+[](gpointer p) -> gboolean {
                                  gtk_widget_destroy(GTK_WIDGET(p));
                                  return G_SOURCE_REMOVE;
                              }, m);
                          }),
                          closing, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<MenuReply>*>(data); },
                          GConnectFlags{});
    // At the pointer over the view; a call from a page has no triggering GDK event.
    GdkWindow* over = gtk_widget_get_window(GTK_WIDGET(t.view));
    // A rectangle of one pixel at the top left, used as it is when the pointer cannot be asked.
    // Otherwise x and y become the pointer's place relative to the view's window, and the menu's
    // top left corner is put there.
    GdkRectangle at{0, 0, 1, 1};
    if (over != nullptr) {
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(over)));
        if (pointer) gdk_window_get_device_position(over, pointer, &at.x, &at.y, nullptr);
    } else {
        over = gtk_widget_get_window(t.window);
    }
    gtk_menu_popup_at_rect(GTK_MENU(menu), over, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
}

// ---- Window dragging, links ----------------------------------------------------------------

PageOpAnswer start_dragging(PageOpWindow& t) {
    // The window manager takes over the drag from a real press and needs its button, root position
    // and time. Button 0 means that no press was recorded.
    if (t.press.button == 0) return PageOpAnswer::refused("no button is pressed");
    gtk_window_begin_move_drag(GTK_WINDOW(t.window), static_cast<gint>(t.press.button), t.press.x_root,
                               t.press.y_root, t.press.time);
    return PageOpAnswer::value("null");
}

// Hands the address to the desktop's default program. The launch context comes from the window's
// own display so that the program opens there; a failure goes to the page with GLib's text.
PageOpAnswer open_url(const json::Value& args, PageOpWindow& t) {
    const std::string url = page_op_url(args);
    GError* error = nullptr;
    GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gtk_widget_get_display(t.window));
    const gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), G_APP_LAUNCH_CONTEXT(launch), &error);
    g_object_unref(launch);
    if (!ok) {
        std::string text = error ? error->message : "no program opens the address";
        g_clear_error(&error);
        return PageOpAnswer::refused(text);
    }
    return PageOpAnswer::value("null");
}

}  // namespace

void start_in_folder(GtkFileChooser* chooser, const std::filesystem::path& suggested) {
    std::error_code ec;
    for (const std::filesystem::path& folder :
         {suggested, std::filesystem::path(last_dialog_folder()), std::filesystem::path(g_get_home_dir())}) {
        // Empty paths are not absolute, so a missing suggestion or a folder not yet remembered is
        // passed over. The error code keeps an unreadable path from throwing; such a path just
        // counts as no folder.
        if (folder.is_absolute() && std::filesystem::is_directory(folder, ec) &&
            gtk_file_chooser_set_current_folder(chooser, folder.c_str())) {
            return;
        }
    }
}

// A picked folder is remembered by its parent: after "/home/a/Docs" the next dialog starts in
// "/home/a". A path without a parent leaves the old value.
void remember_pick(const std::filesystem::path& picked) {
    if (picked.has_parent_path()) last_dialog_folder() = picked.parent_path().string();
}

PageOpAnswer PageOpAnswer::refused(std::string_view text) { return {false, json_text(text)}; }

std::string page_op_url(const json::Value& args) { return text_arg(args, "url"); }

// The args and the target are used only until this returns; handlers that answer later copy what
// they need first. An operation that matches no branch is refused by name, so a new one has to be
// added here to work.
void run_page_op(std::string_view operation, const json::Value& args, PageOpWindow& target, PageOpReply reply) {
    if (operation == op::kListen || operation == op::kUnlisten) return reply(PageOpAnswer::value("null"));
    if (operation == op::kPathJoin) return reply(path_join(args));
    if (operation == op::kPathSplit) return reply(path_split(args));
    if (operation == op::kMessageDialog) return message_dialog(args, target, std::move(reply));
    if (operation == op::kOpenDialog) return file_dialog(args, target, std::move(reply), false);
    if (operation == op::kSaveDialog) return file_dialog(args, target, std::move(reply), true);
    if (operation == op::kPopupMenu) return popup_page_menu(args, target, std::move(reply));
    if (operation == op::kStartDragging) return reply(start_dragging(target));
    if (operation == op::kDragDrop) {
        target.drag_drop_listening = true;
        return reply(PageOpAnswer::value("null"));
    }
    if (operation == op::kOpenUrl) return reply(open_url(args, target));
    reply(PageOpAnswer::refused(std::string(operation) + " is not allowed"));
}

std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris) {
    std::vector<std::string> out;
    for (const std::string& uri : uris) {
        char* host = nullptr;
        char* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
        const bool local = host == nullptr || std::string_view(host).empty() || std::string_view(host) == "localhost";
        if (path && local) out.emplace_back(path);
        g_free(path);
        g_free(host);
    }
    return out;
}

// The four keys are written every time; without paths the list is empty, not absent.
std::string drag_drop_payload(std::string_view type, const std::vector<std::string>& paths, double x, double y) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string(type);
    w.key("paths");
    w.begin_array();
    for (const std::string& p : paths) w.string(p);
    w.end_array();
    w.key("x");
    w.f64(x);
    w.key("y");
    w.f64(y);
    w.end_object();
    return out;
}

}  // namespace dovar::shell::gtk
