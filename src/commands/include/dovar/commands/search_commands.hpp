#pragma once
// The search commands: "search_query", "search_rebuild" and "search_status".

#include "dovar/commands/dispatch.hpp"
#include "dovar/common/error.hpp"
#include "dovar/search/hybrid.hpp"

namespace dovar::commands {

// Hits per "search_query".
inline constexpr std::size_t kSearchQueryLimit = 40;
// Characters of the query that are searched.
inline constexpr std::size_t kSearchQueryChars = 300;

// The "filters" argument: an object or an array of the eight values, a
// repeated key rejected, "rerank": null rejected.
struct SearchFiltersArg {
    search::SearchFilters filters;
};

Status register_search_commands(Dispatcher& d);

}  // namespace dovar::commands

namespace dovar::json {

template <>
struct Codec<commands::SearchFiltersArg> {
    template <class Src>
    static bool read(Src& src, commands::SearchFiltersArg& out);
};

}  // namespace dovar::json
