#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "dovar/knowledge/graph.hpp"
#include "dovar/text/folding.hpp"

namespace dovar::knowledge {
namespace {

constexpr int kMaxMergeSteps = 32;
constexpr int kMaxPasses = 30;
constexpr float kEpsilon = std::numeric_limits<float>::epsilon();  // 2^-23
constexpr std::size_t kClusterIdMembers = 8;

bool is_entity(NodeKind kind) noexcept { return kind > NodeKind::Document; }

// Floats as integers that order like the IEEE total order.
std::int32_t total_order_key(float f) noexcept {
    const auto bits = std::bit_cast<std::int32_t>(f);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

template <class Map>
auto find_in(const Map& map, std::string_view key) {
    return map.find(hash_key(key));
}

template <class Map>
bool has(const Map& map, std::string_view key) {
    return map.contains(hash_key(key));
}

// One node while contributions are read.
struct NodeAccumulator {
    std::optional<NodeKind> kind;
    std::map<std::string_view, std::uint32_t> votes;
    std::vector<std::string_view> sources;
    std::uint64_t updatedMs = 0;
    std::optional<std::string_view> person;

    void add_source(std::string_view id) {
        if (sources.empty() || sources.back() != id) sources.push_back(id);
    }
};

// One mention of a contribution, or the topic that stands for a link.
struct Entry {
    std::string_view id;
    std::string_view label;
    NodeKind kind;
    std::optional<std::string_view> person;
    bool speaks;
    float weight;
};

class Builder {
public:
    Builder(const GraphStore& store, const OperationIndex& edits, const PeopleNames& people)
        : store_(store), edits_(edits), people_(people) {}

    KnowledgeGraph run() {
        merge_map();
        document_titles();
        for (const auto& [id, c] : store_.contributions) accumulate(id, c);
        make_nodes();
        make_edges();
        make_clusters();
        for (const auto& [id, node] : resolved_) graph_.redirects.emplace(std::string(id.data(), id.size()), node);
        return std::move(graph_);
    }

private:
    // Step 1: the automatic merges, then every alias whose id has none yet.
    void merge_map() {
        auto& merges = graph_.merges;
        merges.reserve(store_.autoMerges.size());
        for (const auto& [from, into] : store_.autoMerges) merges.emplace(from, into);
        for (const auto& [id, c] : store_.contributions) {
            for (const Alias& a : c.aliases) {
                if (!has(merges, a.from)) merges.emplace(a.from, a.into);
            }
        }
    }

    // Step 2: folded document title → source id, the later document winning.
    void document_titles() {
        for (const auto& [id, c] : store_.contributions) {
            if (c.kind != SourceKind::Document) continue;
            titles_.insert_or_assign(text::fold_german_for_matching(c.title), std::string_view(id));
        }
    }

    std::string_view resolve(std::string_view id) {
        const auto it = resolved_.find(hash_key(id));
        if (it != resolved_.end()) return it->second;
        const std::string_view node = follow_merges(edits_, id, graph_.merges);
        resolved_.emplace(hash_key(id), node);
        return node;
    }

    NodeAccumulator& node(std::string_view id) {
        const auto [it, inserted] = index_.try_emplace(hash_key(id), static_cast<std::uint32_t>(accs_.size()));
        if (inserted) {
            accs_.emplace_back();
            acc_ids_.push_back(id);
        }
        return accs_[it->second];
    }

    void accumulate(std::string_view source, const Contribution& c) {
        graph_.sources.emplace_hint(graph_.sources.end(), source,
                                    GraphSource{c.title, c.folderId, c.recordedMs, c.kind});
        {
            NodeAccumulator& own = node(source);
            own.kind = c.kind == SourceKind::Recording ? NodeKind::Recording : NodeKind::Document;
            ++own.votes[c.title];
            own.add_source(source);
            own.updatedMs = c.updatedMs;
        }

        entries_.clear();
        for (const Mention& m : c.mentions) {
            std::optional<std::string_view> person;
            if (m.personRef) person = *m.personRef;
            const auto weight = static_cast<float>(std::max<std::size_t>(m.sections.size(), 1));
            entries_.push_back({m.id, m.label, m.kind, person, m.speaks, weight});
        }
        for (const LinkRef& link : c.links) {
            const auto it = titles_.find(hash_key(link.target));
            if (it == titles_.end()) {
                entries_.push_back({link.topic, link.label, NodeKind::Topic, std::nullopt, false, 1.0f});
            } else if (it->second != source) {
                add_graph_edge(edges_, EdgeKind::Relates, source, it->second, std::nullopt, 1.0f);
            }
        }

        for (const Entry& e : entries_) {
            const std::string_view n = resolve(e.id);
            NodeAccumulator& acc = node(n);
            if (!acc.kind) acc.kind = e.kind;
            ++acc.votes[e.label];
            if (e.person) acc.person = e.person;
            acc.add_source(source);
            acc.updatedMs = std::max(acc.updatedMs, c.updatedMs);
            add_graph_edge(edges_, e.speaks ? EdgeKind::Speaks : EdgeKind::Mentions, source, n, std::nullopt,
                           e.weight);
        }

        for (const RelationRef& r : c.relations) {
            std::optional<std::string_view> label;
            if (!r.label.empty()) label = r.label;
            add_graph_edge(edges_, EdgeKind::Relates, resolve_relation_end(r.from), resolve_relation_end(r.to),
                           label, 1.0f);
        }

        for (const SimilarSource& s : c.similar) {
            const auto other = store_.contributions.find(s.sourceId);
            if (other == store_.contributions.end() || other->first == source) continue;
            const std::string_view a = std::min<std::string_view>(source, other->first);
            const std::string_view b = std::max<std::string_view>(source, other->first);
            const auto [it, inserted] = edges_.try_emplace(EdgeKey{EdgeKind::Similar, a, b, std::nullopt}, s.score);
            if (!inserted) it->second = std::max(it->second, s.score);
        }
    }

    // Relation ends are not mentions: they resolve without a redirect.
    std::string_view resolve_relation_end(std::string_view id) {
        const auto it = resolved_.find(hash_key(id));
        if (it != resolved_.end()) return it->second;
        return follow_merges(edits_, id, graph_.merges);
    }

    // Step 6: nodes in id order with their label and weight.
    void make_nodes() {
        order_.resize(accs_.size());
        std::iota(order_.begin(), order_.end(), 0U);
        std::sort(order_.begin(), order_.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return acc_ids_[a] < acc_ids_[b]; });
        number_.assign(accs_.size(), 0);
        for (std::uint32_t k = 0; k < order_.size(); ++k) number_[order_[k]] = k;

        for (const std::uint32_t i : order_) {
            NodeAccumulator& acc = accs_[i];
            const std::string_view id = acc_ids_[i];
            GraphNode n;
            n.id = std::string(id);
            n.kind = acc.kind.value_or(NodeKind::Topic);
            n.label = std::string(choose_label(id, acc));
            std::sort(acc.sources.begin(), acc.sources.end());
            acc.sources.erase(std::unique(acc.sources.begin(), acc.sources.end()), acc.sources.end());
            n.weight = is_entity(n.kind) ? static_cast<float>(acc.sources.size()) : 1.0f;
            if (has(edits_.hides, id)) graph_.hidden.emplace(id);
            n.sourceIds.assign(acc.sources.begin(), acc.sources.end());
            n.updatedMs = acc.updatedMs;
            graph_.nodes.emplace_hint(graph_.nodes.end(), n.id, std::move(n));
        }
    }

    std::string_view choose_label(std::string_view id, const NodeAccumulator& acc) const {
        if (const auto it = find_in(edits_.renames, id); it != edits_.renames.end()) return it->second;
        if (acc.person) {
            if (const auto it = find_in(people_, *acc.person); it != people_.end()) return it->second;
        }
        std::string_view best;
        std::uint32_t most = 0;
        for (const auto& [label, count] : acc.votes) {
            if (count > most) {  // ascending labels: a tie keeps the smaller one
                best = label;
                most = count;
            }
        }
        return best;
    }

    // Step 6, edges: their ids, the drop of edges off the nodes, adjacency.
    void make_edges() {
        std::vector<std::vector<std::uint32_t>> touching(accs_.size());
        graph_.edges.reserve(edges_.size());
        ends_.reserve(edges_.size());
        for (const auto& [key, weight] : edges_) {
            const auto from = index_.find(hash_key(key.from));
            const auto to = index_.find(hash_key(key.to));
            if (from == index_.end() || to == index_.end()) continue;
            const std::string_view kind = edge_kind_name(key.kind);
            const std::string_view label = key.label.value_or(std::string_view());
            std::string id = hash_id_parts({kind, key.from, key.to, label});
            id.resize(16);
            const auto i = static_cast<std::uint32_t>(graph_.edges.size());
            GraphEdge e;
            e.id = std::move(id);
            e.from = std::string(key.from);
            e.to = std::string(key.to);
            if (key.label) e.label = std::string(*key.label);
            e.weight = weight;
            e.kind = key.kind;
            graph_.edges.push_back(std::move(e));
            const std::uint32_t a = number_[from->second];
            const std::uint32_t b = number_[to->second];
            ends_.push_back({a, b, weight});
            touching[a].push_back(i);
            touching[b].push_back(i);
        }
        graph_.adjacency.reserve(accs_.size());
        for (std::uint32_t k = 0; k < order_.size(); ++k) {
            if (!touching[k].empty()) graph_.adjacency.emplace(acc_ids_[order_[k]], std::move(touching[k]));
        }
    }

    // Step 7: weighted label propagation, then the groups as clusters.
    void make_clusters() {
        const std::size_t n = order_.size();
        if (n == 0) return;
        std::vector<float> strength(n, 0.0f);
        std::vector<std::uint32_t> degree(n + 1, 0);
        for (const End& e : ends_) {
            strength[e.a] += e.w;
            strength[e.b] += e.w;
            ++degree[e.a + 1];
            ++degree[e.b + 1];
        }
        std::partial_sum(degree.begin(), degree.end(), degree.begin());
        std::vector<std::uint32_t> fill(degree.begin(), degree.end() - 1);
        std::vector<std::uint32_t> neighbour(degree[n]);
        std::vector<float> share(degree[n]);
        for (const End& e : ends_) {
            const float w = e.w / std::max(std::sqrt(strength[e.a] * strength[e.b]), kEpsilon);
            neighbour[fill[e.a]] = e.b;
            share[fill[e.a]++] = w;
            neighbour[fill[e.b]] = e.a;
            share[fill[e.b]++] = w;
        }

        std::vector<std::uint32_t> label(n);
        std::iota(label.begin(), label.end(), 0U);
        std::vector<float> sum(n, 0.0f);
        std::vector<char> seen(n, 0);
        std::vector<std::uint32_t> touched;
        for (int pass = 0; pass < kMaxPasses; ++pass) {
            bool changed = false;
            for (std::uint32_t v = 0; v < n; ++v) {
                if (degree[v] == degree[v + 1]) continue;
                touched.clear();
                for (std::uint32_t j = degree[v]; j < degree[v + 1]; ++j) {
                    const std::uint32_t l = label[neighbour[j]];
                    if (!seen[l]) {
                        seen[l] = 1;
                        touched.push_back(l);
                    }
                    sum[l] += share[j];
                }
                std::sort(touched.begin(), touched.end());
                std::uint32_t best = touched.front();
                for (std::size_t t = 1; t < touched.size(); ++t) {
                    if (sum[touched[t]] - sum[best] > kEpsilon) best = touched[t];
                }
                for (const std::uint32_t l : touched) {
                    sum[l] = 0.0f;
                    seen[l] = 0;
                }
                if (label[v] != best) {
                    label[v] = best;
                    changed = true;
                }
            }
            if (!changed) break;
        }

        std::vector<std::vector<std::uint32_t>> groups(n);
        for (std::uint32_t v = 0; v < n; ++v) groups[label[v]].push_back(v);
        std::erase_if(groups, [](const auto& g) { return g.size() < 2; });
        std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
            if (a.size() != b.size()) return a.size() > b.size();
            return a.front() < b.front();
        });

