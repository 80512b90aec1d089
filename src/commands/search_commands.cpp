/*
 * Registers the search commands: the query, the index rebuild and the index status. Each runs its
 * work in a blocking task and answers when that is finished. The filter argument is read in two
 * steps: first into FiltersWire, which mirrors the JSON, then into the SearchFilters that the
 * search takes.
 */
#include "dovar/commands/search_commands.hpp"

#include <string>

#include "dovar/common/utf8.hpp"
#include "dovar/search/worker.hpp"

namespace dovar::commands {
namespace {

// The wire form of the filters; "sourceIds" becomes a set afterwards.
struct FiltersWire {
    // Unset means that the caller gave no such filter; this state is passed on as it is.
    std::optional<std::string> category;
    std::optional<std::string> folderId;
    std::optional<std::string> labelId;
    std::optional<std::uint64_t> fromMs;
    std::optional<std::uint64_t> toMs;
    std::optional<SourceKind> sourceKind;
    std::optional<std::vector<std::string>> sourceIds;
    bool rerank = false;
};

// The unnamed parameter carries only a type to pick this overload; no value is read from it.
constexpr auto json_record(std::type_identity<FiltersWire>) {
    using namespace json;
    using F = FiltersWire;
    return record("SearchFilters", field("category", &F::category, defaulted),
                  field("folderId", &F::folderId, defaulted), field("labelId", &F::labelId, defaulted),
                  field("fromMs", &F::fromMs, defaulted), field("toMs", &F::toMs, defaulted),
                  field("sourceKind", &F::sourceKind, defaulted), field("sourceIds", &F::sourceIds, defaulted),
                  field("rerank", &F::rerank, defaulted));
}

}  // namespace

Status register_search_commands(Dispatcher& d) {
    Status s = d.register_async(
        "search_query", args(Arg<std::string>{"text"}, OptTextArg<SearchFiltersArg>{"filters"}),
        [](std::string text, std::optional<SearchFiltersArg> filters) -> asio::awaitable<Outcome> {
            // The limit counts Unicode scalars, not bytes, so a long query is never cut inside a
            // multi-byte character.
            const std::string query(utf8_prefix_scalars(text, kSearchQueryChars));
            // Without the optional argument the search runs with default filters.
            search::SearchFilters f = filters ? std::move(filters->filters) : search::SearchFilters{};
            auto work = run_blocking([query, f] { return search::search(query, kSearchQueryLimit, f); });
            auto hits = co_await std::move(work);
            co_return Reply::json_text(search::write_search_hits_json(hits));
        });
    if (s) {
        s = d.register_async(
            "search_rebuild", no_args,
            []() -> asio::awaitable<Outcome> {
                auto work = run_blocking([] { search::rebuild_search_index(); });
                // The null reply comes only after the rebuild has returned, so the caller can use
                // it as the end signal.
                co_await std::move(work);
                co_return Reply::null();
            },
            {.ui_action = "search.rebuild"});
    }
    if (s) {
        s = d.register_async("search_status", no_args, []() -> asio::awaitable<Outcome> {
            auto work = run_blocking([] { return search::compute_search_status(); });
            std::string status = co_await std::move(work);
            co_return Reply::json_text(std::move(status));
        });
    }
    return s;
}

}  // namespace dovar::commands

namespace dovar::json {

// Defined here because FiltersWire is local to this source file. On a read error out stays
// untouched.
template <class Src>
bool Codec<commands::SearchFiltersArg>::read(Src& src, commands::SearchFiltersArg& out) {
    commands::FiltersWire wire;
    if (!Codec<commands::FiltersWire>::read(src, wire)) return false;
    search::SearchFilters& f = out.filters;
    f.category = std::move(wire.category);
    f.folderId = std::move(wire.folderId);
    f.labelId = std::move(wire.labelId);
    f.fromMs = wire.fromMs;
    f.toMs = wire.toMs;
    f.sourceKind = wire.sourceKind;
    // Duplicates collapse: ["a","b","a"] becomes a set of two. An empty array gives a set with no
    // entries, which is not the same as no filter. When the field is absent, f.sourceIds keeps
    // what it had, unlike the other fields, which are overwritten.
    if (wire.sourceIds) f.sourceIds.emplace(wire.sourceIds->begin(), wire.sourceIds->end());
    f.rerank = wire.rerank;
    return true;
}

// The template body is visible only here, so these two lines provide it for the tree and text
// readers. Another reader type needs its own line, or linking fails.
template bool Codec<commands::SearchFiltersArg>::read(TreeReader&, commands::SearchFiltersArg&);
template bool Codec<commands::SearchFiltersArg>::read(TextReader&, commands::SearchFiltersArg&);

}  // namespace dovar::json
