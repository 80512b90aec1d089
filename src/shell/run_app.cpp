/*
 * Starts the desktop program and carries it to its exit code. run_app sorts the arguments, then
 * either runs the uninstall cleanup without a shell or makes a shell, lets assemble_shell attach
 * the handlers, builds the application context on a thread of its own and hands it to the shell's
 * event loop. The handlers refer back to the App for their hooks, so it must outlive the shell.
 * The rest builds the context and the capability for the cloud address, and answers requests for
 * stored audio.
 */
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dovar/commands/dispatch.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/headless_shell.hpp"
#include "dovar/platform/trash.hpp"
#include "dovar/shell/app.hpp"
#include "dovar/shell/frontend_assets.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/uninstall.hpp"
#include "window_icon.h"

namespace dovar::shell {

namespace {

// 32 x 32 RGBA, the app icon at window-icon size.
platform::WindowIcon default_window_icon() {
    platform::WindowIcon icon;
    icon.width = 32;
    icon.height = 32;
    icon.rgba.assign(embedded::window_icon_32.begin(), embedded::window_icon_32.end());
    return icon;
}

}  // namespace

platform::AppContext build_app_context() {
    platform::AppContext context;
    context.product_name = std::string(kProductName);
    context.version = std::string(kAppVersion);
    context.identifier = std::string(kBundleIdentifier);
    context.windows.push_back(platform::AppWindowConfig{
        .label = "main",
        .url = "index.html",
        .title = std::string(kProductName),
        .width = 1200,
        .height = 800,
        .min_width = 960,
        .min_height = 640,
        .visible = false,
    });
    // One scheme is registered here; the deep-link plugin itself is registered in assemble_shell.
    context.deep_link_schemes.emplace_back(kDeepLinkScheme);
    context.security_policy = std::string(kSecurityPolicy);
    context.build.dev_server_url = std::string(kDevServerUrl);
    context.build.frontend_output = "../dist";
    context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                            "icons/icon.ico"};
    // The version stands here twice, as the text kAppVersion and as the numbers 0, 3 and 2, so a
    // new version has to change both.
    context.package = platform::PackageInfo{
        .name = std::string(kProductName),
        .version = std::string(kAppVersion),
        .major = 0,
        .minor = 3,
        .patch = 2,
        .pre_release = {},
        .build = {},
        .authors = std::string(kAppAuthors),
        .description = std::string(kAppDescription),
        .package_name = std::string(kPackageName),
    };
    context.default_window_icon = default_window_icon();
    context.grants = platform::ShellGrants({platform::static_page_capability(web_app_hosts())});
    return context;
}

// The assets are checked before the context is built, so a bad set comes back as an error and
// never as a half-filled context.
Result<platform::AppContext> build_app_context(platform::FrontendAssets assets) {
    if (auto checked = check_frontend_assets(assets); !checked) return std::unexpected(std::move(checked.error()));
    platform::AppContext context = build_app_context();
    context.frontend_assets = assets;
    return context;
}

std::vector<std::string> web_app_hosts() { return {DOVAR_WEBAPP_HOST, DOVAR_WEBAPP_TEST_HOST}; }

// There are three outcomes: an error when the address cannot be resolved or yields no capability,
// an empty optional when there is no resolver, and otherwise the capability. Callers have to test
// both layers.
Result<std::optional<platform::Capability>> cloud_base_grant(const std::function<Result<CloudBase>()>& resolve) {
    if (!resolve) return std::nullopt;
    auto base = resolve();
    if (!base) return std::unexpected(std::move(base.error()));
    auto capability = platform::cloud_base_capability(base->webApp);
    if (!capability) return fail(ErrorCode::E_APP_01, "cloud base");
    return capability;
}

Status add_cloud_base_grant(platform::Shell& shell, const std::function<Result<CloudBase>()>& resolve) {
    auto grant = cloud_base_grant(resolve);
    if (!grant) return std::unexpected(std::move(grant.error()));
    // No resolver means nothing to grant, which is a success and leaves the shell's capabilities
    // as they were.
    if (!*grant) return {};
    return shell.add_capability(std::move(**grant));
}

void run_purge_mode() {
    const storage::AppPaths paths = storage::app_library_paths(default_data_folder());
    // Without a handle every step that needs the running shell is left out;
    // the report goes nowhere.
    (void)storage::run_uninstall_cleanup(nullptr, paths.data_folder, paths.library_folders);
}

namespace {

void serve_scheme_request(platform::SchemeRequest request, platform::SchemeResponder responder,
                          const std::string& label, const App& app) {
    // Worked out before the thread starts, because label is a reference to a string that may be
    // gone once the caller returns.
    const bool from_main = label == "main";
    // Owned here until the thread has started, so that a thread that cannot
    // start still gets its answer.
    struct Pending {
        platform::SchemeRequest request;
        platform::SchemeResponder responder;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(request), std::move(responder)});
    // The job moves the request and responder out of the shared block. If the thread never
    // started, nothing has been moved, and the responder is still there for the 500 below.
    const Status started = app.start_thread(ThreadJob::StoredAudioRequest, [pending, from_main, &app] {
        if (app.hooks.serve_stored_audio) {
            app.hooks.serve_stored_audio(std::move(pending->request), std::move(pending->responder), from_main);
        } else {
            // Without a hook the request still gets an answer, a 404, so the page is not left
            // waiting.
            pending->responder.respond(platform::SchemeResponse{404, {}, {}});
        }
    });
    if (!started) pending->responder.respond(platform::SchemeResponse{500, {}, {}});
}

}  // namespace

