#pragma once
// The duplicate index "doppelte.bin": one fingerprint per admitted source and
// two lookup tables rebuilt on every load, held in the ingest cache. Every
// operation here runs under the ingest lock on a loaded cache; none saves.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dovar/knowledge/store.hpp"

namespace dovar::knowledge {

struct Fingerprint {
    SourceKind kind = SourceKind::Recording;
    std::string exact;
    std::vector<std::uint32_t> signature;  // 128 values, or empty for a text without words
    std::uint64_t recordedMs = 0;
    std::uint64_t size = 0;

    bool operator==(const Fingerprint&) const = default;
};

constexpr auto json_record(std::type_identity<Fingerprint>) {
    using namespace json;
    return record("Fingerprint", field("kind", &Fingerprint::kind), field("exact", &Fingerprint::exact),
                  field("signature", &Fingerprint::signature), field("recordedMs", &Fingerprint::recordedMs),
                  field("size", &Fingerprint::size));
}

struct DuplicateIndex {
    IdMap<Fingerprint> entries;
    // Not stored. Lists keep the order of adding, may be empty and may name
    // ids without an entry: readers check `entries`.
    std::unordered_map<std::string, std::vector<std::string>> byExact;
    std::unordered_map<std::uint64_t, std::vector<std::string>> byBand;
};

constexpr auto json_record(std::type_identity<DuplicateIndex>) {
    using namespace json;
    return record("DuplicateIndex",
                  field<LastWins<Codec<Fingerprint>>>("entries", &DuplicateIndex::entries, defaulted));
}

inline constexpr std::size_t kSignatureLength = 128;
inline constexpr std::size_t kSignatureBands = 32;

// FNV-1a 64 over the band number (u64 LE) and its four values (u32 LE each);
// none unless the signature has exactly 128 values.
std::optional<std::array<std::uint64_t, kSignatureBands>> signature_band_keys(std::span<const std::uint32_t> signature);

// Files the id under the fingerprint's exact key and band keys; `entries`
// is not touched and repeats are not checked.
void add_to_duplicate_index(DuplicateIndex& index, std::string_view id, const Fingerprint& fingerprint);
// Removes the entry and every occurrence of the id in its lists; nothing
// without an entry.
void forget_duplicate_links(DuplicateIndex& index, std::string_view id);
// Both tables anew from `entries`, in ascending id order.
void rebuild_duplicate_tables(DuplicateIndex& index);
// Inserts or replaces the stored fingerprint only.
void insert_fingerprint_entry(DuplicateIndex& index, std::string_view id, Fingerprint fingerprint);

// The similarity of two sources, none when it cannot be had.
using SourceSimilarity = std::function<std::optional<float>(std::string_view a, std::string_view b)>;

// The ids connected to `id` through duplicate links, `id` included, in
// ascending byte order; an id without an entry gives itself.
std::vector<std::string> collect_duplicate_group(const DuplicateIndex& index, std::string_view id,
                                                 const SourceSimilarity& similarity);

// The cosine of the two sources' stored vectors, read from a loaded vector
// cache (the store is never loaded here): none without an embedder, an
// unloaded store or a missing vector; 0 for different lengths or a zero vector.
// Takes the vector lock, so the ingest lock may be held, no other.
std::optional<float> source_vector_similarity(std::string_view a, std::string_view b);

}  // namespace dovar::knowledge
