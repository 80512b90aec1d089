#include "dovar/knowledge/duplicates.hpp"

#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include <deque>
#include <set>
#include <utility>

#include "dovar/knowledge/vectors.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/search/vector.hpp"

namespace dovar::knowledge {
namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

void fnv_le(std::uint64_t& h, std::uint64_t v, int bytes) noexcept {
    for (int i = 0; i < bytes; ++i) {
        h ^= (v >> (8 * i)) & 0xffU;
        h *= kFnvPrime;
    }
}

void erase_id(std::vector<std::string_view>& list, std::string_view id) {
    std::erase_if(list, [&](std::string_view s) { return s == id; });
}

// One stored copy of each listed id; the lists hold views of it.
std::string_view listed_id(DuplicateIndex& index, std::string_view id) {
    auto it = index.listedIds.find(id);
    if (it == index.listedIds.end()) it = index.listedIds.emplace(id).first;
    return *it;
}

// The link test of a source `c` (with its fingerprint) against candidate `d`.
bool linked(const DuplicateIndex& index, std::string_view c, const Fingerprint& cf, std::string_view d,
            const SourceSimilarity& similarity) {
    if (d == c) return false;
    const auto it = index.entries.find(d);
    if (it == index.entries.end()) return false;
    const Fingerprint& df = it->second;
    if (cf.kind != df.kind) return false;
    if (cf.exact == df.exact) return true;
    if (cf.signature.size() != df.signature.size() || cf.signature.empty()) return false;
    std::size_t agree = 0;
    for (std::size_t p = 0; p < cf.signature.size(); ++p) agree += cf.signature[p] == df.signature[p] ? 1 : 0;
    const float agreement = static_cast<float>(agree) / static_cast<float>(cf.signature.size());
    if (agreement < 0.9f) return false;
    const std::optional<float> score = similarity ? similarity(c, d) : std::nullopt;
    if (!score) return true;
    return *score >= 0.97f;  // NaN fails
}

}  // namespace

// ---- BandTable ---------------------------------------------------------------------

void BandTable::clear() noexcept {
    slots_.clear();
    nodes_.clear();
    keys_ = 0;
    free_ = kNone;
}

void BandTable::reserve(std::size_t pairs) {
    nodes_.reserve(pairs);
    std::size_t capacity = 16;
    while (capacity < 2 * pairs) capacity *= 2;
    if (capacity > slots_.size()) grow(capacity);
}

BandTable::Slot* BandTable::find(std::uint64_t key) noexcept {
    return const_cast<Slot*>(std::as_const(*this).find(key));
}

// The key's slot, or the free slot where it would go; null while empty.
const BandTable::Slot* BandTable::find(std::uint64_t key) const noexcept {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    // The keys are FNV hashes already; mixing the high bits in spreads runs.
    for (std::size_t i = (key ^ (key >> 32)) & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.head == kNone || s.key == key) return &s;
    }
}

void BandTable::grow(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    for (const Slot& s : old) {
        if (s.head != kNone) *find(s.key) = s;
    }
}

void BandTable::add(std::uint64_t key, std::string_view id) {
    if (2 * (keys_ + 1) > slots_.size()) grow(std::max<std::size_t>(16, 2 * slots_.size()));
    std::uint32_t node;
    if (free_ != kNone) {
        node = free_;
        free_ = nodes_[node].next;
        nodes_[node] = Node{id, kNone};
    } else {
        node = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back(Node{id, kNone});
    }
    Slot* s = find(key);
    if (s->head == kNone) {
        *s = Slot{key, node, node};
        ++keys_;
        return;
    }
    if (s->tail == kNone) {
        s->head = node;
    } else {
        nodes_[s->tail].next = node;
    }
    s->tail = node;
}

void BandTable::remove(std::uint64_t key, std::string_view id) {
    Slot* s = find(key);
    if (s == nullptr || s->head == kNone) return;
    std::uint32_t prev = kNone;
    std::uint32_t cur = s->head == kEmpty ? kNone : s->head;
    std::uint32_t first = kNone;
    while (cur != kNone) {
        const std::uint32_t next = nodes_[cur].next;
        if (nodes_[cur].id == id) {
            nodes_[cur] = Node{{}, free_};
            free_ = cur;
        } else {
            if (prev == kNone) {
                first = cur;
            } else {
                nodes_[prev].next = cur;
            }
            prev = cur;
        }
        cur = next;
    }
    if (prev != kNone) nodes_[prev].next = kNone;
    s->head = first == kNone ? kEmpty : first;
    s->tail = prev;
}

void BandTable::append_ids(std::uint64_t key, std::vector<std::string_view>& out) const {
    const Slot* s = find(key);
    if (s == nullptr || s->head == kNone || s->head == kEmpty) return;
    for (std::uint32_t n = s->head; n != kNone; n = nodes_[n].next) out.push_back(nodes_[n].id);
}

std::optional<std::array<std::uint64_t, kSignatureBands>> signature_band_keys(
    std::span<const std::uint32_t> signature) {
    if (signature.size() != kSignatureLength) return std::nullopt;
    std::array<std::uint64_t, kSignatureBands> keys{};
    for (std::size_t band = 0; band < kSignatureBands; ++band) {
        std::uint64_t h = kFnvOffset;
        fnv_le(h, band, 8);
        for (std::size_t j = 0; j < 4; ++j) fnv_le(h, signature[4 * band + j], 4);
        keys[band] = h;
    }
    return keys;
}