        for (std::uint32_t k = 0; k < groups.size(); ++k) make_cluster(k, groups[k]);
    }

    void make_cluster(std::uint32_t k, const std::vector<std::uint32_t>& members) {
        std::vector<const GraphNode*> ranked;
        ranked.reserve(members.size());
        GraphCluster cluster;
        cluster.index = k;
        for (const std::uint32_t v : members) {
            const auto it = graph_.nodes.find(acc_ids_[order_[v]]);
            ranked.push_back(&it->second);
            cluster.nodeIds.push_back(it->first);
        }
        std::stable_sort(ranked.begin(), ranked.end(), [](const GraphNode* a, const GraphNode* b) {
            const auto wa = total_order_key(a->weight);
            const auto wb = total_order_key(b->weight);
            if (wa != wb) return wa > wb;
            return a->id < b->id;
        });

        std::vector<std::string_view> hashed;
        const GraphNode* topic = nullptr;
        const GraphNode* entity = nullptr;
        for (const GraphNode* m : ranked) {
            if (!is_entity(m->kind)) continue;
            if (hashed.size() < kClusterIdMembers) hashed.push_back(m->id);
            if (entity == nullptr) entity = m;
            if (topic == nullptr && m->kind == NodeKind::Topic) topic = m;
        }
        std::sort(hashed.begin(), hashed.end());
        cluster.id = hash_id_parts(std::span<const std::string_view>(hashed));
        const GraphNode* named = topic != nullptr ? topic : entity != nullptr ? entity : ranked.front();
        if (const auto stored = store_.clusterNames.find(cluster.id); stored != store_.clusterNames.end()) {
            cluster.name = stored->second;
        } else {
            cluster.name = named->label;
        }
        for (const std::string& id : cluster.nodeIds) graph_.nodes.find(id)->second.cluster = k;
        graph_.clusters.push_back(std::move(cluster));
    }

