#include "dovar/shell/app_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/storage_commands.hpp"
#include "dovar/platform/headless_shell.hpp"

namespace dovar::shell {

StartupSteps program_startup_steps() {
    StartupSteps steps;
    // Filled as their areas arrive: 12-14 account, activity reports and the
    // application context; 15, 16, 18 the recording store; 17 intake; 19 the
    // knowledge worker; 20 sync; 21, 24, 25, 29, 30 the desktop shell; 26
    // dictation; 28 search.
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
    return commands::register_storage_commands(dispatcher);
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
    // Lives as long as the process: threads started from it never stop.
    static App app;
    app.steps = program_startup_steps();
    app.hooks = program_shell_hooks();
    app.make_shell = [] { return std::make_shared<platform::HeadlessShell>(); };
    app.end_process = [](int code) { end_process(code); };
    std::vector<std::string> arguments(argv, argv + argc);
    end_process(run_app(arguments, app));
}

}  // namespace dovar::shell
