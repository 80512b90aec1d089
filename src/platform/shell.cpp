#include "dovar/platform/shell.hpp"

#include "dovar/common/json_writer.hpp"
#include "dovar/platform/data_folder.hpp"

namespace dovar::platform {

Result<std::filesystem::path> Shell::app_data_folder() { return default_data_folder(); }

void show_main_window(Shell& shell) {
    if (!shell.has_window("main")) return;
    (void)shell.show_window("main");
    (void)shell.unminimize_window("main");
    (void)shell.focus_window("main");
}

Status emit_string_event(Shell& shell, std::string_view event, std::string_view text) {
    std::string payload;
    json::Writer w(payload);
    w.string(text);
    return shell.emit_all(event, payload);
}

}  // namespace dovar::platform
