#include "dovar/commands/knowledge_commands.hpp"

#include <string>

#include "dovar/knowledge/duplicate_review.hpp"
#include "dovar/knowledge/linked_folders.hpp"
#include "dovar/knowledge/source_status.hpp"
#include "dovar/knowledge/related.hpp"

namespace dovar::commands {
namespace {

std::string_view duplicate_action_id(knowledge::DuplicateAction action) {
    switch (action) {
    case knowledge::DuplicateAction::Include: return "knowledge.duplicate_include";
    case knowledge::DuplicateAction::MakeBase: return "knowledge.duplicate_base";
    case knowledge::DuplicateAction::Delete: break;
    }
    return "knowledge.duplicate_delete";
}

Status register_document_and_duplicate_commands(Dispatcher& d) {
    Status s = d.register_async("knowledge_document_get", args(Arg<std::string>{"id"}),
                                [](std::string id) -> asio::awaitable<Outcome> {
                                    auto work = run_blocking(
                                        [i = std::move(id)] { return knowledge::get_knowledge_document(i); });
                                    auto content = co_await std::move(work);
                                    if (!content) co_return std::unexpected(std::move(content.error()));
                                    co_return Reply::json_text(knowledge::write_document_content_json(*content));
                                });
    if (s) {
        s = d.register_async(
            "knowledge_document_remove", args(Arg<std::string>{"id"}),
            [](std::string id) -> asio::awaitable<Outcome> {
                auto work = run_blocking([i = std::move(id)] { return knowledge::remove_knowledge_document(i); });
                co_return detail::to_outcome(co_await std::move(work));
            },
            {.ui_action = "knowledge.document_remove"});
    }
    if (s) {
        s = d.register_async("knowledge_duplicates", no_args, []() -> asio::awaitable<Outcome> {
            auto work = run_blocking([] { return knowledge::list_knowledge_duplicates(); });
            auto groups = co_await std::move(work);
            if (!groups) co_return std::unexpected(std::move(groups.error()));
            co_return Reply::json_text(knowledge::write_duplicate_groups_json(*groups));
        });
    }
    if (s) {
        s = d.register_async("knowledge_duplicate_diff", args(Arg<std::string>{"a"}, Arg<std::string>{"b"}),
                             [](std::string a, std::string b) -> asio::awaitable<Outcome> {
                                 auto work = run_blocking([a = std::move(a), b = std::move(b)] {
                                     return knowledge::knowledge_duplicate_texts(a, b);
                                 });
                                 auto texts = co_await std::move(work);
                                 if (!texts) co_return std::unexpected(std::move(texts.error()));
                                 co_return Reply::json_text(knowledge::write_duplicate_texts_json(*texts));
                             });
    }
    if (s) {
        s = d.register_async(
            "knowledge_duplicate_resolve",
            args(Arg<std::string>{"id"}, Arg<knowledge::DuplicateAction>{"action"}),
            [](std::string id, knowledge::DuplicateAction action) -> asio::awaitable<Outcome> {
                // The action id depends on the argument, so it is written here.
                detail::write_ui_action(duplicate_action_id(action));
                auto work = run_blocking(
                    [i = std::move(id), action] { return knowledge::resolve_knowledge_duplicate(i, action); });
                co_return detail::to_outcome(co_await std::move(work));
            });
    }
    return s;
}

}  // namespace

Status register_knowledge_commands(Dispatcher& d) {
    if (auto s = register_document_and_duplicate_commands(d); !s) return s;
    if (auto s = d.register_async("knowledge_related", args(Arg<std::string>{"sourceId"}),
                                  [](std::string source_id) -> asio::awaitable<Outcome> {
                                      auto work = run_blocking([id = std::move(source_id)] {
                                          return knowledge::find_related_sources(id);
                                      });
                                      auto related = co_await std::move(work);
                                      if (!related) co_return std::unexpected(std::move(related.error()));
                                      co_return Reply::json_text(knowledge::write_related_sources_json(*related));
                                  });
        !s) {
        return s;
    }
    if (auto s = d.register_async(
            "knowledge_link_folder", args(Arg<std::string>{"path"}),
            [](std::string path) -> asio::awaitable<Outcome> {
                auto work = run_blocking([p = std::move(path)] { return knowledge::link_knowledge_folder(p); });
                auto items = co_await std::move(work);
                if (!items) co_return std::unexpected(std::move(items.error()));
                co_return Reply::json_text(knowledge::write_document_list_json(*items));
            },
            {.ui_action = "knowledge.link_folder"});
        !s) {
        return s;
    }
    return d.register_async(
        "knowledge_unlink_folder", args(Arg<std::string>{"path"}),
        [](std::string path) -> asio::awaitable<Outcome> {
            auto work = run_blocking([p = std::move(path)] { return knowledge::unlink_knowledge_folder(p); });
            auto done = co_await std::move(work);
            if (!done) co_return std::unexpected(std::move(done.error()));
            co_return Reply::null();
        },
        {.ui_action = "knowledge.unlink_folder"});
}

}  // namespace dovar::commands