// Must run before the shell is built, since it supplies the setup hook and the handlers. They
// capture app by reference and look its hooks up when an event arrives, so an empty hook is tested
// at that moment.
void assemble_shell(platform::Shell& shell, const App& app) {
    for (std::string_view plugin : {"dialog", "notification", "opener", "autostart", "deep-link"}) {
        shell.register_plugin(plugin);
    }
    shell.set_menu_event_handler([&app](platform::Shell& s, std::string_view item) {
        if (app.hooks.menu_event) app.hooks.menu_event(s, item);
    });
    shell.register_async_uri_scheme(kStoredAudioScheme,
                                    [&app](platform::SchemeRequest request, platform::SchemeResponder responder,
                                           std::string label) {
                                        serve_scheme_request(std::move(request), std::move(responder), label, app);
                                    });
    shell.set_setup_hook([&app](platform::Shell& s) { return app_setup(s, app); });
    shell.set_window_event_handler([&app](platform::Shell& s, std::string_view label, platform::WindowEvent& event) {
        handle_window_event(s, label, event, app);
    });
    // The dispatcher is chosen once, here, with the program's own as the default. The lock state
    // is instead passed on as a function, so it can be asked for with each command and a lock set
    // later still takes effect.
    commands::Dispatcher* dispatcher = app.dispatcher != nullptr ? app.dispatcher : &commands::command_dispatcher();
    shell.set_command_handler([dispatcher, &app](platform::CommandCall& call) {
        return commands::lock_gate(
            call, [dispatcher](platform::CommandCall& c) { return dispatcher->dispatch(c); },
            [&app] { return app.is_app_locked ? app.is_app_locked() : storage::is_app_locked(); });
    });
    // The system ending the program: a running dictation is stopped and saved first.
    shell.set_termination_handler([&app](platform::Shell& s) { request_quit(s, true, app); });
}

int run_app(std::span<const std::string> arguments, const App& app) {
    bool purge = false;
    bool from_uninstaller = false;
    std::vector<std::string> passed_on;
    for (const std::string& a : arguments) {
        // Both flags are taken out wherever they stand and are not passed to the shell; other
        // arguments keep their order.
        if (a == kPurgeFlag) {
            purge = true;
        } else if (a == kFromUninstallerFlag) {
            from_uninstaller = true;
        } else {
            passed_on.push_back(a);
        }
    }
    // Both flags together mean cleaning up and leaving before a shell exists. The purge flag alone
    // starts the program normally with an uninstall reason pending, and the uninstaller flag alone
    // has no effect.
    if (purge && from_uninstaller) {
        run_purge_mode();
        return 0;
    }
    if (purge) platform::set_pending_uninstall_reason("uninstall");

    std::shared_ptr<platform::Shell> shell =
        app.make_shell ? app.make_shell() : std::make_shared<platform::HeadlessShell>();
    shell->set_arguments(std::move(passed_on));
    assemble_shell(*shell, app);

    std::optional<platform::AppContext> context;
    bool context_failed = false;
    // The context is built on a thread with a chosen stack size. Its results land in locals
    // captured by reference, so they may be read only once that thread has ended.
    const Status started = app.run_joined_thread(
        [&] {
            // An exception that leaves a thread's function ends the process, so it is turned into
            // the flag and reported below.
            try {
                if (app.frontend_assets) {
                    if (auto built = build_app_context(*app.frontend_assets)) {
                        context = std::move(*built);
                    } else {
                        context_failed = true;
                    }
                } else {
                    context = build_app_context();
                }
            } catch (...) {
                context_failed = true;
            }
        },
        kContextThreadStackBytes, kContextThreadName);
    if (!started) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        return 101;
    }
    // From here on failures differ by exit code: 101 when the context could not be made, 1 when
    // the shell could not be built or its loop failed.
    if (context_failed || !context) {
        std::fputs("The generated application context failed during creation.\n", stderr);
        return 101;
    }

    if (!shell->build(std::move(*context))) {
        std::fputs("Dovar Ziror could not start.\n", stderr);
        return 1;
    }
    auto outcome = shell->run([&app](platform::Shell& s, platform::RunEvent& event) { handle_run_event(s, event, app); });
    if (!outcome) {
        const std::string line = "Dovar Ziror could not start: " + std::string(outcome.error().code) + " " +
                                 outcome.error().message + "\n";
        std::fputs(line.c_str(), stderr);
        return 1;
    }
    // On a normal end the event loop's own result becomes the exit code.
    return *outcome;
}

}  // namespace dovar::shell
