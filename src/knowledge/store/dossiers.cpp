/*
 * Keeps the dossiers of graph nodes in one process-wide cache backed by a store file. Callers take
 * the lock, load the cache through the access they get, and then read, insert or save while still
 * holding it. Inserting changes memory only, so a save has to follow for the change to last.
 * Pruning drops dossiers whose node no longer qualifies and records a sync change after saving.
 */
#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/signals.hpp"

#include <mutex>

#include "dovar/common/texts.hpp"
#include "dovar/knowledge/graph.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "store/frame.h"
#include "store_labels.h"

namespace dovar::knowledge {
namespace {

// An empty optional means not loaded yet, which differs from a loaded map without dossiers.
struct DossierCache {
    std::mutex mutex;
    std::optional<DossierMap> map;
};

DossierCache& dossier_cache() {
    static DossierCache c;
    return c;
}

// Only people and topics that at least three sources name keep a dossier.
bool keeps_dossier(const KnowledgeGraph& graph, const std::string& node_id) {
    const auto it = graph.nodes.find(node_id);
    // A node that has left the graph loses its dossier too.
    if (it == graph.nodes.end()) return false;
    const GraphNode& node = it->second;
    if (node.kind != NodeKind::Person && node.kind != NodeKind::Topic) return false;
    return node.sourceIds.size() >= 3;
}

}  // namespace

std::filesystem::path knowledge_dossiers_path() { return knowledge_file_path("dossiers.bin"); }

Result<DossierMap> read_knowledge_dossiers(const std::filesystem::path& path) {
    auto store = detail::read_store_file<DossierStore>(path, storage::labels::kKnowledgeDossiers);
    if (!store) return std::unexpected(std::move(store.error()));
    return std::move(store->dossiers);
}

DossierAccess lock_knowledge_dossiers() {
    auto& c = dossier_cache();
    // The access owns the lock for as long as it lives. The mutex is not recursive, so a thread
    // must let go of one access before it asks for another.
    return DossierAccess(std::unique_lock(c.mutex), c.map);
}

Status load_dossier_cache(DossierAccess& access) {
    if (access.loaded()) return {};
    auto map = read_knowledge_dossiers(knowledge_dossiers_path());
    if (!map) return std::unexpected(std::move(map.error()));
    // Filled only after a successful read; after a failure the slot stays empty and the next call
    // tries again.
    access.slot().emplace(std::move(*map));
    return {};
}

void insert_dossier(DossierAccess& access, std::string_view node_id, Dossier dossier) {
    // Without a loaded map the dossier is dropped, since a map started here would lack the stored
    // ones and a later save would overwrite them.
    if (!access.loaded()) return;
    access->insert_or_assign(std::string(node_id), std::move(dossier));
}

Status save_knowledge_dossiers(const std::filesystem::path& path, const DossierAccess& access) {
    if (!access.loaded()) return fail(ErrorCode::E_APP_01);
    // A worker cycle that began before its learning was deleted writes nothing.
    if (!knowledge_cycle_current()) return {};
    // The writer takes the root record; the map is moved in and back so the
    // texts are not copied.
    auto& slot = const_cast<DossierAccess&>(access).slot();
    DossierStore root{std::move(*slot)};
    Status written = detail::write_store_file(path, storage::labels::kKnowledgeDossiers, root);
    *slot = std::move(root.dossiers);
    // Returned only after the map is back in its slot, so a write that reports failure still
    // leaves the cache whole.
    return written;
}

void drop_knowledge_dossier_cache() {
    DossierAccess access = lock_knowledge_dossiers();
    access.slot().reset();
}

void prune_orphan_dossiers() {
    auto graph = get_knowledge_graph();
    // Without a graph every dossier would look orphaned, so nothing is pruned.
    if (!graph || !*graph) return;
    const KnowledgeGraph& g = **graph;

    {
        DossierAccess access = lock_knowledge_dossiers();
        if (!load_dossier_cache(access)) return;
        const std::size_t before = access->size();
        std::erase_if(*access, [&](const auto& entry) { return !keeps_dossier(g, entry.first); });
        // Nothing was erased, so neither a write nor a sync record is due.
        if (access->size() == before) return;
    }

    bool saved = false;
    {
        // Another thread may have changed the map, or the app lock dropped
        // it, between the two sections: write what the cache holds now.
        DossierAccess access = lock_knowledge_dossiers();
        if (!load_dossier_cache(access)) return;
        saved = save_knowledge_dossiers(knowledge_dossiers_path(), access).has_value();
    }
    if (saved) storage::record_sync_change(storage::ObjectKind::Dossier);
}

std::optional<std::string> get_node_dossier_text(std::string_view node_id) {
    std::string text;
    bool ai = false;
    {
        DossierAccess access = lock_knowledge_dossiers();
        if (!load_dossier_cache(access)) return std::nullopt;
        const auto it = access->find(node_id);
        if (it == access->end()) return std::nullopt;
        // Copied out because the entry may change or vanish once the lock is released.
        text = it->second.text;
        ai = it->second.aiGenerated;
    }
    if (ai) {
        text += "\n\n_";
        text += tr("knowledge.native.dossier.ai_note");
        text += '_';
    }
    return text;
}

}  // namespace dovar::knowledge
