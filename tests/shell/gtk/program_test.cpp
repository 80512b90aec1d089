// The program as app_main assembles it (its steps, hooks, commands and menu
// actions) on the desktop shell in a real X server, checked from its pages and
// from outside: the lock gate behind the bridge, the password dialog, the
// accelerators, the pill's click-through, deep links and files handed over by
// a second start of the real dovar-voice, and the quit.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dovar/commands/dispatch.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/shell/app.hpp"
#include "dovar/shell/app_main.hpp"
#include "dovar/shell/gtk_shell.hpp"
#include "dovar/shell/menu.hpp"
#include "dovar/shell/pill.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "gtk_test_shell.h"
#include "recorder_page.h"
#include "x11_check.h"
#include "support/test_paths.h"

namespace dovar::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using gtk::check::wait_until;
using gtk::check::xdotool;

int run_shell_command(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string last_diagnostics_type() {
    std::vector<fs::path> days;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_path("diagnose"), ec)) days.push_back(e.path());
    std::sort(days.begin(), days.end());
    if (days.empty()) return "no log";
    auto records = storage::read_day_file_records(days.back());
    if (!records || records->empty()) return "unreadable";
    const auto& r = records->back();
    auto v = json::parse_value(std::string_view(reinterpret_cast<const char*>(r.data()), r.size()));
    const json::Value* event = v ? v->find("event") : nullptr;
    const json::Value* type = event != nullptr ? event->find("type") : nullptr;
    return type != nullptr && type->is_string() ? *type->as_string() : "?";
}

// The handler of our scheme, installed for this user as a desktop would.
bool install_desktop_file(const fs::path& home) {
    const fs::path apps = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
    fs::create_directories(apps);
    return run_shell_command("desktop-file-install --dir='" + apps.string() + "' '" + DOVAR_DESKTOP_FILE + "'") == 0 &&
           run_shell_command("update-desktop-database '" + apps.string() + "'") == 0 &&
           run_shell_command("cd '" + home.string() +
                             "' && xdg-mime default org.kelpwerk.dovar-voice.desktop x-scheme-handler/rozadezovu") == 0;
}

constexpr const char* kClickRecorder =
    "if (!window.__clicks) { window.__clicks = {n: 0}; "
    "document.addEventListener('mousedown', () => { window.__clicks.n++; }, true); } "
    "window.__clicks.n = 0; return true;";

int clicks(gtk::GtkShell& shell, std::string_view label) {
    auto n = shell.evaluate_script(label, "return window.__clicks ? window.__clicks.n : -1;");
    return n ? std::atoi(n->c_str()) : -1;
}

