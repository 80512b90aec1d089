/*
 * Registers the commands for asking questions and managing the resulting conversations. Most
 * handlers move a call into the ask layer onto a blocking worker, await it, and write the result
 * as JSON through answer_with. Stopping an answer is the exception: it is synchronous and runs
 * directly. The registrations form a chain in which a failure skips the ones after it.
 */
#include "dovar/commands/ask_commands.hpp"

#include "dovar/ask/commands.hpp"
#include "dovar/ask/note.hpp"
#include "dovar/ask/store.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/knowledge/document_commands.hpp"

namespace dovar::commands {
namespace {

// Calls the writer only on success, so writers never have to deal with an error. Write is a
// template parameter, which lets callers pass either a function or a lambda.
template <class T, class Write>
Outcome answer_with(Result<T> value, Write write) {
    if (!value) return std::unexpected(std::move(value.error()));
    return Reply::json_text(write(*value));
}

}  // namespace

Status register_ask_commands(Dispatcher& d) {
    // s carries the outcome through the chain. Each later step runs only while it is good, so the
    // value returned at the end is the first error or the last success.
    Status s = d.register_async(
        "ask_send",
        args(OptArg<std::string>{"conversationId"}, Arg<std::string>{"text"}, OptTextArg<ask::Scope>{"scope"}),
        [](std::optional<std::string> id, std::string text,
           std::optional<ask::Scope> scope) -> asio::awaitable<Outcome> {
            // A missing scope becomes a default-constructed Scope. A missing conversation id is
            // passed on as missing, so the ask layer has to handle that case.
            ask::SendRequest request{std::move(id), std::move(text), scope.value_or(ask::Scope{})};
            // The request is moved into the lambda, so the worker owns its data and does not refer
            // to this coroutine's locals.
            auto work = run_blocking([request = std::move(request)] { return ask::send_question(request); });
            auto reply = co_await std::move(work);
            co_return answer_with(std::move(reply), ask::write_send_reply_json);
        },
        {.ui_action = "ask.send"});
    if (s) {
        s = d.register_sync(
            "ask_stop", args(Arg<std::string>{"conversationId"}),
            [](std::string id) -> Outcome {
                // The caller gets null in answer, so the reply does not tell whether an answer was
                // being written.
                ask::stop_answer(id);
                return Reply::null();
            },
            {.ui_action = "ask.stop"});
    }
    if (s) {
        s = d.register_async("ask_status", no_args, []() -> asio::awaitable<Outcome> {
            auto work = run_blocking([] { return ask::ask_status(); });
            auto status = co_await std::move(work);
            // The status is written directly, without answer_with, because ask_status returns a
            // plain value and has no error to pass on.
            co_return Reply::json_text(ask::write_ask_status_json(status));
        });
    }
    if (s) {
        s = d.register_async("ask_conversations", no_args, []() -> asio::awaitable<Outcome> {
            auto work = run_blocking([] { return ask::list_conversations(); });
            auto rows = co_await std::move(work);
            co_return answer_with(std::move(rows), ask::write_summaries_json);
        });
    }
    if (s) {
        s = d.register_async("ask_conversation", args(Arg<std::string>{"id"}),
                             [](std::string id) -> asio::awaitable<Outcome> {
                                 auto work = run_blocking([id] { return ask::load_conversation_view(id); });
                                 auto view = co_await std::move(work);
                                 co_return answer_with(std::move(view), ask::write_conversation_json);
                             });
    }
    if (s) {
        // The action names whether one conversation or all go, so the body writes it.
        s = d.register_async("ask_delete", args(OptArg<std::string>{"id"}),
                             [](std::optional<std::string> id) -> asio::awaitable<Outcome> {
                                 // Written before the deletion starts, so the action is noted even
                                 // if the deletion then fails.
                                 detail::write_ui_action(id ? "ask.delete" : "ask.delete_all");
                                 auto work = run_blocking([id] { return ask::delete_conversations(id); });
                                 auto done = co_await std::move(work);
                                 co_return detail::to_outcome(std::move(done));
                             });
    }
    if (s) {
        s = d.register_async(
            "ask_rate",
            args(Arg<std::string>{"conversationId"}, Arg<std::string>{"messageId"}, Arg<std::int8_t>{"rating"}),
            [](std::string conversation, std::string message, std::int8_t rating) -> asio::awaitable<Outcome> {
                auto work = run_blocking([conversation, message, rating] {
                    return ask::rate_message(conversation, message, rating);
                });
                auto rated = co_await std::move(work);
                // A bare number is valid JSON, so a rating of -1 is answered with the text -1. The
                // value comes from the result of rate_message, not from the argument.
                co_return answer_with(std::move(rated), [](std::int8_t r) { return std::to_string(int{r}); });
            },
            {.ui_action = "ask.rate"});
    }
    if (s) {
        s = d.register_async(
            "ask_save_note", args(Arg<std::string>{"conversationId"}, Arg<std::string>{"messageId"}),
            [](std::string conversation, std::string message) -> asio::awaitable<Outcome> {
                auto work = run_blocking([conversation, message] { return ask::save_answer_note(conversation, message); });
                auto item = co_await std::move(work);
                co_return answer_with(std::move(item), knowledge::write_knowledge_document_item);
            },
            {.ui_action = "ask.save_note"});
    }
    return s;
}

}  // namespace dovar::commands
