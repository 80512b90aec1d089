/*
 * Registers the commands for the activity log, the app lock, the data wipe and the uninstall. Only
 * the activity list is answered synchronously; the others do their work in a blocking task and
 * build the JSON reply after it. Registration stops at the first failure and returns it, so the
 * commands after that one do not exist.
 */
#include "dovar/commands/storage_commands.hpp"

#include <cstdint>
#include <string>

#include "dovar/commands/dispatch.hpp"
#include "dovar/storage/activity_export.hpp"
#include "dovar/storage/cleanup.hpp"
#include "dovar/storage/data_wipe.hpp"
#include "dovar/storage/lock_commands.hpp"
#include "dovar/storage/uninstall.hpp"

namespace dovar::commands {

Status register_storage_commands(Dispatcher& d) {
    using storage::Filter;
    // Shared by data_wipe and uninstall_run, so both have the same error code for an abnormal end
    // and neither names a ui_action.
    constexpr CommandOptions kUninstallEnd{.ui_action = {}, .abnormal_end = ErrorCode::E_UNINSTALL_01};

    if (auto s = d.register_sync("activity_list", args(Arg<Filter>{"filter"}),
                                 [](const Filter& filter) -> Outcome {
                                     return Reply::json_text(storage::activity_list_json(filter));
                                 });
        !s) {
        return s;
    }
    if (auto s = d.register_async(
            "activity_export_csv", args(Arg<std::string>{"path"}, Arg<Filter>{"filter"}),
            [](std::string path, Filter filter) -> asio::awaitable<Outcome> {
                // path and filter are captured by reference: they are parameters in the coroutine
                // frame, which stays alive while this coroutine waits for the task.
                auto work = run_blocking([&] { return storage::export_activity_csv(path, filter); });
                auto rows = co_await std::move(work);
                if (!rows) co_return std::unexpected(std::move(rows.error()));
                // On success the reply is the value returned by the export; the CSV itself goes to
                // path.
                co_return Reply::value(*rows);
            },
            {.ui_action = "activity.export", .abnormal_end = ErrorCode::E_APP_01});
        !s) {
        return s;
    }
    // The lock commands write their own action events: only when they get that far.
    if (auto s = d.register_async("lock_unlock", no_args,
                                  []() -> asio::awaitable<Outcome> {
                                      auto work = run_blocking([] { return storage::lock_unlock(); });
                                      auto status = co_await std::move(work);
                                      // Status and error take the same way: the result goes whole
                                      // to respond_lock_status, with no separate error branch
                                      // here.
                                      co_return json_text_answer(storage::respond_lock_status(status));
                                  });
        !s) {
        return s;
    }
    if (auto s = d.register_async(
            "lock_configure", args(Arg<bool>{"enabled"}, Arg<std::uint32_t>{"timeoutMinutes"}),
            [](bool enabled, std::uint32_t timeout) -> asio::awaitable<Outcome> {
                // Both values are small and copied, so the task does not depend on the frame. The
                // timeout is passed on in minutes, as received.
                auto work = run_blocking([=] { return storage::lock_configure(enabled, timeout); });
                auto status = co_await std::move(work);
                co_return json_text_answer(storage::respond_lock_status(status));
            });
        !s) {
        return s;
    }
    if (auto s = d.register_async(
            "data_wipe", no_args,
            []() -> asio::awaitable<Outcome> {
                auto work = run_blocking([] { return storage::data_wipe(); });
                // data_wipe returns a report and not a Result, so there is no error branch: what
                // the cleanup has to tell must be in the report.
                auto report = co_await std::move(work);
                co_return Reply::json_text(storage::write_cleanup_report(report));
            },
            kUninstallEnd);
        !s) {
        return s;
    }
    // The last registration needs no check of its own; its status is the result of the whole
    // function.
    return d.register_async(
        "uninstall_run", no_args,
        []() -> asio::awaitable<Outcome> {
            auto work = run_blocking([] { return storage::uninstall_run(); });
            auto report = co_await std::move(work);
            co_return Reply::json_text(storage::write_cleanup_report(report));
        },
        kUninstallEnd);
}

}  // namespace dovar::commands
