/*
 * Keeps the graph store in a process-wide cache and builds the readable graph from it on demand. A
 * GraphAccess carries the cache's lock; under it the store is loaded once, changed through
 * `change`, and saved by the caller. Each such change drops the built graph, so the next
 * get_knowledge_graph builds anew from the store, the user's manual operations and the people's
 * names.
 */
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/signals.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "dovar/knowledge/graph.hpp"
#include "dovar/library/people.hpp"
#include "dovar/text/person_names.hpp"
#include "store/frame.h"
#include "store_labels.h"

namespace dovar::knowledge {

// Both members are guarded by `mutex`. An empty `graph` beside a filled `store` means it has to be
// built again.
struct GraphAccess::Cache {
    std::mutex mutex;
    std::optional<GraphStore> store;
    SharedGraph graph;
};

namespace {

GraphAccess::Cache& graph_cache() {
    static GraphAccess::Cache c;
    return c;
}

std::atomic<std::uint64_t> g_builds{0};

}  // namespace

bool GraphAccess::loaded() const noexcept { return cache_->store.has_value(); }

// Needs a loaded store: the optional is read unchecked, here and in `change`.
const GraphStore& GraphAccess::store() const noexcept { return *cache_->store; }

// The built graph is dropped before the reference is handed out. Readers that already hold the
// shared graph keep their old one.
GraphStore& GraphAccess::change() noexcept {
    cache_->graph.reset();
    return *cache_->store;
}

void GraphAccess::clear() noexcept {
    cache_->store.reset();
    cache_->graph.reset();
}

const SharedGraph& GraphAccess::graph() const noexcept { return cache_->graph; }

std::filesystem::path knowledge_graph_path() { return knowledge_file_path("graph.bin"); }

GraphAccess lock_knowledge_graph_store() {
    auto& c = graph_cache();
    return GraphAccess(std::unique_lock(c.mutex), c);
}

// On an error the cache stays empty, so the next call reads the file again. A missing file is no
// error and gives an empty store.
Status load_knowledge_graph_store(GraphAccess& access) {
    if (access.loaded()) return {};
    auto store = detail::read_store_file<GraphStore>(knowledge_graph_path(), storage::labels::kKnowledgeGraph);
    if (!store) return std::unexpected(std::move(store.error()));
    auto& c = graph_cache();
    c.store.emplace(std::move(*store));
    c.graph.reset();
    return {};
}

Status save_knowledge_graph_store(const std::filesystem::path& path, const GraphStore& store) {
    // A worker cycle that began before its learning was deleted writes nothing.
    if (!knowledge_cycle_current()) return {};
    return detail::write_store_file(path, storage::labels::kKnowledgeGraph, store);
}

Result<SharedGraph> get_knowledge_graph() {
    GraphAccess access = lock_knowledge_graph_store();
    if (auto loaded = load_knowledge_graph_store(access); !loaded) return std::unexpected(std::move(loaded.error()));
    if (access.graph()) return access.graph();

    OperationIndex edits;
    {
        // Without the state the user's renames, merges and hides would be
        // missing from an answer that looks whole: its error instead.
        auto state = lock_knowledge_state();
        if (!state) return std::unexpected(std::move(state.error()));
        edits = index_manual_operations((**state).operations);
    }

    PeopleNames people;
    // Unlike the state above, people that fail to load do not stop the build; it goes on with no
    // names.
    if (auto loaded = load_people()) {
        people.reserve(loaded->size());
        for (const Person& p : *loaded) people.insert_or_assign(p.id, text::format_person_name(p));
    }

    auto built = std::make_shared<const KnowledgeGraph>(build_knowledge_graph(access.store(), edits, people));
    g_builds.fetch_add(1, std::memory_order_relaxed);
    graph_cache().graph = built;  // still under the mutex `access` holds
    return built;
}

void invalidate_knowledge_graph() {
    GraphAccess access = lock_knowledge_graph_store();
    if (access.loaded()) (void)access.change();
}

void drop_knowledge_graph_cache() {
    auto& c = graph_cache();
    std::lock_guard lock(c.mutex);
    c.store.reset();
    c.graph.reset();
}

std::uint64_t knowledge_graph_builds() noexcept { return g_builds.load(std::memory_order_relaxed); }

// Live operations are applied from oldest to newest, equal times by id, so the last one wins:
// renames of one node to "A" at 10 and "B" at 20 leave "B", in whatever order they arrive.
OperationIndex index_manual_operations(std::span<const ManualOperation> operations) {
    std::vector<const ManualOperation*> live;
    live.reserve(operations.size());
    for (const ManualOperation& op : operations) {
        if (!op.deleted) live.push_back(&op);
    }
    std::stable_sort(live.begin(), live.end(), [](const ManualOperation* a, const ManualOperation* b) {
        if (a->updatedMs != b->updatedMs) return a->updatedMs < b->updatedMs;
        return a->id < b->id;
    });

    OperationIndex out;
    for (const ManualOperation* op : live) {
        if (const auto* rename = std::get_if<RenameNode>(&op->action)) {
            out.renames.insert_or_assign(rename->node, rename->label);
        } else if (const auto* merge = std::get_if<MergeNodes>(&op->action)) {
            // A merge of a node into itself is left out.
            if (merge->from != merge->into) out.merges.insert_or_assign(merge->from, merge->into);
        } else if (const auto* split = std::get_if<SplitNode>(&op->action)) {
            // Undoes only the merges applied so far: a into b at 10 is gone after a split of b at
            // 20, but the same merge at 30 stands again.
            absl::erase_if(out.merges, [&](const auto& entry) { return entry.second == split->node; });
            out.splits.insert(split->node);
        } else if (const auto* hide = std::get_if<HideNode>(&op->action)) {
            out.hides.insert(hide->node);
        }
    }
    return out;
}

}  // namespace dovar::knowledge
