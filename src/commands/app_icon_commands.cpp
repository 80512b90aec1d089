/*
 * Answers a request for an app's icon by loading it on a blocking worker and returning it as JSON
 * text or null.
 */
#include "dovar/commands/app_icon_commands.hpp"

#include <optional>
#include <string>

#include "dovar/commands/dispatch.hpp"
#include "dovar/processing/app_icon.hpp"

namespace dovar::commands {
namespace {

// Whatever goes wrong, the answer is null: the front-end then shows no icon.
asio::awaitable<Outcome> app_icon(std::string id) {
    std::optional<std::string> url;
    try {
        // The inner catch turns a failed load into an empty value on the worker. The outer one
        // covers starting and awaiting the work, so neither kind of exception reaches the
        // dispatcher.
        auto work = run_blocking([id = std::move(id)]() -> std::optional<std::string> {
            try {
                return processing::load_app_icon(id);
            } catch (...) {
                return std::nullopt;
            }
        });
        url = co_await std::move(work);
    } catch (...) {
        url.reset();
    }
    co_return Reply::json_text(optional_text_to_json(url));
}

}  // namespace

Status register_app_icon_commands(Dispatcher& d) {
    return d.register_async("app_icon", args(Arg<std::string>{"bundle"}), app_icon);
}

}  // namespace dovar::commands
