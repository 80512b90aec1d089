#include "dovar/shell/app_main.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/folder_commands.hpp"
#include "dovar/commands/type_commands.hpp"
#include "dovar/commands/storage_commands.hpp"
#include "dovar/commands/window_commands.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/library/startup_passes.hpp"
#include "dovar/platform/headless_shell.hpp"
#include "dovar/shell/deep_links.hpp"
#include "dovar/shell/extensions.hpp"
#include "dovar/shell/gtk_shell.hpp"
#include "dovar/shell/menu.hpp"
#include "dovar/shell/pill.hpp"
#include "dovar/shell/tray.hpp"

namespace dovar::shell {

// ---- Deep links and extension registration ----
namespace {
// The registration thread notifies through the shell that step 29 saw.
std::atomic<platform::Shell*> g_links_shell{nullptr};
}  // namespace
// ---- end deep links and extension registration ----

StartupSteps program_startup_steps() {
    StartupSteps steps;
    // Filled as their areas arrive: 12-14 account, activity reports and the
    // application context; 15, 16, 18 the recording store; 17 intake; 19 the
    // knowledge worker; 20 sync; 21, 24, 25, 29, 30 the desktop shell; 26
    // dictation; 28 search.

    // ---- Recording store passes (15, 16, 18) ----
    steps.age_pass = [](StepContext&) -> Status {
        delete_expired_recordings();
        return {};
    };
    steps.failed_recognition_pass = [](StepContext&) -> Status {
        delete_failed_recognitions();
        return {};
    };
    steps.scratch_folders = [](StepContext&) -> Status {
        clean_recording_scratch_folders();
        return {};
    };
    // ---- end recording store passes ----

    // ---- Menus, tray and pill window (21, 24, 25) ----
    steps.app_menu = [](StepContext& c) { return build_app_menu(c.shell); };
    steps.tray = [](StepContext& c) { return create_tray(c.shell); };
    steps.pill_window = [](StepContext& c) { return create_pill_window(c.shell); };
    // ---- end menus, tray and pill window ----

    // ---- Deep links and extension registration (29, 30) ----
    steps.deep_links = [](StepContext& c) {
        g_links_shell.store(&c.shell);
        return setup_deep_links(c.shell);
    };
    steps.register_app_extensions = [] {
        ExtensionRegistrationOptions options;
        options.notify = [](std::string title, std::string body) {
            if (platform::Shell* shell = g_links_shell.load()) (void)shell->show_notification(title, body);
        };
        register_app_extensions(options);
    };
    // ---- end deep links and extension registration ----
    return steps;
}

ShellHooks program_shell_hooks() {
    ShellHooks hooks;
    // Filled as their areas arrive: intake and the stored-audio scheme; the
    // recogniser and language-model warm-up and releases; the dictation
    // controller; pill placement and bar visibility; the menus.
    return hooks;
}

Status register_program_commands(commands::Dispatcher& dispatcher) {
    if (auto s = commands::register_storage_commands(dispatcher); !s) return s;
    // ---- Diagnostics view and export, show_main ----
    if (auto s = commands::register_window_commands(dispatcher); !s) return s;
    // ---- end diagnostics view and export, show_main ----
    if (auto s = commands::register_folder_commands(dispatcher); !s) return s;
    if (auto s = commands::register_type_commands(dispatcher); !s) return s;
    return {};
}

namespace {

[[noreturn]] void end_process(int code) {
    // Workers and blocking tasks may still run; the process ends around them.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

void app_main(int argc, char** argv) {
    if (auto registered = register_program_commands(commands::command_dispatcher()); !registered) {
        std::fputs("Dovar Ziror could not start.\n", stderr);
        end_process(1);
    }
    // ---- Recording store: original names for the blob migration, the statistics drop for the wipe ----
    install_library_services();
    // ---- end recording store ----
    // Locking the app closes open folders and drops the recording-type caches.
    install_folder_lock_services();
    install_recording_type_services();
    // Lives as long as the process: threads started from it never stop.
    static App app;
    app.steps = program_startup_steps();
    app.hooks = program_shell_hooks();
    // ---- Menus: every item of every menu reaches one handler ----
    app.hooks.menu_event = [](platform::Shell& shell, std::string_view item_id) {
        static const MenuActions actions = program_menu_actions(app);
        handle_menu_event(shell, item_id, actions);
    };
    // ---- end menus ----
    // ---- desktop shell: GTK when a display opens, else the headless one ----
    app.make_shell = [] { return gtk::make_program_shell(); };
    // ---- end desktop shell ----
    app.end_process = [](int code) { end_process(code); };
    std::vector<std::string> arguments(argv, argv + argc);
    end_process(run_app(arguments, app));
}

}  // namespace dovar::shell
