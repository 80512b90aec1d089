#pragma once
// The shell operations a page may call through __dovarHost.shell, once the
// grants let it, and the file drags a page can listen to. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/json_value.hpp"

namespace dovar::shell::gtk {

// The answer to the page: a JSON value, or a refusal text.
struct PageOpAnswer {
    bool ok = true;
    std::string json = "null";  // ok: the value; else a JSON string with the text
    static PageOpAnswer value(std::string json_text) { return {true, std::move(json_text)}; }
    static PageOpAnswer refused(std::string_view text);
};
using PageOpReply = std::function<void(PageOpAnswer)>;

// The last button press on the view, for window dragging.
struct PressFacts {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
};

struct PageOpWindow {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    PressFacts press;
    bool drag_drop_listening = false;
};

// Runs one granted operation; the reply comes once, maybe later (dialogs, menus).
void run_page_op(std::string_view op, const json::Value& args, PageOpWindow& target, PageOpReply reply);

// File dialogs open in `suggested` when it is a folder, else in the folder
// that held the last pick, else in the home folder; never on GTK's "Recent",
// where a typed path is not taken.
void start_in_folder(GtkFileChooser* chooser, const std::filesystem::path& suggested);
// Keeps the folder that holds what a dialog picked for the next one.
void remember_pick(const std::filesystem::path& picked);

// The open_url argument ("url"), for the scope check; empty when absent.
std::string page_op_url(const json::Value& args);

// Local paths of file URIs; other hosts than none or "localhost" are dropped.
std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris);

// A save dialog's answer with the extension of the format to be written
// (the first of the first filter) added when the typed name has none (a dot
// inside the words, as in "Dr. Brown", is none); the name as typed when it
// has one, or when there is no such extension.
std::string save_path_with_extension(std::string_view chosen, const json::Value& filters);

// The drag-drop event of a window: {"type","paths","x","y"}.
std::string drag_drop_payload(std::string_view type, const std::vector<std::string>& paths, double x, double y);

inline constexpr std::string_view kDragDropEvent = "dovar://drag-drop";

}  // namespace dovar::shell::gtk
