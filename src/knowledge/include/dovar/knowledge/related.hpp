#pragma once
// The sources related to one source: similar content, or a person,
// organisation or topic they share.

#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/knowledge/graph.hpp"

namespace dovar::knowledge {

inline constexpr std::size_t kRelatedSourceLimit = 8;

struct RelatedSource {
    GraphNode node;  // the related source's node view
    std::string reason;
};

// Up to eight related sources, best first. A source in a locked folder has
// none, as has one the graph does not know. The graph's errors.
Result<std::vector<RelatedSource>> find_related_sources(std::string_view source_id);

// [{"node": graph node record, "reason": text}, …]
std::string write_related_sources_json(const std::vector<RelatedSource>& related);

}  // namespace dovar::knowledge
