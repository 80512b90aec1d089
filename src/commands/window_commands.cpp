#include "dovar/commands/window_commands.hpp"

#include <string>

#include "dovar/commands/dispatch.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/diagnostics_export.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::commands {

Status register_window_commands(Dispatcher& d) {
    // The dispatcher writes "diag.view" before the body reads the log, so the
    // answer holds this call's own event.
    if (auto s = d.register_sync(
            "diagnostics_view", no_args,
            []() -> Outcome {
                auto log = storage::read_diagnostic_log();
                if (!log) return std::unexpected(std::move(log.error()));
                const std::string installation = storage::get_current_settings().installationId;
                return Reply::json_text(storage::diagnostics_view_json(*log, installation));
            },
            {.ui_action = "diag.view"});
        !s) {
        return s;
    }
    if (auto s = d.register_sync(
            "diagnostics_export", args(Arg<std::string>{"path"}),
            [](const std::string& path) -> Status {
                return storage::record_export("diagnostics", [&] { return storage::export_diagnostics(path); });
            },
            {.ui_action = "diag.download"});
        !s) {
        return s;
    }
    return d.register_sync("show_main", no_args, []() -> Status {
        platform::show_main_window();
        return {};
    });
}

}  // namespace dovar::commands
