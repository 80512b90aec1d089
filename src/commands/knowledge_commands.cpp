#include "dovar/commands/knowledge_commands.hpp"

#include <string>

#include "dovar/knowledge/linked_folders.hpp"
#include "dovar/knowledge/related.hpp"

namespace dovar::commands {

Status register_knowledge_commands(Dispatcher& d) {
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
