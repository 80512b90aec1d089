#include "dovar/commands/type_commands.hpp"

#include <string>

#include "dovar/commands/dispatch.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/library/type_actions.hpp"

namespace dovar::commands {
namespace {

Outcome recording_answer(const Result<Vorgang>& vorgang) {
    if (!vorgang) return std::unexpected(vorgang.error());
    std::string out;
    write_vorgang_json(*vorgang, out);
    return Reply::json_text(std::move(out));
}

// The rejection and its follow-up; "vorgang-updated" only on success.
Result<Vorgang> reject_with_follow_up(const std::string& id) {
    auto rejected = reject_recording_type(id);
    if (!rejected) return std::unexpected(std::move(rejected.error()));
    auto followed = after_type_change(std::move(rejected->vorgang), rejected->refresh_summary);
    if (!followed) return followed;
    notify_vorgang_updated(followed->id);
    return followed;
}

}  // namespace

Status register_type_commands(Dispatcher& d) {
    if (auto s = d.register_async(
            "type_reject", args(Arg<std::string>{"id"}),
            [](std::string id) -> asio::awaitable<Outcome> {
                auto work = run_blocking([id] { return reject_with_follow_up(id); });
                auto vorgang = co_await std::move(work);
                co_return recording_answer(vorgang);
            },
            {.ui_action = "types.reject", .abnormal_end = ErrorCode::E_APP_01});
        !s) {
        return s;
    }
    if (auto s = d.register_async(
            "type_confirm", args(Arg<std::string>{"id"}, Arg<std::string>{"typeId"}),
            [](std::string id, std::string type_id) -> asio::awaitable<Outcome> {
                auto work = run_blocking([id, type_id] { return confirm_type_for_recording(id, type_id); });
                auto vorgang = co_await std::move(work);
                co_return recording_answer(vorgang);
            },
            {.ui_action = "types.confirm", .abnormal_end = ErrorCode::E_APP_01});
        !s) {
        return s;
    }
    return d.register_async(
        "type_delete", args(Arg<std::string>{"id"}),
        [](std::string id) -> asio::awaitable<Outcome> {
            auto work = run_blocking([id] { return delete_recording_type(id); });
            auto deleted = co_await std::move(work);
            if (!deleted) co_return std::unexpected(std::move(deleted.error()));
            emit_types_changed();
            co_return Reply::null();
        },
        {.ui_action = "types.delete", .abnormal_end = ErrorCode::E_APP_01});
}

}  // namespace dovar::commands
