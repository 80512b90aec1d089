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
#include <unordered_set>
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

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Band key → the ids added under it, in the order of adding. One flat
// open-addressing table with the lists in one node array: a load files tens
// of thousands of sources under 32 keys each, and node-per-key maps spend
// most of the load in the allocator.
class BandTable {
public:
    void clear() noexcept;
    // Room for this many (key, id) pairs without growing.
    void reserve(std::size_t pairs);
    void add(std::uint64_t key, std::string_view id);
    // Every occurrence of the id under the key; the others keep their order.
    void remove(std::uint64_t key, std::string_view id);
    // The ids under the key, appended to `out`.
    void append_ids(std::uint64_t key, std::vector<std::string_view>& out) const;
    // Keys ever added, also those whose list is now empty.
    std::size_t key_count() const noexcept { return keys_; }

private:
    static constexpr std::uint32_t kNone = 0xffffffffU;
    static constexpr std::uint32_t kEmpty = 0xfffffffeU;  // a key whose list was emptied
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t head = kNone;  // kNone: the slot is free
        std::uint32_t tail = kNone;
    };
    struct Node {
        std::string_view id;
        std::uint32_t next = kNone;
    };
    Slot* find(std::uint64_t key) noexcept;
    const Slot* find(std::uint64_t key) const noexcept;
    void grow(std::size_t capacity);

    std::vector<Slot> slots_;  // power of two, at most half full
    std::vector<Node> nodes_;
    std::size_t keys_ = 0;
    std::uint32_t free_ = kNone;  // removed nodes, linked through `next`
};

// Move-only: the lists view the id texts it keeps itself.
struct DuplicateIndex {
    IdMap<Fingerprint> entries;
    // Not stored. Lists keep the order of adding, may be empty and may name
    // ids without an entry: readers check `entries`.
    std::unordered_map<std::string, std::vector<std::string_view>, TextHash, std::equal_to<>> byExact;
    BandTable byBand;
    // The text of every id the lists name, one copy each.
    std::unordered_set<std::string, TextHash, std::equal_to<>> listedIds;

    DuplicateIndex() = default;
    DuplicateIndex(DuplicateIndex&&) noexcept = default;
    DuplicateIndex& operator=(DuplicateIndex&&) noexcept = default;
    DuplicateIndex(const DuplicateIndex&) = delete;
    DuplicateIndex& operator=(const DuplicateIndex&) = delete;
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
