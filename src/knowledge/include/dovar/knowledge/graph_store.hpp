#pragma once
// The graph store "wissen/graph.bin": every source's contribution, the
// automatic merges and the cluster names, cached under the graph mutex
// together with the graph built from them. The built graph is shared
// read-only; every change of the store drops it before the write, and the
// next reader builds it again.
//
// Lock order: graph → knowledge state, graph → vectors, graph → dossiers.

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/knowledge/contribution.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/knowledge/store.hpp"

namespace dovar::knowledge {

struct GraphStore {
    ContributionMap contributions;
    IdMap<std::string> autoMerges;    // entity id → the entity it is merged into
    IdMap<std::string> clusterNames;  // cluster id → its generated name

    bool operator==(const GraphStore&) const = default;
};

constexpr auto json_record(std::type_identity<GraphStore>) {
    using namespace json;
    return record("GraphStore", field<ContributionMapCodec>("contributions", &GraphStore::contributions, defaulted),
                  field<LastWins<Codec<std::string>>>("autoMerges", &GraphStore::autoMerges, defaulted),
                  field<LastWins<Codec<std::string>>>("clusterNames", &GraphStore::clusterNames, defaulted));
}

// Membership tables of the graph: only their content matters. Look up with
// `hash_key`, which takes any text without copying it.
template <class V>
using HashMap = absl::flat_hash_map<std::string, V>;
using HashSet = absl::flat_hash_set<std::string>;

inline absl::string_view hash_key(std::string_view s) noexcept { return {s.data(), s.size()}; }

// The user's manual graph edits, reduced to what the build applies.
struct OperationIndex {
    HashMap<std::string> renames;  // node id → label
    HashMap<std::string> merges;   // from → into
    HashSet hides;
    HashSet splits;
};
using ManualEdits = OperationIndex;

// Person id → display name.
using PeopleNames = HashMap<std::string>;

// The live operations in time order (equal times by id), applied one after
// another: a split takes back the merges into its node made before it.
OperationIndex index_manual_operations(std::span<const ManualOperation> operations);

struct KnowledgeGraph;
using SharedGraph = std::shared_ptr<const KnowledgeGraph>;

std::filesystem::path knowledge_graph_path();  // wissen/graph.bin

// The graph cache held under the graph mutex. Reading goes through `store`;
// every change goes through `change`, which drops the built graph first.
class GraphAccess {
public:
    struct Cache;
    GraphAccess(std::unique_lock<std::mutex> lock, Cache& cache) noexcept : lock_(std::move(lock)), cache_(&cache) {}

    bool loaded() const noexcept;
    // Only on a loaded cache.
    const GraphStore& store() const noexcept;
    GraphStore& change() noexcept;
    // Leaves the cache not loaded, the built graph gone.
    void clear() noexcept;
    // The graph built from the current store, if any.
    const SharedGraph& graph() const noexcept;

    // Lets go of the lock early; the object must not be used afterwards.
    void release() noexcept {
        if (lock_.owns_lock()) lock_.unlock();
    }

private:
    std::unique_lock<std::mutex> lock_;
    Cache* cache_;
};

// Takes the graph mutex; the cache may still be not loaded.
GraphAccess lock_knowledge_graph_store();

// Fills a cache that is not loaded from "graph.bin"; on error it stays not
// loaded (E-APP-02, E-APP-03 without detail).
Status load_knowledge_graph_store(GraphAccess& access);

// Writes `store` whole, sealed, to `path`. Journals nothing and emits nothing.
Status save_knowledge_graph_store(const std::filesystem::path& path, const GraphStore& store);

// The graph of the current store, built at most once per change: the mutex
// is held through the build, so callers that come meanwhile share its result.
// The caller holds no knowledge lock. The pointer stays valid, and its graph
// unchanged, after the cache has moved on.
Result<SharedGraph> get_knowledge_graph();

// Drops the built graph of a loaded store (after manual edits or sync writes).
void invalidate_knowledge_graph();

// Drops store and graph under the graph mutex; writes nothing. Holders keep
// their graphs.
void drop_knowledge_graph_cache();

// How many graphs get_knowledge_graph has built in this process.
std::uint64_t knowledge_graph_builds() noexcept;

}  // namespace dovar::knowledge
