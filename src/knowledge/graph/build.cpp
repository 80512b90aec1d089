#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <span>

#include "dovar/common/blake3.hpp"
#include "dovar/knowledge/graph.hpp"
#include "dovar/text/folding.hpp"

namespace dovar::knowledge {
namespace {

constexpr int kMaxMergeSteps = 32;
constexpr int kMaxPasses = 30;
constexpr float kEpsilon = std::numeric_limits<float>::epsilon();  // 2^-23
constexpr std::size_t kClusterIdMembers = 8;

bool is_entity(NodeKind kind) noexcept { return kind > NodeKind::Document; }

// The first eight bytes, big-endian, zeros past the end: ordered as the ids
// are in byte order wherever two prefixes differ.
std::uint64_t id_prefix(std::string_view id) noexcept {
    std::uint64_t p = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        p = p << 8 | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0U);
    }
    return p;
}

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

// Ids are hex digests or UUIDs: their length, first and last eight bytes
// already spread well, so hashing all of a 64-digit id buys nothing. Only
// the speed depends on the hash, never a result.
struct IdHash {
    std::size_t operator()(absl::string_view id) const noexcept {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        if (id.size() >= 8) {
            std::memcpy(&head, id.data(), 8);
            std::memcpy(&tail, id.data() + id.size() - 8, 8);
        } else if (!id.empty()) {
            std::memcpy(&head, id.data(), id.size());
        }
        std::uint64_t h = head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ (id.size() * 0xC2B2AE3D27D4EB4FULL);
        h ^= h >> 32;
        h *= 0xD6E8FEB86659FD93ULL;
        h ^= h >> 32;
        return static_cast<std::size_t>(h);
    }
};

template <class V>
using IdTable = absl::flat_hash_map<absl::string_view, V, IdHash>;

// Copies of the mentioned ids side by side: looking one up compares it with
// a copy in a small block rather than with a text somewhere in the store.
class IdArena {
public:
    std::string_view copy(std::string_view id) {
        if (blocks_.empty() || used_ + id.size() > kBlock) {
            blocks_.push_back(std::make_unique<char[]>(std::max(kBlock, id.size())));
            used_ = 0;
        }
        char* at = blocks_.back().get() + used_;
        if (!id.empty()) std::memcpy(at, id.data(), id.size());
        used_ += id.size();
        return {at, id.size()};
    }

private:
    static constexpr std::size_t kBlock = 1 << 16;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0;
};

// Label votes of one node. Most nodes see one or two labels: a short list,
// with an index once it grows. The winner does not depend on the order.
class VoteBox {
public:
    void add(std::string_view label) {
        if (first_.votes == 0 || first_.is(label)) {
            if (first_.votes == 0) first_.set(label);
            ++first_.votes;
            return;
        }
        if (index_) {
            const auto [it, inserted] = index_->try_emplace(hash_key(label), more_.size());
            if (inserted) more_.emplace_back().set(label);
            ++more_[it->second].votes;
            return;
        }
        for (Tally& t : more_) {
            if (t.is(label)) {
                ++t.votes;
                return;
            }
        }
        Tally& added = more_.emplace_back();
        added.set(label);
        added.votes = 1;
        if (more_.size() > kListed) {
            index_ = std::make_unique<absl::flat_hash_map<absl::string_view, std::size_t>>();
            for (std::size_t i = 0; i < more_.size(); ++i) index_->emplace(hash_key(more_[i].text), i);
        }
    }

    // The most votes, ties to the label first in byte order; empty without votes.
    std::string_view winner() const {
        std::string_view best = first_.text;
        std::uint32_t most = first_.votes;
        for (const Tally& t : more_) {
            if (t.votes > most || (t.votes == most && t.text < best)) {
                best = t.text;
                most = t.votes;
            }
        }
        return best;
    }

private:
    static constexpr std::size_t kListed = 16;
    static constexpr std::size_t kInline = 24;

