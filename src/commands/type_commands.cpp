#include "dovar/commands/type_commands.hpp"

#include <string>

#include "dovar/common/json_writer.hpp"

#include "dovar/commands/dispatch.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/library/type_actions.hpp"
#include "dovar/library/type_editor.hpp"
#include "dovar/library/type_learning.hpp"
#include "dovar/llm/embed.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/storage/settings.hpp"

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

Outcome type_answer(const Result<RecordingType>& type) {
    if (!type) return std::unexpected(type.error());
    std::string out;
    write_recording_type_json(recording_type_view(*type), out);
    // After the store lock is free.
    emit_types_changed();
    return Reply::json_text(std::move(out));
}

Outcome types_status() {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("enabled");
    w.boolean(storage::get_current_settings().detectTypes);
    w.key("embedder");
    w.boolean(llm::get_embedder() != nullptr);
    w.key("llm");
    w.boolean(models::llm_available());
    w.end_object();
    return Reply::json_text(std::move(out));
}

}  // namespace

Status register_type_commands(Dispatcher& d) {
    if (auto s = d.register_sync("types_list", no_args, [] { return json_text_answer(recording_types_list_json()); });
        !s) {
        return s;
    }
    if (auto s = d.register_sync("types_status", no_args, types_status); !s) return s;
    if (auto s = d.register_sync(
            "type_save", args(TextArg<TypeInput>{"input"}),
            [](const TypeInput& input) { return type_answer(save_recording_type(input)); },
            {.ui_action = "types.save"});
        !s) {
        return s;
    }
    if (auto s = d.register_sync(
            "type_learning_reset", args(Arg<std::string>{"id"}),
            [](const std::string& id) { return type_answer(reset_type_learning(id)); },
            {.ui_action = "types.reset_learning"});
        !s) {
        return s;
    }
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
