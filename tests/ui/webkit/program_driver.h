#pragma once
// Checks that drive dovar-voice as its main() runs it, from a thread of the
// same process under Xvfb (run by run_gtk_tests.sh). The program's shell
// reaches the driver as soon as it is made. A fault ends the process on its
// own (the sanitizers, WebKit's allocator, a signal); a failed check ends it
// with status 1 at once; a driver that is done quits the program, whose own
// status then ends the process.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "dovar/platform/data_folder.hpp"
#include "dovar/shell/app_main.hpp"
#include "dovar/shell/frontend_assets.hpp"
#include "dovar/shell/gtk_shell.hpp"

namespace dovar::shell::program_check {

using namespace std::chrono_literals;
using gtk::GtkShell;

[[noreturn]] inline void fail_now(const std::string& what) {
    std::printf("FAIL %s\n", what.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
}

inline void check(bool ok, const std::string& what) {
    if (!ok) fail_now(what);
    std::printf("ok   %s\n", what.c_str());
    std::fflush(stdout);
}

inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

inline std::string eval(GtkShell& shell, std::string_view script, std::chrono::milliseconds timeout = 30s,
                        std::string_view label = "main") {
    auto v = shell.evaluate_script(label, script, timeout);
    return v ? *v : "error: " + v.error().message;
}

// Polls the page until the script gives `want`; the last answer otherwise.
inline std::string wait_for(GtkShell& shell, std::string_view script, std::string_view want, int tries = 200) {
    std::string got;
    for (int i = 0; i < tries; ++i) {
        got = eval(shell, script);
        if (got == want) break;
        std::this_thread::sleep_for(100ms);
    }
    return got;
}

// Waits for the main page and shows its window.
inline void wait_for_main_page(GtkShell& shell) {
    for (int i = 0; i < 600 && !shell.page_loaded("main"); ++i) std::this_thread::sleep_for(50ms);
    check(shell.page_loaded("main"), "the main page loads");
    (void)shell.show_window("main");
    (void)shell.focus_window("main");
}

// Quits from the tray, as the user does, then runs `meanwhile`; the program
// then ends the process.
[[noreturn]] inline void quit_from_tray(GtkShell& shell, const std::function<void()>& meanwhile = {}) {
    check(shell.activate_tray_item("dovar-tray", "quit"), "the tray's Quit is chosen");
    if (meanwhile) meanwhile();
    std::this_thread::sleep_for(60s);
    fail_now("Quit from the tray ends the program within a minute");
}

// The program with `settings_json` as its stored settings, in `language`;
// `drive` runs on a thread of its own once the shell is made and ends with
// quit_from_tray.
[[noreturn]] inline void run_program(int argc, char** argv, std::string_view language, std::string_view settings_json,
                                     std::function<void(GtkShell&)> drive) {
    // Before any thread of the program: the language is read once.
    if (std::getenv("DISPLAY") == nullptr) fail_now("an X server: run it through run_gtk_tests.sh");
    ::setenv("LANGUAGE", std::string(language).c_str(), 1);
    std::filesystem::create_directories(dovar::data_folder());
    std::ofstream(dovar::data_folder() / "settings.json") << settings_json;
    struct Made {
        std::mutex mutex;
        std::condition_variable cv;
        std::shared_ptr<GtkShell> shell;
    };
    static Made made;
    std::thread([drive = std::move(drive)] {
        std::shared_ptr<GtkShell> shell;
        {
            std::unique_lock lock(made.mutex);
            if (!made.cv.wait_for(lock, 60s, [] { return made.shell != nullptr; })) fail_now("the program makes its shell");
            shell = made.shell;
        }
        drive(*shell);
        fail_now("the driver ends with Quit from the tray");
    }).detach();
    app_main(argc, argv, generated_frontend_assets(), [](std::shared_ptr<platform::Shell> shell) {
        auto desktop = std::dynamic_pointer_cast<GtkShell>(shell);
        if (!desktop) fail_now("the program has the desktop shell");
        std::lock_guard lock(made.mutex);
        made.shell = std::move(desktop);
        made.cv.notify_all();
    });
}

}  // namespace dovar::shell::program_check
