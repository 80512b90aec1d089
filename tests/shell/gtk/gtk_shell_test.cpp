// The desktop shell in a real X server (the test runs on an X server of its own and a
// private D-Bus session): windows, the page scheme, the bridge and events.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "dovar/platform/headless_shell.hpp"
#include "dovar/shell/app.hpp"
#include "dovar/shell/frontend_assets.hpp"
#include "dovar/shell/gtk_shell.hpp"
#include "gtk_test_shell.h"
#include "recorder_page.h"

namespace dovar::shell::gtk {
namespace {

using namespace std::chrono_literals;

// Checks the GTK shell from its parts up to a full run. The first three tests call the page
// lookup, the answer envelope and the GPU probe directly and need no display. The last one runs a
// shell with two windows: the test's own thread stays in run() while a driver thread calls the
// shell and evaluates scripts in the pages. The driver ends the run with request_exit(), and its
// findings are reported after the join.
TEST(ShellGtkAssets, LookupFallsBackToIndexAndIgnoresTheQuery) {
    auto pages = testing::recorder_page_assets();
    const auto& assets = pages.assets();
    const auto index = frontend_scheme_response(kSecurityPolicy, assets, "dovar-app://localhost/index.html");
    ASSERT_EQ(index.status, 200);
    // Body and headers are both compared with the plain request. An unknown path such as
    // /nowhere/x therefore gives the index page with status 200, not a 404.
    for (const char* uri : {"dovar-app://localhost/index.html?view=pill", "dovar-app://localhost/",
                            "dovar-app://localhost", "dovar-app://localhost/index", "dovar-app://localhost/nowhere/x",
                            "dovar-app://localhost/index.html#top"}) {
        const auto a = frontend_scheme_response(kSecurityPolicy, assets, uri);
        ASSERT_EQ(a.status, 200) << uri;
        EXPECT_EQ(a.body, index.body) << uri;
        EXPECT_EQ(a.headers, index.headers) << uri;
    }
    const auto js = frontend_scheme_response(kSecurityPolicy, assets, "dovar-app://localhost/app.js?x=1");
    ASSERT_EQ(js.status, 200);
    // The whole header list is compared: a script is sent with its content type alone, although
    // the security policy is passed in here as well.
    EXPECT_EQ(js.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/javascript"}}));
    // The path exists, but the scheme is not the app's own, so the fallback to the index page does
    // not apply.
    EXPECT_EQ(frontend_scheme_response(kSecurityPolicy, assets, "https://localhost/index.html").status, 404);
}

TEST(ShellGtkAssets, EnvelopeCarriesTheDispatcherValue) {
    using K = platform::CommandAnswer::Kind;
    // The JSON goes in as it is, without being quoted again, so the page gets an object and not a
    // string.
    EXPECT_EQ(answer_envelope({K::Json, R"({"a":1})", {}}), R"({"k":"ok","v":{"a":1}})");
    // An empty answer has to become null, since nothing after `"v":` would not be valid JSON.
    EXPECT_EQ(answer_envelope({K::Json, "", {}}), R"({"k":"ok","v":null})");
    EXPECT_EQ(answer_envelope({K::Rejected, R"("Command x not found")", {}}), R"({"k":"err","v":"Command x not found"})");
    // Bytes travel as base64 inside the JSON: 00 FF 41 becomes `AP9B`.
    EXPECT_EQ(answer_envelope({K::Bytes, {}, {0x00, 0xff, 0x41}}), R"({"k":"bin","b64":"AP9B"})");
    // The label is a JSON string inside the script, whatever it holds.
    EXPECT_NE(bridge_script("ma\"in").find(R"(label: "ma\"in")"), std::string::npos);
}

// Card nodes alone (a display controller, or a GPU without render nodes) and
// an unreadable folder mean software GL: no GPU compositing.
TEST(ShellGtkAssets, GpuRenderNodeDecidesCompositing) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's folder. Ids
    // come round again, so leftovers of an earlier run are removed first.
    const fs::path base = fs::temp_directory_path() / ("dovar-dri-" + std::to_string(::getpid()));
    fs::remove_all(base);
    struct Case {
        const char* name;
        std::vector<const char*> entries;
        bool present;
    };
    for (const Case& c : {Case{"with-render", {"card0", "renderD128", "by-path"}, true},
                          Case{"cards-only", {"card0", "card1"}, false}, Case{"empty", {}, false}}) {
        const fs::path dri = base / c.name;
        fs::create_directories(dri);
        // These are ordinary files, so the probe is tested on entry names alone. `renderD128` is
        // enough even next to a card node.
        for (const char* e : c.entries) std::ofstream(dri / e).put('\n');
        EXPECT_EQ(gpu_render_node_present(dri), c.present) << c.name;
    }
    EXPECT_FALSE(gpu_render_node_present(base / "missing"));
    fs::remove_all(base);
}

// One run of the shell per process: GTK keeps process-wide state.
TEST(ShellGtk, WindowsPagesBridgeAndEvents) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server";
    ASSERT_TRUE(open_display());
    auto shell = testing::test_gtk_shell("test");

    // Guards `calls` and `menu_items`, which the handlers fill while the shell runs.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> calls;  // name, label
    std::vector<std::string> menu_items;
    shell->set_command_handler([&](platform::CommandCall& call) {
        {
            // The inner scope lets go of the lock before the call is answered, so no resolver runs
            // while the mutex is held.
            std::lock_guard lock(mutex);
            calls.emplace_back(call.name, call.window_label);
        }
        if (call.name == "echo") {
            // Answered from another thread, as a blocking task would.
            std::thread([resolver = std::move(call.resolver), args = std::string(call.args_json.view())]() mutable {
                resolver.resolve(args);
            }).detach();
            return true;
        }
        if (call.name == "locked") {
            call.resolver.reject(R"({"code":"E-LOCK-01","message":"locked"})");
            return true;
        }
        if (call.name == "bytes") {
            call.resolver.resolve_bytes({1, 2, 3});
            return true;
        }
        // False means that no handler knows the name; the page's promise is then rejected with the
        // "not found" text checked below.
        return false;
    });
    shell->set_menu_event_handler([&](platform::Shell& s, std::string_view id) {
        std::lock_guard lock(mutex);
        menu_items.emplace_back(id);
        if (id == "open-settings") (void)platform::emit_string_event(s, "navigate", "settings");
    });
    std::atomic<bool> setup_ran{false};
    // The pill window is created here, during setup. The driver waits for its page, so a hook that
    // did not run would also show as a page that never loads.
    shell->set_setup_hook([&](platform::Shell& s) -> Status {
        setup_ran = true;
        platform::WebviewWindowSpec pill;
        pill.window = {"pill", "index.html?view=pill", "Dovar Ziror", 400, 112, 0, 0, false};
        pill.resizable = false;
        pill.decorations = false;
        pill.transparent = true;
        pill.always_on_top = true;
        pill.focused = false;
        pill.focusable = false;
        pill.shadow = false;
        pill.visible_on_all_workspaces = true;
        pill.skip_taskbar = true;
        return s.create_webview_window(pill);
    });

    ASSERT_TRUE(shell->build(testing::recorder_page_context(1200, 800, 960, 640)));

    testing::DriverChecks check;
    std::thread driver([&] {
        auto fin = [&] { shell->request_exit(0); };
        // Waits at most 300 times 50 ms, about 15 seconds. After a timeout the driver carries on
        // and records failures, and it still reaches fin(), without which run() would not return.
        for (int i = 0; i < 300 && !(shell->page_loaded("main") && shell->page_loaded("pill")); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        check(shell->page_loaded("main") && shell->page_loaded("pill"), "pages load");
        check(shell->window_visible("main") == Result<bool>(false), "main hidden at creation");
        check(shell->show_window("main").has_value(), "show main");
        // The window system shows and sizes a window some time after the call returns, so the size
        // is read after a pause.
        std::this_thread::sleep_for(500ms);
        auto size = shell->window_outer_size("main");
        check(size && size->width == 1200 && size->height == 800, "main 1200 x 800");
        check(shell->show_window("pill").has_value(), "show pill");
        std::this_thread::sleep_for(300ms);
        auto pill_size = shell->window_outer_size("pill");
        check(pill_size && pill_size->width == 400 && pill_size->height == 112,
              "pill 400 x 112: " + (pill_size ? std::to_string(pill_size->width) + "x" + std::to_string(pill_size->height) : "?"));
        // Showing the pill must not take the focus from the main window.
        check(shell->window_visible("pill") == Result<bool>(true), "pill visible");

        // evaluate_script() gives the value as JSON text, which is why a string is compared with
        // its quotes.
        auto label = shell->evaluate_script("main", "return window.__dovarHost.label;");
        check(label == Result<std::string>(R"("main")"), "label main: " + label.value_or("?"));
        // The page in `main` puts the label `pill` into its arguments. They come back unchanged as
        // plain data, and the end of the test checks that the call was still counted as coming
        // from `main`.
        auto echoed = shell->evaluate_script("main", R"(return await window.__dovarHost.invoke("echo", {label: "pill", n: 2});)");
        check(echoed == Result<std::string>(R"({"label":"pill","n":2})"), "echo: " + echoed.value_or("?"));
        auto missing = shell->evaluate_script(
            "main", R"(try { await window.__dovarHost.invoke("no_such_command"); return "resolved"; } catch (e) { return e; })");
        check(missing == Result<std::string>(R"("Command no_such_command not found")"), "unknown: " + missing.value_or("?"));
        // The rejection is parsed JSON on the page's side, so `e.code` can be read. Had the
        // promise resolved, the script would return "resolved" and the comparison would fail.
        auto locked = shell->evaluate_script(
            "main", R"(try { await window.__dovarHost.invoke("locked"); return "resolved"; } catch (e) { return e.code; })");
        check(locked == Result<std::string>(R"("E-LOCK-01")"), "locked: " + locked.value_or("?"));
        // Array.from() makes a plain array, since JSON.stringify() turns a typed array into an
        // object with index keys.
        auto bytes = shell->evaluate_script(
            "pill", R"(const b = await window.__dovarHost.invoke("bytes"); return Array.from(new Uint8Array(b));)");
        check(bytes == Result<std::string>("[1,2,3]"), "bytes: " + bytes.value_or("?"));

        // "navigate" reaches the page's listener.
        (void)platform::emit_string_event(*shell, "navigate", "settings");
        std::this_thread::sleep_for(300ms);
        auto nav = shell->evaluate_script("main", "return window.__dovarPage.navigate;");
        // A list with exactly one entry shows that the event arrived once, not merely that it
        // arrived.
        check(nav == Result<std::string>(R"(["settings"])"), "navigate: " + nav.value_or("?"));
        // The payload is JSON text, so the string carries its own quotes.
        check(shell->emit_to("pill", "pill-anchor", R"("top-left")").has_value(), "emit to pill");
        check(!shell->emit_to("nowhere", "x", "1").has_value(), "emit to unknown label fails");
        std::this_thread::sleep_for(300ms);
        auto pill_events = shell->evaluate_script("pill", "return window.__dovarPage.events;");
        auto main_events = shell->evaluate_script("main", "return window.__dovarPage.events;");
        check(pill_events == Result<std::string>(R"([["pill-anchor","top-left"]])"), "pill events: " + pill_events.value_or("?"));
        // An event sent to `pill` must not show up in `main`. The list is empty even after
        // `navigate`, which the page keeps in a list of its own.
        check(main_events == Result<std::string>("[]"), "main events: " + main_events.value_or("?"));

        // Navigation away from our scheme is refused.
        (void)shell->evaluate_script("main", R"(location.href = "https://example.invalid/"; return 1;)");
        std::this_thread::sleep_for(300ms);
        auto where = shell->evaluate_script("main", "return location.protocol;");
        check(where == Result<std::string>(R"("dovar-app:")"), "stays on the app scheme: " + where.value_or("?"));

        // Click-through and the pill's geometry queries.
        check(shell->set_ignore_cursor_events("pill", true).has_value(), "click-through on");
        check(shell->set_ignore_cursor_events("pill", false).has_value(), "click-through off");
        check(shell->pointer_position().has_value(), "pointer position");
        auto monitors = shell->monitors();
        check(monitors && !monitors->empty(), "monitors");
        fin();
    });
    auto code = shell->run([](platform::Shell&, platform::RunEvent&) {});
    // The join comes before ASSERT_TRUE, which returns from the test on failure: destroying a
    // thread that is still joinable would end the process.
    driver.join();
    EXPECT_TRUE(setup_ran);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    check.report();
    std::lock_guard lock(mutex);
    bool pill_claim_gated_as_main = false;
    // The entry for `echo` must hold the label `main`. A label taken from the arguments would be
    // `pill` and give false, and so would a call that never arrived, since the flag starts as
    // false.
    for (auto& [name, l] : calls) {
        if (name == "echo") pill_claim_gated_as_main = l == "main";
    }
    EXPECT_TRUE(pill_claim_gated_as_main);
}

}  // namespace
}  // namespace dovar::shell::gtk
