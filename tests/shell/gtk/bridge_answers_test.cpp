// Late answers on the page bridge, in a real X server: answers that come back
// in another order than the calls, and an answer that comes back after the
// page that asked has been reloaded.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dovar/shell/gtk_shell.hpp"
#include "gtk_test_shell.h"

namespace dovar::shell::gtk {
namespace {

using namespace std::chrono_literals;

// The calls to "held" wait here, by their "tag" argument, until the driver
// answers them; the page sees them as commands still running.
class HeldCalls {
public:
    void hold(std::string args, platform::CommandResolver resolver) {
        std::lock_guard lock(mutex_);
        held_.emplace(std::move(args), std::move(resolver));
    }
    bool has(const std::string& args) {
        std::lock_guard lock(mutex_);
        return held_.contains(args);
    }
    // Answered from another thread, as a blocking task would.
    void release(const std::string& args, std::string answer) {
        platform::CommandResolver r;
        {
            std::lock_guard lock(mutex_);
            auto it = held_.find(args);
            if (it == held_.end()) return;
            r = std::move(it->second);
            held_.erase(it);
        }
        std::thread([r = std::move(r), answer = std::move(answer)]() mutable { r.resolve(std::move(answer)); }).join();
    }

private:
    std::mutex mutex_;
    std::map<std::string, platform::CommandResolver> held_;
};

// One run of the shell per process: GTK keeps process-wide state.
TEST(ShellGtkBridge, LateAnswersReachTheirOwnCallerOrNobody) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server";
    ASSERT_TRUE(open_display());
    auto shell = testing::test_gtk_shell("bridge");

    HeldCalls held;
    shell->set_command_handler([&](platform::CommandCall& call) {
        if (call.name == "held") {
            held.hold(std::string(call.args_json.view()), std::move(call.resolver));
            return true;
        }
        if (call.name == "echo") {
            call.resolver.resolve(std::string(call.args_json.view()));
            return true;
        }
        return false;
    });

    ASSERT_TRUE(shell->build(testing::recorder_page_context(800, 600, 400, 300)));

    testing::DriverChecks check;
    auto eval = [&](std::string_view script) { return shell->evaluate_script("main", std::string(script)); };
    // Polls the page until the script gives `want`; the last value otherwise.
    auto wait_for = [&](std::string_view script, std::string_view want) {
        Result<std::string> got = std::string("not asked");
        for (int i = 0; i < 100; ++i) {
            got = eval(script);
            if (got && *got == want) return std::string(want);
            std::this_thread::sleep_for(50ms);
        }
        return got ? *got : "error: " + got.error().message;
    };
    auto wait_held = [&](const std::string& args) {
        for (int i = 0; i < 100 && !held.has(args); ++i) std::this_thread::sleep_for(20ms);
        return held.has(args);
    };
    // Starts a call whose settling the page records in window.__got, in order.
    auto start = [&](std::string_view tag) {
        const std::string t(tag);
        return eval("window.__got = window.__got || []; window.__dovarHost.invoke('held', {tag: '" + t +
                    "'}).then((v) => window.__got.push(['" + t + "', v]), (e) => window.__got.push(['" + t +
                    "', 'rejected', e])); return 1;");
    };

    std::thread driver([&] {
        for (int i = 0; i < 300 && !shell->page_loaded("main"); ++i) std::this_thread::sleep_for(50ms);
        check(shell->page_loaded("main"), "page loads");

        // The second call is answered first: each promise keeps its own answer.
        check(start("first").has_value() && start("second").has_value(), "start two calls");
        check(wait_held(R"({"tag":"first"})") && wait_held(R"({"tag":"second"})"), "both calls reach the handler");
        held.release(R"({"tag":"second"})", R"({"answer":2})");
        const std::string one = wait_for("return window.__got;", R"([["second",{"answer":2}]])");
        check(one == R"([["second",{"answer":2}]])", "second settles alone first: " + one);
        held.release(R"({"tag":"first"})", R"({"answer":1})");
        const std::string both = wait_for("return window.__got;", R"([["second",{"answer":2}],["first",{"answer":1}]])");
        check(both == R"([["second",{"answer":2}],["first",{"answer":1}]])", "each its own answer: " + both);

        // A call still running when its page reloads.
        check(start("stale").has_value(), "start the stale call");
        check(wait_held(R"({"tag":"stale"})"), "stale call reaches the handler");
        (void)eval("window.__beforeReload = true; setTimeout(() => location.reload(), 0); return 1;");
        const std::string fresh_page = wait_for(
            "return window.__beforeReload === undefined && document.readyState === 'complete' && "
            "!!window.__dovarPage;",
            "true");
        check(fresh_page == "true", "page reloads: " + fresh_page);
        // The new page waits on a call of its own, which the stale answer must
        // not settle. The old page's handler writes through `window`, which is
        // the new page's by now: a stale answer that ran it would show here.
        check(start("fresh").has_value(), "start the fresh call");
        check(wait_held(R"({"tag":"fresh"})"), "fresh call reaches the handler");
        held.release(R"({"tag":"stale"})", R"({"answer":"stale"})");
        std::this_thread::sleep_for(500ms);
        auto after_stale = eval("return window.__got;");
        check(after_stale == Result<std::string>("[]"), "stale answer reaches nobody: " + after_stale.value_or("?"));
        auto echoed = eval(R"(return await window.__dovarHost.invoke("echo", {n: 3});)");
        check(echoed == Result<std::string>(R"({"n":3})"), "shell still answers: " + echoed.value_or("?"));
        held.release(R"({"tag":"fresh"})", R"({"answer":"fresh"})");
        const std::string fresh = wait_for("return window.__got;", R"([["fresh",{"answer":"fresh"}]])");
        check(fresh == R"([["fresh",{"answer":"fresh"}]])", "fresh call gets its own answer: " + fresh);
        shell->request_exit(0);
    });
    auto code = shell->run([](platform::Shell&, platform::RunEvent&) {});
    driver.join();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    check.report();
}

}  // namespace
}  // namespace dovar::shell::gtk