TEST(ShellGtkProgram, TheAssembledProgramOnTheDesktop) {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("XDG_DATA_HOME") == nullptr)
        GTEST_SKIP() << "needs the X server and the private HOME of run_gtk_tests.sh";
    const fs::path home = std::getenv("HOME");

    // Started with a lock file that switches the app lock on.
    set_data_folder(default_data_folder());
    fs::create_directories(data_folder());
    ASSERT_TRUE(storage::write_lock_state({true, 15}));
    clear_data_folder();
    ASSERT_TRUE(install_desktop_file(home));
    { std::ofstream(home / "a.wav") << "RIFF"; }
    const std::string path_env = fs::path(DOVAR_VOICE_PROGRAM).parent_path().string() + ":" + std::getenv("PATH");
    setenv("PATH", path_env.c_str(), 1);

    // As app_main assembles it, with the shell kept for looking at its pages
    // and the files handed to intake recorded.
    ASSERT_TRUE(register_program_commands(commands::command_dispatcher()));
    install_library_services();
    install_folder_lock_services();
    install_recording_type_services();
    static App app;
    app.steps = program_startup_steps();
    app.hooks = program_shell_hooks();
    app.hooks.menu_event = [](platform::Shell& shell, std::string_view item_id) {
        static const MenuActions actions = program_menu_actions(app);
        handle_menu_event(shell, item_id, actions);
    };
    std::mutex mutex;
    std::vector<std::string> intake;
    app.hooks.enqueue_intake_files = [&, real = app.hooks.enqueue_intake_files](std::vector<std::string> paths,
                                                                                 std::string_view kind) {
        {
            std::lock_guard lock(mutex);
            intake.insert(intake.end(), paths.begin(), paths.end());
        }
        if (real) real(std::move(paths), kind);
    };
    std::shared_ptr<platform::Shell> any_shell;
    std::shared_ptr<gtk::GtkShell> gtk_shell;
    app.make_shell = [&] {
        any_shell = gtk::make_program_shell();
        gtk_shell = std::dynamic_pointer_cast<gtk::GtkShell>(any_shell);
        return any_shell;
    };
    std::atomic<bool> returned{false};
    std::atomic<int> ended_with{-1};
    app.end_process = [&](int code) { ended_with = code; };
    // The recorder page in place of the front-end build.
    static auto pages = testing::recorder_page_assets();
    app.frontend_assets = pages.assets();

    testing::DriverChecks expect;
    auto checks = [&] {
        if (!wait_until([&] { return gtk_shell != nullptr; }, 10s)) return expect(false, "no desktop shell");
        gtk::GtkShell& shell = *gtk_shell;
        expect(wait_until([&] { return shell.page_loaded("main") && shell.page_loaded("pill"); }, 20s), "pages load");
        expect(wait_until([&] { return shell.window_visible("main").value_or(false); }), "main shown at the end of start-up");

        // The lock gate behind the real bridge: locked from the start.
        auto view = shell.evaluate_script(
            "main", R"(try { await window.__dovarHost.invoke("diagnostics_view"); return "resolved"; } catch (e) { return e.code; })");
        expect(view == Result<std::string>(R"("E-LOCK-01")"), "diagnostics_view while locked: " + view.value_or("?"));

        // Unlocking asks in the dialog; a cancel is a refusal, not "unavailable".
        std::thread unlock([&] {
            auto answer = shell.evaluate_script(
                "main", R"(try { await window.__dovarHost.invoke("lock_unlock"); return "resolved"; } catch (e) { return e.code; })",
                30s);
            expect(answer == Result<std::string>(R"("E-LOCK-02")"), "lock_unlock cancelled: " + answer.value_or("?"));
        });
        const auto dialog = gtk::check::wait_for_password_dialog(shell);
        expect(dialog.has_value(), "lock_unlock shows the password dialog");
        if (dialog) {
            expect(dialog->reason == "unlock Dovar Ziror", "unlock reason: " + dialog->reason);
            expect(dialog->parent_xid != 0 && dialog->parent_xid == shell.x11_window_id("main").value_or(0),
                   "the dialog belongs to the main window");
            expect(gtk::check::type_into(dialog->xid, "", "Escape"), "Escape");
        }
        unlock.join();

        // A deep link opened through the desktop reaches the page.
        expect(run_shell_command("gio open rozadezovu://settings") == 0, "gio open");
        auto navigated = [&](std::string_view want) {
            return wait_until([&] {
                return shell.evaluate_script("main", "return window.__dovarPage.navigate;").value_or("?") == want;
            }, 15s);
        };
        expect(navigated(R"(["settings"])"), "the deep link navigates to settings");

        // A second start hands its one file to the first and ends with 0.
        expect(run_shell_command("cd '" + home.string() + "' && dovar-voice a.wav") == 0, "second start exits 0");
        expect(wait_until([&] {
            std::lock_guard lock(mutex);
            return !intake.empty();
        }, 15s), "the file reaches intake");
        {
            std::lock_guard lock(mutex);
            expect(intake == std::vector<std::string>{(home / "a.wav").string()}, "exactly the one file");
        }

        // Ctrl+, in the main window.
        (void)shell.evaluate_script("main", "window.__dovarPage.navigate.length = 0; return true;");
        const auto main_xid = shell.x11_window_id("main");
        expect(main_xid && gtk::check::type_into(*main_xid, "", "ctrl+comma"), "Ctrl+,");
        expect(navigated(R"(["settings"])"), "Ctrl+, navigates to settings");

        // The pill (shown here as dictation will) lets clicks through outside
        // its drawn part and takes them inside it.
        // Placed at its anchor under the move guard, so the watcher takes none
        // of it for a drag; the main window lies beneath its upper edge.
        const auto monitors = shell.monitors();
        expect(monitors && !monitors->empty(), "monitors");
        const platform::WindowPosition at =
            anchored_pill_position("bottom-center", monitors && !monitors->empty() ? monitors->front().work_area
                                                                                  : platform::ScreenRect{0, 0, 1600, 1000}, 1);
        platform::pill_move_guard.store(true);
        expect(shell.show_window("pill").has_value(), "show the pill");
        expect(shell.set_window_position("pill", at).has_value(), "place the pill");
        release_pill_move_guard();
        expect(wait_until([&] {
            return shell.window_visible("pill").value_or(false) &&
                   shell.window_outer_position("pill").value_or(platform::WindowPosition{}) == at;
        }), "the pill is shown at its anchor");
        (void)shell.evaluate_script("main", kClickRecorder);
        (void)shell.evaluate_script("pill", kClickRecorder);
        // What the pill page reports it draws, the default capsule; without a
        // compositor the window shows only that.
        expect(shell.set_window_shape("pill", {24, 24, 352, 64, 32}).has_value(), "the pill's drawn shape");
        {
            const std::string border = std::to_string(at.x + 6) + " " + std::to_string(at.y + 6);
            const std::string middle = std::to_string(at.x + 200) + " " + std::to_string(at.y + 56);
            // Clicks until the page counts one: the watcher needs a round to
            // follow the pointer. (mousemove --sync waits long when the
            // pointer is already there, so it moves once.)
            auto click_until = [&](const std::string& where, std::string_view label) {
                if (!xdotool("mousemove --sync " + where)) return false;
                return wait_until([&] {
                    (void)xdotool("click 1");
                    return wait_until([&] { return clicks(shell, label) > 0; }, 200ms);
                }, 10s);
            };
            expect(click_until(border, "main"), "a click on the pill's border lands on the main window");
            (void)shell.evaluate_script("main", kClickRecorder);
            (void)shell.evaluate_script("pill", kClickRecorder);
            expect(xdotool("click 1") && wait_until([&] { return clicks(shell, "main") == 1; }, 2s) &&
                       clicks(shell, "pill") == 0,
                   "settled: the border click goes below only");
            expect(click_until(middle, "pill"), "a click on the drawn pill reaches the pill");
            expect(pill_held.load(), "pill_held while the pointer is over it");
        }
        auto depth = shell.x11_window_id("pill");
        expect(depth && run_shell_command("xwininfo -id " + std::to_string(*depth) + " | grep -q 'Depth: 32'") == 0,
               "the pill has an RGBA visual");

        // Ctrl+Q quits (nothing records).
        expect(main_xid && gtk::check::type_into(*main_xid, "", "ctrl+q"), "Ctrl+Q");
    };
    std::thread driver([&] {
        checks();
        // A check that went wrong must not leave the program running.
        if (!wait_until([&] { return returned.load(); }, 15s)) {
            expect(false, "the program did not quit");
            if (any_shell) any_shell->request_exit(0);
        }
    });
    const std::vector<std::string> arguments{"dovar-voice"};
    const int code = run_app(arguments, app);
    returned = true;
    driver.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ended_with.load(), -1) << "the shell took the exit";
    EXPECT_EQ(last_diagnostics_type(), "app_stopped");
    expect.report();
}

}  // namespace
}  // namespace dovar::shell
