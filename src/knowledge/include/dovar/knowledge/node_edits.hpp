#pragma once
// The user's corrections of the graph: hide, split, merge and rename are
// recorded as operations of the knowledge state and take effect when the
// graph is built again; notes are stored per node. Every edit finds its
// nodes through the graph's redirection first, so what is recorded names the
// node that is shown now.

#include <string>
#include <string_view>

#include "dovar/common/error.hpp"

namespace dovar::knowledge {

// Control characters removed, words joined by single spaces, at most 80
// characters.
std::string clean_node_label(std::string_view text);

inline constexpr std::size_t kMaxNodeLabelChars = 80;
inline constexpr std::size_t kMaxNodeNotesChars = 20'000;

// E-DATA-01 for a node not shown; E-BRAIN-05 for a recording or document.
Status hide_knowledge_node(std::string_view node_id);
// Allowed for a node that a live manual merge leads into, else for one the
// automatic merges made that was not split before; E-BRAIN-05 otherwise.
Status split_knowledge_node(std::string_view node_id);
// Two different nodes of one entity kind; E-BRAIN-05 otherwise.
Status merge_knowledge_nodes(std::string_view from_id, std::string_view into_id);
// Any shown node; E-APP-03 "name_empty" when nothing of the label is left.
Status rename_knowledge_node(std::string_view node_id, std::string_view label);
// The first 20,000 characters, replacing the node's earlier note.
Status save_knowledge_notes(std::string_view node_id, std::string_view notes);

}  // namespace dovar::knowledge