    struct End {
        std::uint32_t a;
        std::uint32_t b;
        float w;
    };

    const GraphStore& store_;
    const OperationIndex& edits_;
    const PeopleNames& people_;
    KnowledgeGraph graph_;

    absl::flat_hash_map<std::string, std::string_view> titles_;
    absl::flat_hash_map<absl::string_view, std::string_view> resolved_;
    absl::flat_hash_map<absl::string_view, std::uint32_t> index_;
    std::vector<NodeAccumulator> accs_;
    std::vector<std::string_view> acc_ids_;
    std::vector<Entry> entries_;
    EdgeAccumulator edges_;
    std::vector<std::uint32_t> order_;   // node number → accumulator
    std::vector<std::uint32_t> number_;  // accumulator → node number
    std::vector<End> ends_;
};

}  // namespace

std::string_view edge_kind_name(EdgeKind kind) noexcept {
    switch (kind) {
    case EdgeKind::Mentions: return "Mentions";
    case EdgeKind::Speaks: return "Speaks";
    case EdgeKind::Relates: return "Relates";
    case EdgeKind::Similar: return "Similar";
    }
    return {};
}

std::string_view follow_merges(const OperationIndex& edits, std::string_view id, const HashMap<std::string>& merges) {
    // The walk is short: a flat list is the cheapest visited set.
    std::string_view visited[kMaxMergeSteps + 1];
    std::size_t count = 0;
    visited[count++] = id;
    std::string_view current = id;
    for (int step = 0; step < kMaxMergeSteps; ++step) {
        std::string_view next;
        if (const auto user = find_in(edits.merges, current); user != edits.merges.end()) {
            next = user->second;
        } else if (const auto automatic = find_in(merges, current); automatic != merges.end()) {
            if (has(edits.splits, automatic->second)) return current;
            next = automatic->second;
        } else {
            return current;
        }
        if (std::find(visited, visited + count, next) != visited + count) return id;
        visited[count++] = next;
        current = next;
    }
    return current;
}

void add_graph_edge(EdgeAccumulator& edges, EdgeKind kind, std::string_view from, std::string_view to,
                    std::optional<std::string_view> label, float weight) {
    if (from == to) return;
    edges[EdgeKey{kind, from, to, label}] += weight;
}

KnowledgeGraph build_knowledge_graph(const GraphStore& store, const OperationIndex& edits,
                                     const PeopleNames& people) {
    return Builder(store, edits, people).run();
}

}  // namespace dovar::knowledge
