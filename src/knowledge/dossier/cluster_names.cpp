#include <algorithm>
#include <compare>

#include "../model_turn.h"
#include "dovar/common/texts.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/knowledge/dossier_writer.hpp"
#include "dovar/knowledge/extraction.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/worker.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/text/plain_text.hpp"

namespace dovar::knowledge {
namespace {

bool is_term(NodeKind kind) {
    return kind == NodeKind::Person || kind == NodeKind::Organization || kind == NodeKind::Topic ||
           kind == NodeKind::Decision || kind == NodeKind::Task;
}

std::string cluster_terms(const KnowledgeGraph& graph, const GraphCluster& cluster) {
    std::vector<const GraphNode*> members;
    for (const std::string& id : cluster.nodeIds) {
        const auto it = graph.nodes.find(id);
        if (it != graph.nodes.end() && is_term(it->second.kind)) members.push_back(&it->second);
    }
    std::stable_sort(members.begin(), members.end(), [](const GraphNode* a, const GraphNode* b) {
        return std::strong_order(a->weight, b->weight) > 0;
    });
    std::string terms;
    for (std::size_t i = 0; i < members.size() && i < kClusterTerms; ++i) {
        if (i > 0) terms += '\n';
        terms += members[i]->label;
    }
    return terms;
}

std::string cluster_name_of(const Result<std::string>& reply, const GraphCluster& cluster) {
    if (!reply) return cluster.name;
    std::string_view line = *reply;
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string name = text::clean_title(line);
    if (name.empty() || utf8_count_scalars(name) > kClusterNameMaxChars) return cluster.name;
    return name;
}

}  // namespace

bool name_next_cluster(const KnowledgeGraph& graph) {
    IdMap<std::string> named;
    {
        GraphAccess access = lock_knowledge_graph_store();
        if (load_knowledge_graph_store(access) && access.loaded()) named = access.store().clusterNames;
    }
    const auto cluster = std::find_if(graph.clusters.begin(), graph.clusters.end(),
                                      [&](const GraphCluster& c) { return !named.contains(c.id); });
    if (cluster == graph.clusters.end()) return false;

    const std::string terms = cluster_terms(graph, *cluster);
    const std::string prompt = tr("knowledge.native.cluster_prompt");
    const Result<std::string> reply = [&] {
        detail::ModelTurn turn("knowledge.cluster");
        return generate_knowledge_text(cluster->id, "cluster", prompt, terms, kClusterNameMaxTokens);
    }();
    std::string name = cluster_name_of(reply, *cluster);

    bool saved = false;
    {
        GraphAccess access = lock_knowledge_graph_store();
        if (!load_knowledge_graph_store(access)) return false;
        access.change().clusterNames.insert_or_assign(cluster->id, std::move(name));
        saved = save_knowledge_graph_store(knowledge_graph_path(), access.store()).has_value();
    }
    // Names travel to the other devices with the graph.
    if (saved) storage::record_sync_change(storage::ObjectKind::KnowledgeGraph);
    return saved;
}

void install_knowledge_model_steps() {
    BrainSteps steps = brain_steps();
    steps.run_extraction_job = [](const Job& job) { run_extraction_job(job); };
    steps.refresh_dossiers = [] {
        const Result<bool> wrote = refresh_dossiers();
        if (!wrote) return DossierOutcome::Failed;
        return *wrote ? DossierOutcome::Wrote : DossierOutcome::NothingToDo;
    };
    steps.name_next_cluster = [] {
        const Result<SharedGraph> graph = get_knowledge_graph();
        return graph && *graph && name_next_cluster(**graph);
    };
    set_brain_steps(std::move(steps));
}

}  // namespace dovar::knowledge
