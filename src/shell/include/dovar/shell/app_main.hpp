#pragma once
// The composition root of dovar-voice: which area fills which start-up step,
// which shell hook and which commands. Areas are wired in here, by hand;
// nothing registers itself.

#include <functional>
#include <memory>

#include "dovar/common/error.hpp"
#include "dovar/platform/frontend_assets.hpp"
#include "dovar/shell/app.hpp"

namespace dovar::commands {
class Dispatcher;
}

namespace dovar::shell {

StartupSteps program_startup_steps();
// The recording store's passes (15, 16, 18): the index repair and the age
// pass, failed recognitions, the scratch folders. Part of the program's
// steps; the test harness runs them too.
void add_recording_store_steps(StartupSteps& steps);
ShellHooks program_shell_hooks();

// The areas' hooks into each other that need no shell: store services and
// follow-ups, the caches locking drops, sync, model selection, installation
// and releases, embedding, anonymisation's model pass, the type-change jobs.
// The test harness installs the same.
void install_area_services();

// Every command body the program has so far.
Status register_program_commands(commands::Dispatcher& dispatcher);

// The program as `main` runs it, with the front-end table the program was
// built with (only dovar-voice links the generated one); does not return.
[[noreturn]] void app_main(int argc, char** argv, const platform::FrontendAssets& frontend_assets);
// The same for a check that drives the running program: `made` gets the
// program's shell as soon as it exists, before the start.
[[noreturn]] void app_main(int argc, char** argv, const platform::FrontendAssets& frontend_assets,
                           std::function<void(std::shared_ptr<platform::Shell>)> made);

}  // namespace dovar::shell
