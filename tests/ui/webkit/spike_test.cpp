// A small hand-written page set in the real shell: a module script with
// crossorigin that import()s a second module, and a style sheet, all from
// "dovar-app://localhost" under the policy header; and local storage that
// survives a restart with the same HOME. One shell run per process, so the
// restart is a second process: `frontend_webkit_spike write`, then `read`.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../../shell/frontend_fixture.h"
#include "dovar/shell/app.hpp"
#include "dovar/shell/gtk_shell.hpp"

namespace dovar::shell {
namespace {

using namespace std::chrono_literals;

// Filled by main from the first argument before the tests run. It stays empty when no argument is
// given, and the test then fails at its mode check if there is an X server.
std::string g_mode;

constexpr std::string_view kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>spike</title>
<script type="module" crossorigin src="/assets/first.js"></script>
<link rel="stylesheet" crossorigin href="/assets/style.css">
</head><body><div id="root"></div></body></html>
)";
// A failed import is stored as text too, so the poll in the test ends at once and its message
// carries the reason.
constexpr std::string_view kFirst = R"(
window.__first = true;
import("./second.js").then((m) => { window.__second = m.value; }, (e) => { window.__second = "failed: " + e; });
)";
constexpr std::string_view kSecond = "export const value = 42;\n";
constexpr std::string_view kStyle = "#root { width: 37px; }\n";

TEST(FrontendWebkitSpike, ModulesStyleAndStorage) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server";
    // These assertions leave the function before the driver thread exists. Once it has started, a
    // return without a join would terminate the process.
    ASSERT_TRUE(g_mode == "write" || g_mode == "read") << "argument: write or read";
    ASSERT_TRUE(gtk::open_display());
    testing::FixtureAssets fixture;
    fixture.add("/index.html", kPage).add("/assets/first.js", kFirst).add("/assets/second.js", kSecond);
    fixture.add("/assets/style.css", kStyle);

    gtk::GtkShellOptions options;
    options.application_id = "org.kelpwerk.dovar-voice.spike" + std::to_string(::getpid());
    options.single_instance = false;
    options.handle_termination_signals = false;
    gtk::GtkShell shell(options);
    auto context = build_app_context(fixture.assets());
    ASSERT_TRUE(context) << context.error().message;
    ASSERT_TRUE(shell.build(std::move(*context)));

    std::vector<std::string> failures;
    // Called on the driver thread, where results are only collected; they become test failures
    // after the join, so the vector needs no lock.
    auto check = [&](bool ok, std::string what) {
        std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
        std::fflush(stdout);
        if (!ok) failures.push_back(std::move(what));
    };
    // The script calls wait for answers while shell.run occupies the test's own thread, so they
    // are made from a second one.
    std::thread driver([&] {
        for (int i = 0; i < 400 && !shell.page_loaded("main"); ++i) std::this_thread::sleep_for(50ms);
        check(shell.page_loaded("main"), "the page loads");
        std::string second;
        for (int i = 0; i < 50; ++i) {
            // Results arrive as JSON text: a value not yet set reads null and is polled again, the
            // number reads 42 without quotes. A failed evaluation gives "?", which ends the poll
            // and fails the check.
            second = shell.evaluate_script("main", "return window.__second ?? null;").value_or("?");
            if (second != "null") break;
            std::this_thread::sleep_for(100ms);
        }
        check(shell.evaluate_script("main", "return window.__first === true;").value_or("?") == "true",
              "the crossorigin module runs");
        check(second == "42", "its import() loads the second module: " + second);
        check(shell.evaluate_script("main", "return getComputedStyle(document.getElementById('root')).width;")
                      .value_or("?") == R"("37px")",
              "the style sheet applies");
        check(shell.evaluate_script("main", "return location.origin;").value_or("?") == R"("dovar-app://localhost")",
              "the page's origin");
        if (g_mode == "write") {
            check(shell.evaluate_script("main", "localStorage.setItem('dovar.brain.spike', 'kept'); return true;")
                          .value_or("?") == "true",
                  "a value is stored");
            // Local storage reaches the disk with a delay.
            std::this_thread::sleep_for(1500ms);
        } else {
            // A stored string comes back with its JSON quotes, as "kept" in quotes; a key that is
            // missing gives a bare null and fails.
            const std::string kept =
                shell.evaluate_script("main", "return localStorage.getItem('dovar.brain.spike');").value_or("?");
            check(kept == R"("kept")", "the stored value survives the restart: " + kept);
        }
        (void)shell.request_exit(0);
    });
    auto code = shell.run([](platform::Shell&, platform::RunEvent&) {});
    // The join comes before the assertion on code, which may return early.
    driver.join();
    ASSERT_TRUE(code);
    for (const std::string& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace dovar::shell

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already taken its own flags out of argv, so the mode is found at index 1
    // even when such flags were passed.
    if (argc > 1) dovar::shell::g_mode = argv[1];
    return RUN_ALL_TESTS();
}
