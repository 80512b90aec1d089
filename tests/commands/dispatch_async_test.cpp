/*
 * Exercises coroutine commands through the dispatcher next to synchronous ones, covering encoded
 * failures, exceptions, answer order and the threads that do the work. Tests register small
 * bodies, dispatch calls whose resolvers write to numbered slots, then block on those slots
 * because an async answer may arrive after dispatch returns. Bodies hand blocking work to
 * run_blocking and await it, which brings its result or exception back into the coroutine. The
 * last test skips the dispatcher and spawns a task on the runtime directly.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "commands_support.h"
#include "dovar/commands/dispatch.hpp"
#include "dovar/common/runtime.hpp"

namespace dovar::commands {
namespace {

using testing::Answers;
using testing::error_json;
using testing::json_string;
using testing::make_call;
using testing::rejected;
using testing::resolved;

TEST(dispatch_async, failures_are_encoded_like_sync_ones) {
    Dispatcher d;
    ASSERT_TRUE(d.register_sync("vorgang_get", no_args,
                                []() -> Outcome { return std::unexpected(app_error(ErrorCode::E_DATA_01)); }));
    ASSERT_TRUE(d.register_async("search_query", args(Arg<std::string>{"query"}),
                                 [](std::string query) -> asio::awaitable<Outcome> {
                                     // The reference to query stays valid during the blocking work
                                     // because the parameter lives in the coroutine frame, which
                                     // is suspended until the await completes. For abc the result
                                     // is 3, which becomes the JSON text 3; the empty query gives
                                     // 0 and takes the error path.
                                     auto work = run_blocking([&] { return query.size(); });
                                     auto code = co_await std::move(work);
                                     if (code == 0) co_return std::unexpected(app_error(ErrorCode::E_DATA_01));
                                     co_return Reply::json_text(std::to_string(code));
                                 }));
    ASSERT_TRUE(d.register_async("search_status", no_args, []() -> asio::awaitable<Status> { co_return Status{}; }));

    Answers answers;
    auto sync_call = make_call("vorgang_get", "main", "{}", answers.resolver_for(0));
    auto failing = make_call("search_query", "main", R"({"query":""})", answers.resolver_for(1));
    auto working = make_call("search_query", "main", R"({"query":"abc"})", answers.resolver_for(2));
    auto bad_args = make_call("search_query", "main", R"({"query":1})", answers.resolver_for(3));
    auto empty = make_call("search_status", "pill", "{}", answers.resolver_for(4));
    for (CommandCall* c : {&sync_call, &failing, &working, &bad_args, &empty}) ASSERT_TRUE(d.dispatch(*c));

    EXPECT_EQ(answers.wait(0), rejected(error_json(ErrorCode::E_DATA_01)));
    EXPECT_EQ(answers.wait(1), answers.wait(0));
    EXPECT_EQ(answers.wait(2), resolved("3"));
    // An argument error is rejected as a bare JSON string, unlike an error from a body, which is
    // encoded from its error code.
    EXPECT_EQ(answers.wait(3), rejected(json_string("invalid args `query` for command `search_query`: invalid type: "
                                                    "integer `1`, expected a string")));
    EXPECT_EQ(answers.wait(4), resolved("null"));
}

TEST(dispatch_async, abnormal_ends_answer_the_registered_code) {
    Dispatcher d;
    // Thrown inside blocking work, inside the task itself, and by a sync body.
    ASSERT_TRUE(d.register_async("lock_unlock", no_args, []() -> asio::awaitable<Outcome> {
        // The exception is raised on the blocking side and surfaces at the co_await, so the return
        // after it is not reached. No abnormal_end is given here, and the expected answer is
        // E_APP_01.
        auto work = run_blocking([]() -> int { throw std::runtime_error("boom"); });
        co_await std::move(work);
        co_return Reply::null();
    }));
    ASSERT_TRUE(d.register_async(
        "uninstall_run", no_args,
        []() -> asio::awaitable<Outcome> {
            throw std::logic_error("boom");
            // Unreachable, but a co_return is what makes this lambda a coroutine. Without it the
            // throw would leave the plain call itself instead of happening inside the task.
            co_return Reply::null();
        },
        {.ui_action = {}, .abnormal_end = ErrorCode::E_UNINSTALL_01}));
    ASSERT_TRUE(d.register_async(
        "data_wipe", no_args,
        []() -> asio::awaitable<Status> {
            // An int is thrown to cover exceptions that do not derive from std::exception; the
            // registered code must come back all the same.
            auto work = run_blocking([] { throw 7; });
            co_await std::move(work);
            co_return Status{};
        },
        {.ui_action = {}, .abnormal_end = ErrorCode::E_UNINSTALL_01}));
    ASSERT_TRUE(d.register_sync("lock_status", no_args, []() -> Outcome { throw std::bad_alloc(); }));

    Answers answers;
    std::size_t slot = 0;
    for (const char* name : {"lock_unlock", "uninstall_run", "data_wipe", "lock_status"}) {
        auto call = make_call(name, "main", "{}", answers.resolver_for(slot++));
        ASSERT_TRUE(d.dispatch(call));
    }
    EXPECT_EQ(answers.wait(0), rejected(error_json(ErrorCode::E_APP_01)));
    EXPECT_EQ(answers.wait(1), rejected(error_json(ErrorCode::E_UNINSTALL_01)));
    EXPECT_EQ(answers.wait(2), rejected(error_json(ErrorCode::E_UNINSTALL_01)));
    EXPECT_EQ(answers.wait(3), rejected(error_json(ErrorCode::E_APP_01)));
}

TEST(dispatch_async, calls_are_answered_in_the_order_they_finish) {
    Dispatcher d;
    std::promise<void> second_answered;
    // Shared because the body's capture and the blocking lambda's capture each need their own
    // copy, and a plain std::future can only be moved.
    std::shared_future<void> gate = second_answered.get_future().share();
    ASSERT_TRUE(d.register_async("search_query", args(Arg<bool>{"wait"}),
                                 [gate](bool wait) -> asio::awaitable<Outcome> {
                                     if (wait) {
                                         // Named: the lambda owns a copy of the future.
                                         auto work = run_blocking([gate] { gate.wait(); });
                                         co_await std::move(work);
                                     }
                                     co_return Reply::json_text(wait ? "\"first\"" : "\"second\"");
                                 }));
    Answers answers;
    auto first = make_call("search_query", "main", R"({"wait":true})", answers.resolver_for(0));
    auto second = make_call("search_query", "main", R"({"wait":false})", answers.resolver_for(1));
    ASSERT_TRUE(d.dispatch(first));
    // The dispatcher returns at once; the first call is still pending.
    EXPECT_FALSE(answers.peek(0));
    ASSERT_TRUE(d.dispatch(second));
    EXPECT_EQ(answers.wait(1), resolved("\"second\""));
    // Opened only after the second answer has arrived, so the first call cannot finish earlier and
    // the order 1, 0 does not depend on timing.
    second_answered.set_value();
    EXPECT_EQ(answers.wait(0), resolved("\"first\""));
    EXPECT_EQ(answers.order(), (std::vector<std::size_t>{1, 0}));
}

TEST(dispatch_async, runtime_sizes_and_blocking_work_runs_off_the_runtime) {
    EXPECT_GE(async_runtime_threads(), 2u);
    std::promise<std::pair<std::thread::id, std::thread::id>> ids;
    // The promise comes in as a parameter, not a capture: the lambda is a temporary that is gone
    // after this statement, while parameters are kept in the coroutine frame.
    spawn_detached([](std::promise<std::pair<std::thread::id, std::thread::id>>& out) -> asio::awaitable<void> {
        const auto task_thread = std::this_thread::get_id();
        auto work = run_blocking([] { return std::this_thread::get_id(); });
        const auto work_thread = co_await std::move(work);
        out.set_value({task_thread, work_thread});
    }(ids));
    const auto [task, work] = ids.get_future().get();
    EXPECT_NE(task, work);
    EXPECT_NE(task, std::this_thread::get_id());
}

}  // namespace
}  // namespace dovar::commands
