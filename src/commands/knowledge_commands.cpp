#include "dovar/commands/knowledge_commands.hpp"

#include <string>

#include "dovar/knowledge/related.hpp"

namespace dovar::commands {

Status register_knowledge_commands(Dispatcher& d) {
    return d.register_async("knowledge_related", args(Arg<std::string>{"sourceId"}),
                            [](std::string source_id) -> asio::awaitable<Outcome> {
                                auto work = run_blocking([id = std::move(source_id)] {
                                    return knowledge::find_related_sources(id);
                                });
                                auto related = co_await std::move(work);
                                if (!related) co_return std::unexpected(std::move(related.error()));
                                co_return Reply::json_text(knowledge::write_related_sources_json(*related));
                            });
}

}  // namespace dovar::commands
