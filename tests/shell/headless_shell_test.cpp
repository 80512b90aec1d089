/*
 * Drives a HeadlessShell through whole runs inside the test process and checks what the caller of
 * run gets back: the exit code or setup error, and the run events in order. Worker threads and
 * posted tasks are started from the setup hook, which runs on the thread that called run, before
 * the loop takes posted tasks. The last test never enters the loop: it builds the window, then
 * calls the deliver functions directly and reads the recorded state.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "dovar/platform/headless_shell.hpp"

namespace dovar::platform {
namespace {

// The worker's invoke_on_main is served by the loop, so from_worker is written before the same
// worker asks for exit 3, and run returns only after that.
TEST(headless_shell, main_thread_calls_from_other_threads_and_inline) {
    HeadlessShell shell;
    std::thread::id main_id;
    std::optional<int> from_worker;
    std::optional<bool> inline_ran;
    shell.set_setup_hook([&](Shell& s) -> Status {
        main_id = std::this_thread::get_id();
        // Called on the main thread itself, the task runs at once. Queuing it and waiting would
        // never end, since the loop starts only after this hook returns.
        inline_ran = s.invoke_on_main([&] { EXPECT_EQ(std::this_thread::get_id(), main_id); });
        std::thread([&s, &from_worker, &main_id] {
            from_worker = s.invoke_on_main([&] { return std::this_thread::get_id() == main_id ? 7 : -1; });
            (void)s.request_exit(3);
        }).detach();
        return {};
    });
    std::vector<std::pair<RunEventKind, std::optional<std::int32_t>>> events;
    auto code = shell.run([&](Shell&, RunEvent& e) { events.emplace_back(e.kind, e.exit_code); });
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 3);
    EXPECT_EQ(from_worker, 7);
    // A task without a result of its own reports true once it has run.
    EXPECT_EQ(inline_ran, true);
    EXPECT_EQ(events, (std::vector<std::pair<RunEventKind, std::optional<std::int32_t>>>{
                          {RunEventKind::ExitRequested, 3}, {RunEventKind::Exit, std::nullopt}}));
    // The loop is gone: nothing more is taken.
    EXPECT_FALSE(shell.post_to_main([] {}));
    EXPECT_FALSE(shell.request_exit(0));
    // Asked from another thread, the call cannot take the inline path. With the loop ended it must
    // come back empty instead of blocking, or join would hang.
    std::thread([&] { EXPECT_EQ(shell.invoke_on_main([] { return 1; }), std::nullopt); }).join();
}

TEST(headless_shell, a_user_exit_request_can_be_held_back) {
    HeadlessShell shell;
    int requests = 0;
    shell.set_setup_hook([&](Shell& s) -> Status {
        (void)s.post_to_main([&shell] { shell.deliver_run_event(RunEvent::exit_request()); });
        (void)s.post_to_main([&shell] { shell.deliver_run_event(RunEvent::exit_request()); });
        return {};
    });
    auto code = shell.run([&](Shell&, RunEvent& e) {
        // Just the count of 1 is held back, so the loop goes on to the second request, which ends
        // the run with code 0.
        if (e.kind == RunEventKind::ExitRequested && ++requests == 1) e.prevent_exit();
    });
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(requests, 2);
}

// The task is queued before the hook fails, so ran_in_loop staying false shows that run returned
// without serving the queue.
TEST(headless_shell, a_setup_error_ends_the_run_before_the_loop) {
    HeadlessShell shell;
    bool ran_in_loop = false;
    shell.set_setup_hook([&](Shell& s) -> Status {
        (void)s.post_to_main([&] { ran_in_loop = true; });
        return std::unexpected(app_error(ErrorCode::E_APP_02));
    });
    auto code = shell.run([](Shell&, RunEvent&) {});
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().code, "E-APP-02");
    EXPECT_FALSE(ran_in_loop);
}

// handled goes from 0 to 1 on SIGTERM and from 1 to 2 on SIGHUP. Exit is asked for at 2, so the
// run cannot end before both signals have arrived.
TEST(headless_shell, termination_signals_reach_the_handler_on_the_main_thread) {
    HeadlessShell shell;
    std::thread::id main_id;
    std::atomic<int> handled{0};
    shell.set_termination_handler([&](Shell& s) {
        EXPECT_EQ(std::this_thread::get_id(), main_id);
        if (++handled == 2) (void)s.request_exit(0);
    });
    shell.set_setup_hook([&](Shell&) -> Status {
        // Stored before the signalling thread starts, because the handler compares against it.
        main_id = std::this_thread::get_id();
        // From another thread, as the system would send them.
        std::thread([] {
            ::kill(::getpid(), SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ::kill(::getpid(), SIGHUP);
        }).detach();
        return {};
    });
    auto code = shell.run([](Shell&, RunEvent&) {});
    ASSERT_TRUE(code);
    EXPECT_EQ(handled, 2);
}

TEST(headless_shell, commands_and_windows) {
    HeadlessShell shell;
    ASSERT_TRUE(shell.build(AppContext{.product_name = {}, .version = {}, .identifier = {}, .windows = {AppWindowConfig{.label = "main", .url = {}, .title = {}}}, .deep_link_schemes = {}}));
    shell.set_command_handler([](CommandCall& call) {
        // False means the name is not handled; the shell then rejects the call itself, with a JSON
        // string as the answer.
        if (call.name != "app_info") return false;
        call.resolver.resolve("{}");
        return true;
    });
    std::vector<CommandAnswer> answers;
    auto call = [&](std::string name) {
        CommandCall c;
        c.name = std::move(name);
        c.window_label = "main";
        c.resolver = CommandResolver([&](CommandAnswer a) { answers.push_back(std::move(a)); });
        shell.deliver_command(std::move(c));
    };
    call("app_info");
    call("nope");
    EXPECT_EQ(answers, (std::vector<CommandAnswer>{{CommandAnswer::Kind::Json, "{}", {}},
                                                   {CommandAnswer::Kind::Rejected, "\"Command nope not found\"", {}}}));

    EXPECT_EQ(shell.window_state("main"), (HeadlessShell::WindowState{false, false, false})) << "created hidden";
    // The refused event must leave no record: emitted() below holds just the later navigate event.
    EXPECT_FALSE(shell.emit_to("pill", "pill-anchor", "\"top-left\"")) << "no such window";
    show_main_window(shell);
    EXPECT_EQ(shell.window_state("main"), (HeadlessShell::WindowState{true, false, true}));
    WindowEvent close = shell.deliver_window_event("main", WindowEvent::close_requested());
    EXPECT_FALSE(close.close_prevented);
    EXPECT_EQ(shell.window_state("main")->visible, false) << "a close nobody prevents hides the window";
    // The helper turns the plain text into a JSON string, hence the inner quotes below. The
    // recorded target is empty because no window was named.
    EXPECT_TRUE(emit_string_event(shell, "navigate", "models"));
    EXPECT_EQ(shell.emitted(), (std::vector<HeadlessShell::Emitted>{{"", "navigate", "\"models\""}}));
}

}  // namespace
}  // namespace dovar::platform