    // A label with its votes. A short one is copied beside the count, so that
    // the next votes compare with the copy instead of reading the text it
    // came from, somewhere in the store.
    struct Tally {
        std::string_view text;
        std::uint32_t votes = 0;
        char copy[kInline];

        void set(std::string_view label) {
            text = label;
            if (!label.empty() && label.size() <= kInline) std::memcpy(copy, label.data(), label.size());
        }
        bool is(std::string_view label) const {
            if (label.size() != text.size()) return false;
            if (label.size() > kInline) return label == text;
            return label.empty() || std::memcmp(label.data(), copy, label.size()) == 0;
        }
    };

    // The first label inline: most nodes never see a second one.
    Tally first_;
    std::vector<Tally> more_;
    std::unique_ptr<absl::flat_hash_map<absl::string_view, std::size_t>> index_;
};

// A part as hash_id_parts takes it: its length in 8 bytes, little-endian, then its bytes.
void append_part(std::string& out, std::string_view part) {
    const auto n = static_cast<std::uint64_t>(part.size());
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<std::uint8_t>(n >> (8 * i))));
    out.append(part);
}

// The first 16 digits of hash_id_parts over kind, from, to and label, hashed
// in one piece: the edge ids are the build's most frequent hash. The ends
// come already framed by append_part.
std::string edge_id(std::string_view kind, std::string_view framed_from, std::string_view framed_to,
                    std::string_view label) {
    thread_local std::string buffer;
    const std::size_t size = 8 + kind.size() + framed_from.size() + framed_to.size() + 8 + label.size();
    if (buffer.size() < size) buffer.resize(std::max<std::size_t>(size, 256));
    char* at = buffer.data();
    const auto put_length = [&at](std::size_t n) {
        for (int i = 0; i < 8; ++i) *at++ = static_cast<char>(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
    };
    const auto put = [&at](std::string_view part) {
        if (part.empty()) return;
        std::memcpy(at, part.data(), part.size());
        at += part.size();
    };
    put_length(kind.size());
    put(kind);
    put(framed_from);
    put(framed_to);
    put_length(label.size());
    put(label);
    const Blake3Digest digest = blake3_digest(as_bytes(std::string_view(buffer.data(), size)));
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return out;
}

// A Mentions or Speaks edge between two accumulators. All of them start at
// the node of the contribution they come from, so each contribution sums its
// own and appends them: no table over all of them is needed.
struct MentionEdge {
    std::uint32_t from;
    std::uint32_t to;
    EdgeKind kind;
    float weight;
};

// Past this many mentions a contribution finds its edges through an index.
constexpr std::size_t kListedMentionEdges = 32;

// One node while contributions are read.
struct NodeAccumulator {
    std::optional<NodeKind> kind;
    VoteBox votes;
    // Source numbers: the sources are the first accumulators, numbered in
    // id order, and contributions come in id order, so the list grows in
    // order and a repeat can only be the last one.
    std::vector<std::uint32_t> sources;
    std::uint64_t updatedMs = 0;
    std::optional<std::string_view> person;

    void add_source(std::uint32_t source) {
        if (sources.empty() || sources.back() != source) sources.push_back(source);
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
        // Steps 1 and 2 ride on the pass that sizes the tables.
        reserve();
        for (const auto& [id, c] : store_.contributions) accumulate(id, c);
        make_nodes();
        make_edges();
        make_clusters();
        graph_.redirects.reserve(resolved_.size());
        for (const auto& [id, a] : resolved_) graph_.redirects.emplace(std::string(id.data(), id.size()), acc_ids_[a]);
        return std::move(graph_);
    }

private:
    // The tables grow to about these sizes; growing them step by step would
    // hash every key again each time.
    void reserve() {
        std::size_t mentions = 0;
        std::size_t others = 0;
        std::size_t similar = 0;
        auto& merges = graph_.merges;
        merges.reserve(store_.autoMerges.size());
        for (const auto& [from, into] : store_.autoMerges) merges.emplace(from, into);
        for (const auto& [id, c] : store_.contributions) {
            mentions += c.mentions.size() + c.links.size();
            others += c.relations.size() + c.links.size();
            similar += c.similar.size();
            merge_aliases(c);
            document_title(id, c);
        }
        mention_edges_.reserve(mentions);
        edges_.reserve(others);
        similar_edges_.reserve(similar);
        resolved_.reserve(mentions / 4 + 16);
        index_.reserve(store_.contributions.size() + mentions / 4 + 16);
        accs_.reserve(store_.contributions.size() + mentions / 4 + 16);
        acc_ids_.reserve(store_.contributions.size() + mentions / 4 + 16);
        // The sources take the first accumulators, in id order: a similar
        // entry finds its source by number, and the smaller number is the
        // smaller id. Which number a node has never shows in the graph.
        for (const auto& [id, c] : store_.contributions) node(id);
        source_count_ = static_cast<std::uint32_t>(accs_.size());
    }

    // Step 1: after the automatic merges, every alias whose id has none yet,
    // in contribution order.
    void merge_aliases(const Contribution& c) {
        auto& merges = graph_.merges;
        for (const Alias& a : c.aliases) {
            if (!has(merges, a.from)) merges.emplace(a.from, a.into);
        }
    }

    // Step 2: folded document title → source id, the later document winning.
    void document_title(std::string_view id, const Contribution& c) {
        if (c.kind != SourceKind::Document) return;
        titles_.insert_or_assign(text::fold_german_for_matching(c.title), id);
    }

    // A mention's id: the accumulator of the node it ends in, made on first sight.
    std::uint32_t resolve(std::string_view id) {
        const auto it = resolved_.find(hash_key(id));
        if (it != resolved_.end()) return it->second;
        node(follow_merges(edits_, id, graph_.merges));
        const std::uint32_t a = last_node_;
        resolved_.emplace(hash_key(resolved_ids_.copy(id)), a);
        return a;
    }

    NodeAccumulator& node(std::string_view id) {
        auto it = index_.find(hash_key(id));
        if (it == index_.end()) {
            const std::string_view copy = ids_.copy(id);
            it = index_.emplace(hash_key(copy), static_cast<std::uint32_t>(accs_.size())).first;
            accs_.emplace_back();
            acc_ids_.push_back(copy);
        }
        last_node_ = it->second;
        return accs_[it->second];
    }

    void accumulate(std::string_view source, const Contribution& c) {
        graph_.sources.emplace_hint(graph_.sources.end(), source,
                                    GraphSource{c.title, c.folderId, c.recordedMs, c.kind});
        std::uint32_t own_index = 0;
        {
            NodeAccumulator& own = node(source);
            own_index = last_node_;
            own.kind = c.kind == SourceKind::Recording ? NodeKind::Recording : NodeKind::Document;
            own.votes.add(c.title);
            own.add_source(own_index);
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

        const std::size_t first_edge = mention_edges_.size();
        const bool indexed = entries_.size() > kListedMentionEdges;
        if (indexed) own_edges_.clear();
        // All lookups first, then the updates: the lookups do not depend on
        // one another, so their cache misses overlap.
        targets_.clear();
        for (const Entry& e : entries_) {
            const std::uint32_t a = resolve(e.id);
            targets_.push_back(a);
            __builtin_prefetch(&accs_[a]);
        }
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Entry& e = entries_[i];
            const std::uint32_t a = targets_[i];
            NodeAccumulator& acc = accs_[a];
            if (!acc.kind) acc.kind = e.kind;
            acc.votes.add(e.label);
            if (e.person) acc.person = e.person;
            acc.add_source(own_index);
            acc.updatedMs = std::max(acc.updatedMs, c.updatedMs);
            // The same rule as add_graph_edge, on accumulator numbers: both ends are nodes.
            if (a != own_index) add_mention_edge(first_edge, indexed, own_index, a, e);
        }

        for (const RelationRef& r : c.relations) {
            std::optional<std::string_view> label;
            if (!r.label.empty()) label = r.label;
            add_graph_edge(edges_, EdgeKind::Relates, resolve_relation_end(r.from), resolve_relation_end(r.to),
                           label, 1.0f);
        }

        for (const SimilarSource& s : c.similar) {
            const auto other = index_.find(hash_key(s.sourceId));
            if (other == index_.end() || other->second >= source_count_ || other->second == own_index) continue;
            const std::uint64_t a = std::min(own_index, other->second);
            const std::uint64_t b = std::max(own_index, other->second);
            const auto [it, inserted] = similar_edges_.try_emplace(a << 32 | b, s.score);
            if (!inserted) it->second = std::max(it->second, s.score);
        }
    }

    // Sums in mention order, as one table over all edges would.
    void add_mention_edge(std::size_t first_edge, bool indexed, std::uint32_t own, std::uint32_t a, const Entry& e) {
        const EdgeKind kind = e.speaks ? EdgeKind::Speaks : EdgeKind::Mentions;
        if (indexed) {
            const std::uint64_t key = static_cast<std::uint64_t>(a) << 1 | (kind == EdgeKind::Speaks ? 1U : 0U);
            const auto [it, inserted] = own_edges_.try_emplace(key, static_cast<std::uint32_t>(mention_edges_.size()));
            if (!inserted) {
                mention_edges_[it->second].weight += e.weight;
                return;
            }
        } else {
            for (std::size_t i = first_edge; i < mention_edges_.size(); ++i) {
                if (mention_edges_[i].to == a && mention_edges_[i].kind == kind) {
                    mention_edges_[i].weight += e.weight;
                    return;
                }
            }
        }
        mention_edges_.push_back({own, a, kind, e.weight});
    }

    // Relation ends are not mentions: they resolve without a redirect.
    std::string_view resolve_relation_end(std::string_view id) {
        const auto it = resolved_.find(hash_key(id));
        if (it != resolved_.end()) return acc_ids_[it->second];
        return follow_merges(edits_, id, graph_.merges);
    }

    // Step 6: nodes in id order with their label and weight.
    void make_nodes() {
        // The first eight bytes beside each id decide almost every comparison
        // without reading the id itself.
        struct ById {
            std::uint64_t prefix;
            std::string_view id;
            std::uint32_t acc;
        };
        std::vector<ById> by_id(accs_.size());
        for (std::uint32_t i = 0; i < accs_.size(); ++i) by_id[i] = {id_prefix(acc_ids_[i]), acc_ids_[i], i};
        std::sort(by_id.begin(), by_id.end(), [](const ById& a, const ById& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            return a.id < b.id;  // ids are unique: the numbers never decide
        });
        order_.resize(accs_.size());
        for (std::uint32_t k = 0; k < by_id.size(); ++k) order_[k] = by_id[k].acc;
        number_.assign(accs_.size(), 0);
        for (std::uint32_t k = 0; k < order_.size(); ++k) number_[order_[k]] = k;

        for (const std::uint32_t i : order_) {
            NodeAccumulator& acc = accs_[i];
            const std::string_view id = acc_ids_[i];
            GraphNode n;
            n.id = std::string(id);
            n.kind = acc.kind.value_or(NodeKind::Topic);
            n.label = std::string(choose_label(id, acc));
            // In order already (see add_source); sorting numbers is cheap all the same.
            if (!std::is_sorted(acc.sources.begin(), acc.sources.end())) {
                std::sort(acc.sources.begin(), acc.sources.end());
                acc.sources.erase(std::unique(acc.sources.begin(), acc.sources.end()), acc.sources.end());
            }
            n.weight = is_entity(n.kind) ? static_cast<float>(acc.sources.size()) : 1.0f;
            if (has(edits_.hides, id)) graph_.hidden.emplace(id);
            n.sourceIds.reserve(acc.sources.size());
            for (const std::uint32_t source : acc.sources) n.sourceIds.emplace_back(acc_ids_[source]);
            n.updatedMs = acc.updatedMs;
            const auto placed = graph_.nodes.emplace_hint(graph_.nodes.end(), n.id, std::move(n));
            node_keys_.push_back(placed->first);
            node_ptrs_.push_back(&placed->second);
        }
    }

    std::string_view choose_label(std::string_view id, const NodeAccumulator& acc) const {
        if (const auto it = find_in(edits_.renames, id); it != edits_.renames.end()) return it->second;
        if (acc.person) {
            if (const auto it = find_in(people_, *acc.person); it != people_.end()) return it->second;
        }
        return acc.votes.winner();
    }

    // Step 6, edges: in key order (node numbers follow the id order), their
    // ids, the drop of edges off the nodes, adjacency.
    void make_edges() {
        // The kind and node numbers beside the key, so that sorting rarely
        // has to look into the key itself.
        struct Kept {
            std::uint32_t from;
            std::uint32_t to;
            EdgeKind kind;
            float weight;
            std::optional<std::string_view> label;
        };
        std::vector<Kept> kept;
        kept.reserve(edges_.size() + similar_edges_.size() + mention_edges_.size());
        for (const MentionEdge& m : mention_edges_) {
            kept.push_back({number_[m.from], number_[m.to], m.kind, m.weight, std::nullopt});
        }
        for (const auto& [key, weight] : similar_edges_) {
            const auto from = static_cast<std::uint32_t>(key >> 32);
            const auto to = static_cast<std::uint32_t>(key);
            kept.push_back({number_[from], number_[to], EdgeKind::Similar, weight, std::nullopt});
        }
        for (const auto& [key, weight] : edges_) {
            const auto from = index_.find(hash_key(key.from));
            const auto to = index_.find(hash_key(key.to));
            if (from == index_.end() || to == index_.end()) continue;
            kept.push_back({number_[from->second], number_[to->second], key.kind, weight, key.label});
        }
        // Buckets by (kind, from) in order, then each bucket by (to, label).
        const std::size_t n = order_.size();
        std::vector<std::uint32_t> start(4 * n + 1, 0);
        for (const Kept& k : kept) ++start[static_cast<std::size_t>(k.kind) * n + k.from + 1];
        std::partial_sum(start.begin(), start.end(), start.begin());
        std::vector<Kept> sorted(kept.size());
        {
            std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
            for (const Kept& k : kept) sorted[fill[static_cast<std::size_t>(k.kind) * n + k.from]++] = k;
        }
        for (std::size_t bucket = 0; bucket + 1 < start.size(); ++bucket) {
            const auto first = sorted.begin() + start[bucket];
            const auto last = sorted.begin() + start[bucket + 1];
            if (last - first < 2) continue;
            std::sort(first, last, [](const Kept& a, const Kept& b) {
                if (a.to != b.to) return a.to < b.to;
                return a.label < b.label;  // none first
            });
        }
        kept = std::move(sorted);

        const std::vector<std::string_view>& ids = node_keys_;
        // The ids framed for the edge hash, side by side: the loop below
        // reads them from one small block instead of all over the node map.
        std::string framed;
        std::vector<std::size_t> framed_at(n + 1, 0);
        {
            std::size_t size = 0;
            for (const std::string_view id : ids) size += 8 + id.size();
            framed.reserve(size);
            for (std::size_t k = 0; k < n; ++k) {
                framed_at[k] = framed.size();
                append_part(framed, ids[k]);
            }
            framed_at[n] = framed.size();
        }
        const auto framed_id = [&](std::uint32_t k) {
            return std::string_view(framed).substr(framed_at[k], framed_at[k + 1] - framed_at[k]);
        };
        graph_.edges.reserve(kept.size());
        ends_.reserve(kept.size());
        for (const Kept& k : kept) {
            GraphEdge& e = graph_.edges.emplace_back();
            e.id = edge_id(edge_kind_name(k.kind), framed_id(k.from), framed_id(k.to),
                           k.label.value_or(std::string_view()));
            e.from = ids[k.from];
            e.to = ids[k.to];
            if (k.label) e.label = std::string(*k.label);
            e.weight = k.weight;
            e.kind = k.kind;
            ends_.push_back({k.from, k.to, k.weight});
        }
        // Each node's edges in index order, counted first, then filled.
        std::vector<std::uint32_t> first(n + 1, 0);
        for (const End& e : ends_) {
            ++first[e.a + 1];
            ++first[e.b + 1];
        }
        std::partial_sum(first.begin(), first.end(), first.begin());
        std::vector<std::uint32_t> slots(first[n]);
        {
            std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
            for (std::uint32_t i = 0; i < ends_.size(); ++i) {
                slots[fill[ends_[i].a]++] = i;
                slots[fill[ends_[i].b]++] = i;
            }
        }
        graph_.adjacency.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            if (first[k] == first[k + 1]) continue;
            graph_.adjacency.emplace(ids[k], std::vector<std::uint32_t>(slots.begin() + first[k],
                                                                         slots.begin() + first[k + 1]));
        }
    }

    // The label the scan in ascending order ends on, where a label takes over
    // only when its sum beats the one held by more than ε. When one sum beats
    // every other by more than ε the scan ends on it wherever it stands, and
    // no sorting is needed.
    static std::uint32_t winning_label(std::vector<std::uint32_t>& touched, const std::vector<float>& sum) {
        std::uint32_t top = touched.front();
        for (const std::uint32_t l : touched) {
            if (sum[l] > sum[top]) top = l;
        }
        bool clear = true;
        for (const std::uint32_t l : touched) {
            if (l != top && !(sum[top] - sum[l] > kEpsilon)) {
                clear = false;
                break;
            }
        }
        if (clear) return top;
        std::sort(touched.begin(), touched.end());
        std::uint32_t best = touched.front();
        for (std::size_t t = 1; t < touched.size(); ++t) {
            if (sum[touched[t]] - sum[best] > kEpsilon) best = touched[t];
        }
        return best;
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
        struct Neighbour {
            std::uint32_t node;
            float share;
        };
        std::vector<Neighbour> neighbour(degree[n]);
        for (const End& e : ends_) {
            const float w = e.w / std::max(std::sqrt(strength[e.a] * strength[e.b]), kEpsilon);
            neighbour[fill[e.a]++] = {e.b, w};
            neighbour[fill[e.b]++] = {e.a, w};
        }

        std::vector<std::uint32_t> label(n);
        std::iota(label.begin(), label.end(), 0U);
        std::vector<float> sum(n, 0.0f);
        std::vector<char> seen(n, 0);
        std::vector<std::uint32_t> touched;
        // A node's choice depends only on its neighbours' labels: one whose
        // neighbours kept theirs since it last chose would choose the same
        // again, so only nodes next to a change are looked at again.
        std::vector<char> stale(n, 1);
        for (int pass = 0; pass < kMaxPasses; ++pass) {
            bool changed = false;
            for (std::uint32_t v = 0; v < n; ++v) {
                if (degree[v] == degree[v + 1] || !stale[v]) continue;
                stale[v] = 0;
                touched.clear();
                for (std::uint32_t j = degree[v]; j < degree[v + 1]; ++j) {
                    const std::uint32_t l = label[neighbour[j].node];
                    if (!seen[l]) {
                        seen[l] = 1;
                        touched.push_back(l);
                    }
                    sum[l] += neighbour[j].share;
                }
                const std::uint32_t best = winning_label(touched, sum);
                for (const std::uint32_t l : touched) {
                    sum[l] = 0.0f;
                    seen[l] = 0;
                }
                if (label[v] != best) {
                    label[v] = best;
                    changed = true;
                    for (std::uint32_t j = degree[v]; j < degree[v + 1]; ++j) stale[neighbour[j].node] = 1;
                }
            }
            if (!changed) break;
        }

        // The members of each label side by side, in node order, counted
        // first: one list instead of a vector for every node.
        std::vector<std::uint32_t> first(n + 1, 0);
        for (std::uint32_t v = 0; v < n; ++v) ++first[label[v] + 1];
        std::partial_sum(first.begin(), first.end(), first.begin());
        std::vector<std::uint32_t> members(n);
        {
            std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
            for (std::uint32_t v = 0; v < n; ++v) members[fill[label[v]]++] = v;
        }
        std::vector<std::span<const std::uint32_t>> groups;
        for (std::uint32_t l = 0; l < n; ++l) {
            if (first[l + 1] - first[l] >= 2) groups.emplace_back(members.data() + first[l], first[l + 1] - first[l]);
        }
        std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
            if (a.size() != b.size()) return a.size() > b.size();
            return a.front() < b.front();
        });

        for (std::uint32_t k = 0; k < groups.size(); ++k) make_cluster(k, groups[k]);
    }

    void make_cluster(std::uint32_t k, std::span<const std::uint32_t> members) {
        struct Ranked {
            std::int32_t weight;  // total_order_key
            std::uint32_t node;
        };
        std::vector<Ranked> ranked;
        ranked.reserve(members.size());
        GraphCluster cluster;
        cluster.index = k;
        for (const std::uint32_t v : members) {
            ranked.push_back({total_order_key(node_ptrs_[v]->weight), v});
            cluster.nodeIds.emplace_back(node_keys_[v]);
        }
        // Heaviest first, equal weights by id: the members come in id order,
        // which a stable sort keeps.
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const Ranked& a, const Ranked& b) { return a.weight > b.weight; });

        std::vector<std::string_view> hashed;
        const GraphNode* topic = nullptr;
        const GraphNode* entity = nullptr;
        for (const Ranked& r : ranked) {
            const GraphNode* m = node_ptrs_[r.node];
            if (!is_entity(m->kind)) continue;
            if (hashed.size() < kClusterIdMembers) hashed.push_back(m->id);
            if (entity == nullptr) entity = m;
            if (topic == nullptr && m->kind == NodeKind::Topic) topic = m;
        }
        std::sort(hashed.begin(), hashed.end());
        cluster.id = hash_id_parts(std::span<const std::string_view>(hashed));
        const GraphNode* named = topic != nullptr ? topic : entity != nullptr ? entity : node_ptrs_[ranked.front().node];
        if (const auto stored = store_.clusterNames.find(cluster.id); stored != store_.clusterNames.end()) {
            cluster.name = stored->second;
        } else {
            cluster.name = named->label;
        }
        for (const std::uint32_t v : members) node_ptrs_[v]->cluster = k;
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
    IdArena resolved_ids_;                 // the keys of resolved_
    IdArena ids_;                          // the node ids: keys of index_, acc_ids_
    IdTable<std::uint32_t> resolved_;      // mention id → accumulator
    IdTable<std::uint32_t> index_;
    std::vector<NodeAccumulator> accs_;
    std::vector<std::string_view> acc_ids_;
    std::uint32_t last_node_ = 0;
    std::vector<std::string_view> node_keys_;  // node number → its key in graph_.nodes
    std::vector<GraphNode*> node_ptrs_;        // node number → its node
    std::uint32_t source_count_ = 0;  // accumulators 0 … source_count_ - 1 are the sources
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> targets_;  // the accumulator of each entry
    EdgeAccumulator edges_;  // Relates
    absl::flat_hash_map<std::uint64_t, float> similar_edges_;  // (smaller, larger source accumulator) → score
    std::vector<MentionEdge> mention_edges_;
    absl::flat_hash_map<std::uint64_t, std::uint32_t> own_edges_;  // (to, kind) → its place, in a long contribution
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
    edges.try_emplace(EdgeKey{kind, from, to, label}, 0.0f).first->second += weight;
}

KnowledgeGraph build_knowledge_graph(const GraphStore& store, const OperationIndex& edits,
                                     const PeopleNames& people) {
    return Builder(store, edits, people).run();
}

}  // namespace dovar::knowledge
