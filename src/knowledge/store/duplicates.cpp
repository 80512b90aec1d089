#include "dovar/knowledge/duplicates.hpp"

#include <algorithm>
#include <deque>
#include <set>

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

void erase_id(std::vector<std::string>& list, std::string_view id) {
    std::erase_if(list, [&](const std::string& s) { return s == id; });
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
    index.byExact[fingerprint.exact].emplace_back(id);
    if (const auto keys = signature_band_keys(fingerprint.signature)) {
        for (const std::uint64_t key : *keys) index.byBand[key].emplace_back(id);
    }
}

void forget_duplicate_links(DuplicateIndex& index, std::string_view id) {
    const auto it = index.entries.find(id);
    if (it == index.entries.end()) return;
    const Fingerprint removed = std::move(it->second);
    index.entries.erase(it);
    if (const auto list = index.byExact.find(removed.exact); list != index.byExact.end()) erase_id(list->second, id);
    if (const auto keys = signature_band_keys(removed.signature)) {
        for (const std::uint64_t key : *keys) {
            if (const auto list = index.byBand.find(key); list != index.byBand.end()) erase_id(list->second, id);
        }
    }
}

void rebuild_duplicate_tables(DuplicateIndex& index) {
    index.byExact.clear();
    index.byBand.clear();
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
    while (!work.empty()) {
        const std::string c = std::move(work.front());
        work.pop_front();
        const auto entry = index.entries.find(c);
        if (entry == index.entries.end()) continue;
        const Fingerprint& cf = entry->second;
        candidates.clear();
        if (const auto list = index.byExact.find(cf.exact); list != index.byExact.end()) {
            candidates.insert(candidates.end(), list->second.begin(), list->second.end());
        }
        if (const auto keys = signature_band_keys(cf.signature)) {
            for (const std::uint64_t key : *keys) {
                if (const auto list = index.byBand.find(key); list != index.byBand.end()) {
                    candidates.insert(candidates.end(), list->second.begin(), list->second.end());
                }
            }
        }
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        passed.clear();
        for (const std::string_view d : candidates) {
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