void add_to_duplicate_index(DuplicateIndex& index, std::string_view id, const Fingerprint& fingerprint) {
    const std::string_view listed = listed_id(index, id);
    index.byExact.try_emplace(fingerprint.exact).first->second.push_back(listed);
    if (const auto keys = signature_band_keys(fingerprint.signature)) {
        for (const std::uint64_t key : *keys) index.byBand.add(key, listed);
    }
}

void forget_duplicate_links(DuplicateIndex& index, std::string_view id_view) {
    const auto it = index.entries.find(id_view);
    if (it == index.entries.end()) return;
    // The caller's view may be the entry's own key.
    const std::string id(id_view);
    const Fingerprint removed = std::move(it->second);
    index.entries.erase(it);
    if (const auto list = index.byExact.find(removed.exact); list != index.byExact.end()) erase_id(list->second, id);
    if (const auto keys = signature_band_keys(removed.signature)) {
        for (const std::uint64_t key : *keys) {
            index.byBand.remove(key, id);
        }
    }
}

void rebuild_duplicate_tables(DuplicateIndex& index) {
    index.byExact.clear();
    index.byBand.clear();
    index.listedIds.clear();
    index.byExact.reserve(index.entries.size());
    index.byBand.reserve(index.entries.size() * kSignatureBands);
    index.listedIds.reserve(index.entries.size());
    for (const auto& [id, fingerprint] : index.entries) add_to_duplicate_index(index, id, fingerprint);
}

void insert_fingerprint_entry(DuplicateIndex& index, std::string_view id, Fingerprint fingerprint) {
    index.entries.insert_or_assign(std::string(id), std::move(fingerprint));
}

std::vector<std::string> collect_duplicate_group(const DuplicateIndex& index, std::string_view id,
                                                 const SourceSimilarity& similarity) {
    std::set<std::string, std::less<>> group{std::string(id)};
    std::deque<std::string> work{std::string(id)};
    std::vector<std::string_view> candidates;
    std::vector<std::string_view> passed;
    absl::flat_hash_map<const char*, std::pair<std::size_t, std::uint32_t>> listings;  // size, lists
    while (!work.empty()) {
        const std::string c = std::move(work.front());
        work.pop_front();
        const auto entry = index.entries.find(c);
        if (entry == index.entries.end()) continue;
        const Fingerprint& cf = entry->second;
        passed.clear();
        // The same exact text links without more ado.
        if (const auto list = index.byExact.find(cf.exact); list != index.byExact.end()) {
            for (const std::string_view d : list->second) {
                if (linked(index, c, cf, d, similarity)) passed.push_back(d);
            }
        }
        // How many of this source's band lists name each id. The lists view
        // the one stored copy of each id, so equal ids share an address and
        // are counted without comparing texts; the order of the count does
        // not change the group.
        listings.clear();
        // The source's own listing is never a link of its own; passing it by
        // its address spares most sources, alone in their bands, the count.
        const auto own = index.listedIds.find(c);
        const char* own_data = own == index.listedIds.end() ? nullptr : own->data();
        // 90 % agreement leaves at most 12 of the 128 values different, so
        // at least 20 bands equal: an id in fewer band lists cannot pass.
        static_assert(kSignatureLength == 4 * kSignatureBands);
        constexpr std::size_t kLeastBands = kSignatureBands - 12;
        if (const auto keys = signature_band_keys(cf.signature)) {
            for (std::size_t band = 0; band < keys->size(); ++band) {
                candidates.clear();
                index.byBand.append_ids((*keys)[band], candidates);
                // An id first met past this band cannot reach the bands it needs.
                const bool may_start = band + kLeastBands <= kSignatureBands;
                for (const std::string_view d : candidates) {
                    if (d.data() == own_data) continue;
                    if (may_start) {
                        auto& listed = listings[d.data()];
                        listed.first = d.size();
                        ++listed.second;
                    } else if (const auto it = listings.find(d.data()); it != listings.end()) {
                        ++it->second.second;
                    }
                }
            }
        }
        for (const auto& [data, listed] : listings) {
            if (listed.second < kLeastBands) continue;
            const std::string_view d(data, listed.first);
            if (linked(index, c, cf, d, similarity)) passed.push_back(d);
        }
        for (const std::string_view d : passed) {
            if (group.insert(std::string(d)).second) work.emplace_back(d);
        }
    }
    return {group.begin(), group.end()};
}

std::optional<float> source_vector_similarity(std::string_view a, std::string_view b) {
    // Only whether an embedder exists; the handle goes again at the end.
    const std::shared_ptr<TextEmbedder> embedder = get_embedder();
    if (!embedder) return std::nullopt;
    VectorAccess access = lock_knowledge_vectors();
    if (!access.loaded()) return std::nullopt;
    const auto& sources = access->sources;
    const auto va = sources.find(a);
    const auto vb = sources.find(b);
    if (va == sources.end() || vb == sources.end()) return std::nullopt;
    // Different lengths or a zero vector score 0, which rejects the link.
    return search::unit_code_cosine(va->second, vb->second).value_or(0.0f);
}

}  // namespace dovar::knowledge
