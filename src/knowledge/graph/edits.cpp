/*
 * Applies manual edits to the knowledge graph: hiding, splitting, merging and renaming nodes, and
 * saving notes on them. Every edit first resolves its ids through find_nodes, so an unknown,
 * hidden or locked node is refused before anything is stored. It then checks its own rule, if it
 * has one, and commits through commit_knowledge_state. Hide, split, merge and rename do not touch
 * the graph's nodes; they append an operation to the user's state and drop the built graph.
 */
#include <algorithm>
#include <utility>

#include "dovar/common/utf8.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/graph_view.hpp"
#include "dovar/knowledge/node_edits.hpp"
#include "dovar/knowledge/signals.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::knowledge {
namespace {

// Relies on the declaration order of NodeKind: a kind declared after Person becomes open to hiding
// and merging, one declared before it does not.
bool is_entity(NodeKind kind) noexcept { return kind >= NodeKind::Person; }

// The shared graph and the node views of `ids`, each E-DATA-01 when not shown.
template <std::size_t N>
Result<std::pair<SharedGraph, std::array<GraphNode, N>>> find_nodes(const std::array<std::string_view, N>& ids) {
    auto graph = get_knowledge_graph();
    if (!graph) return std::unexpected(std::move(graph.error()));
    // Read once for all ids, so both ends of a merge are judged by the same set of locked folders.
    const LockedFolders locked = locked_folder_ids();
    std::array<GraphNode, N> nodes;
    for (std::size_t i = 0; i < N; ++i) {
        auto found = find_graph_node(**graph, ids[i], locked);
        if (!found) return std::unexpected(std::move(found.error()));
        // Redirects are already followed here, so the node's id can differ from the one asked for;
        // callers store the id of the node, not their argument.
        nodes[i] = std::move(*found);
    }
    // The graph goes back with the nodes so that split_allowed looks at the same graph the ids
    // were found in.
    return std::pair{std::move(*graph), std::move(nodes)};
}

// Appends the operation, saves and journals; then the built graph goes and
// the change is marked before the event.
Status record_manual_operation(OperationAction action) {
    return commit_knowledge_state(
        [&](UserState& state, std::uint64_t now) -> Status {
            // The action is moved out, so this callback can do its work for one run only.
            append_manual_operation(state, std::move(action), now);
            return {};
        },
        []() -> Status {
            invalidate_knowledge_graph();
            mark_knowledge_changed();
            return {};
        });
}

// A node can be split when something was merged into it. Manual merges are looked at first, then
// an earlier split, then the merges of the built graph, and the first rule that applies decides.
bool split_allowed(const KnowledgeGraph& graph, const std::string& node) {
    OperationIndex edits;
    // When the state cannot be had, the index stays empty and the graph's merges alone decide.
    if (auto state = lock_knowledge_state()) edits = index_manual_operations((**state).operations);
    const auto leads_here = [&](const auto& entry) { return entry.second == node; };
    if (std::any_of(edits.merges.begin(), edits.merges.end(), leads_here)) return true;
    // Comes after the manual merges: a node split earlier is refused only while no indexed manual
    // merge leads to it.
    if (edits.splits.contains(hash_key(node))) return false;
    return std::any_of(graph.merges.begin(), graph.merges.end(), leads_here);
}

}  // namespace

// Turns any text into a one-line label: "Ada", a tab, "Love", a bell character and "lace" come out
// as "Ada Lovelace".
std::string clean_node_label(std::string_view text) {
    // A tab or line feed parts two words like a space would, rather than
    // joining them; the other control characters go.
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_decode_step(text, pos);
        if (!is_control_char(step.scalar)) {
            utf8_append(plain, step.scalar);
        } else if (text::is_white_space(step.scalar)) {
            plain.push_back(' ');
        }
        pos += step.length;
    }
    std::string joined;
    // Joining the words again trims both ends and shrinks runs of spaces to one; text of white
    // space alone ends up empty, which rename_knowledge_node refuses.
    for (const std::string_view word : text::split_words(plain)) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(word);
    }
    // The cut comes last, so dropped control characters and surplus spaces do not count towards
    // the limit.
    return text::take_chars(joined, kMaxNodeLabelChars);
}

Status hide_knowledge_node(std::string_view node_id) {
    auto found = find_nodes<1>({node_id});
    if (!found) return std::unexpected(std::move(found.error()));
    const GraphNode& node = found->second[0];
    if (!is_entity(node.kind)) return fail(ErrorCode::E_BRAIN_05);
    return record_manual_operation(HideNode{node.id});
}

Status split_knowledge_node(std::string_view node_id) {
    auto found = find_nodes<1>({node_id});
    if (!found) return std::unexpected(std::move(found.error()));
    const GraphNode& node = found->second[0];
    if (!split_allowed(*found->first, node.id)) return fail(ErrorCode::E_BRAIN_05);
    return record_manual_operation(SplitNode{node.id});
}

Status merge_knowledge_nodes(std::string_view from_id, std::string_view into_id) {
    auto found = find_nodes<2>({from_id, into_id});
    if (!found) return std::unexpected(std::move(found.error()));
    const GraphNode& from = found->second[0];
    const GraphNode& into = found->second[1];
    // The ids are compared after redirects: merging A into B once A already leads to B is refused
    // as a merge with itself. The kind of `into` needs no check of its own, since both kinds are
    // equal by then.
    if (from.id == into.id || from.kind != into.kind || !is_entity(from.kind)) return fail(ErrorCode::E_BRAIN_05);
    return record_manual_operation(MergeNodes{from.id, into.id});
}

Status rename_knowledge_node(std::string_view node_id, std::string_view label) {
    auto found = find_nodes<1>({node_id});
    if (!found) return std::unexpected(std::move(found.error()));
    // The node is looked up before the label is judged, so an unknown node with an empty label
    // answers E-DATA-01, not "name_empty".
    std::string cleaned = clean_node_label(label);
    if (cleaned.empty()) return std::unexpected(app_error_with_detail(ErrorCode::E_APP_03, "name_empty"));
    return record_manual_operation(RenameNode{found->second[0].id, std::move(cleaned)});
}

Status save_knowledge_notes(std::string_view node_id, std::string_view notes) {
    auto found = find_nodes<1>({node_id});
    if (!found) return std::unexpected(std::move(found.error()));
    // Notes are cut to length but not passed through clean_node_label, which would turn line
    // breaks into spaces. Empty notes are not refused here.
    std::string kept = text::take_chars(notes, kMaxNodeNotesChars);
    const std::string node = found->second[0].id;
    return commit_knowledge_state(
        [&](UserState& state, std::uint64_t now) -> Status {
            save_note(state, node, std::move(kept), now);
            return {};
        },
        []() -> Status {
            // The built graph stays, unlike after record_manual_operation; only the change is
            // marked.
            mark_knowledge_changed();
            return {};
        });
}

}  // namespace dovar::knowledge
