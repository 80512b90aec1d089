#pragma once
// The search index: every indexed source with its chunks, one int8 vector per
// embedded chunk and the lexical postings, kept in "index/inhalt.bin" and held
// in memory in one process-wide slot behind a reader-writer lock.
//
// Plaintext of the file: "BSX1", the header length L (u64 little-endian), the
// JSON header, then D codes per vector. Everything derivable (sign bits, the
// key → row map, the BM25 engines, each chunk's engine) is rebuilt on load.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/library/follow_ups.hpp"
#include "dovar/library/index.hpp"
#include "dovar/search/lexical.hpp"

namespace dovar {

// The kind of a search or knowledge source.
enum class SourceKind : std::uint8_t { Recording, Document };

constexpr auto json_enum(std::type_identity<SourceKind>) {
    return json::enumeration<SourceKind>("SourceKind",
                                         {{"recording", SourceKind::Recording}, {"document", SourceKind::Document}});
}

std::string_view source_kind_name(SourceKind kind) noexcept;

}  // namespace dovar

namespace dovar::search {

struct SourceMeta {
    SourceKind kind = SourceKind::Recording;
    std::string title;
    std::uint64_t recordedMs = 0;
    std::optional<std::string> folderId;
    std::vector<std::string> labels;
    std::optional<std::string> category;
    std::string language;
    std::vector<std::string> people;
    std::string signature;
    bool operator==(const SourceMeta&) const = default;
};

struct SourceEntry {
    SourceMeta meta;
    std::vector<std::uint32_t> keys;
    bool operator==(const SourceEntry&) const = default;
};

enum class ChunkRole : std::uint8_t { Title, Body };

struct ChunkRecord {
    std::string source;
    ChunkRole role = ChunkRole::Body;
    std::string text;
    std::optional<double> start;
    std::optional<double> end;
    std::optional<std::string> speaker;
    std::optional<std::string> heading;
    std::string hash;
    bool operator==(const ChunkRecord&) const = default;
};

constexpr auto json_record(std::type_identity<SourceMeta>) {
    using namespace json;
    using M = SourceMeta;
    return record("SourceMeta", field("kind", &M::kind, defaulted), field("title", &M::title, defaulted),
                  field("recordedMs", &M::recordedMs, defaulted), field("folderId", &M::folderId, defaulted),
                  field("labels", &M::labels, defaulted), field("category", &M::category, defaulted),
                  field("language", &M::language, defaulted), field("people", &M::people, defaulted),
                  field("signature", &M::signature, defaulted));
}

constexpr auto json_record(std::type_identity<SourceEntry>) {
    using namespace json;
    return record("SourceEntry", field("meta", &SourceEntry::meta), field("keys", &SourceEntry::keys));
}

constexpr auto json_enum(std::type_identity<ChunkRole>) {
    return json::enumeration<ChunkRole>("ChunkRole", {{"title", ChunkRole::Title}, {"body", ChunkRole::Body}});
}

// A 64-bit float that is written as null when not finite.
struct FiniteOrNull {
    template <class Src>
    static bool read(Src& src, std::optional<double>& out) {
        return json::OptionalOf<json::Codec<double>>::read(src, out);
    }
    template <class W>
    static void write(W& w, const std::optional<double>& v) {
        if (v) {
            w.f64(*v);  // the writer puts a non-finite value down as null
        } else {
            w.null();
        }
    }
};

constexpr auto json_record(std::type_identity<ChunkRecord>) {
    using namespace json;
    using C = ChunkRecord;
    return record("ChunkRecord", field("source", &C::source), field("role", &C::role), field("text", &C::text),
                  field<FiniteOrNull>("start", &C::start, defaulted), field<FiniteOrNull>("end", &C::end, defaulted),
                  field("speaker", &C::speaker, defaulted), field("heading", &C::heading, defaulted),
                  field("hash", &C::hash));
}

// The vector rows: flat arrays so that a search scans contiguous memory.
// Removal moves the last row into the gap.
struct VectorRows {
    std::vector<std::uint32_t> keys;
    std::vector<std::int8_t> codes;      // dims per row
    std::vector<float> scales;
    std::vector<std::uint8_t> signs;     // sign_byte_count(dims) per row
    std::unordered_map<std::uint32_t, std::size_t> rowOfKey;
    std::size_t dims = 0;
    std::vector<std::uint32_t> sourceSlots;  // derived: the source slot of each row's chunk

    std::size_t rows() const noexcept { return keys.size(); }
    std::span<const std::int8_t> row_codes(std::size_t r) const noexcept {
        return {codes.data() + r * dims, dims};
    }
};

struct LexicalIndex {
    std::unordered_map<std::string, std::unique_ptr<Bm25Engine>> engines;
    std::unordered_map<std::uint32_t, std::string> chunkLanguage;
};

// Sources by a dense slot number, so that a search decides its filters once
// per source and tests a row or a posting with one array read. A slot lives
// while the source has an entry or chunk records name it.
struct SourceSlots {
    struct Slot {
        std::string id;
        const SourceEntry* entry = nullptr;  // into `sources`; none while the source is not listed
        std::uint32_t chunk_refs = 0;
        bool used = false;
    };
    std::vector<Slot> slots;
    std::unordered_map<std::string, std::uint32_t> of_id;
    std::vector<std::uint32_t> free;
};

struct SearchIndex {
    VectorRows vectors;
    std::optional<std::string> modelId;
    // Change these two through the fill and removal functions below, which
    // keep the derived tables in step.
    std::unordered_map<std::string, SourceEntry> sources;
    std::unordered_map<std::uint32_t, ChunkRecord> chunks;
    LexicalIndex lexical;
    std::size_t dimensions = 0;
    std::uint32_t nextKey = 0;
    bool dirty = false;
    SourceSlots sourceSlots;

    SearchIndex() = default;
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;
    SearchIndex(SearchIndex&&) = default;
    SearchIndex& operator=(SearchIndex&&) = default;
};

// An empty index of that many dimensions.
SearchIndex make_search_index(std::size_t dimensions = 0);

// ---- Fill operations (none sets `dirty`) ----------------------------------------

// Replaces the entry of the id.
void insert_source_entry(SearchIndex& index, const std::string& id, SourceEntry entry);
// Replaces the record of the key.
void insert_chunk_record(SearchIndex& index, std::uint32_t key, ChunkRecord record);
// Heading, speaker and text, those present, joined by one space.
std::string chunk_lexical_text(const ChunkRecord& chunk);
// Into the engine of the code (the "" engine for an unknown code), replacing
// the key's earlier document.
void add_chunk_to_lexical_index(SearchIndex& index, std::uint32_t key, std::string_view language,
                                std::string_view lexical_text);
// The same with terms already made by that engine's pipeline.
void add_chunk_terms_to_lexical_index(SearchIndex& index, std::uint32_t key, std::string_view language,
                                      std::span<const std::string> terms);
// Ignored when the code count differs from dims; replaces the key's row.
void add_search_vector(SearchIndex& index, std::uint32_t key, std::span<const std::int8_t> codes, float scale);

struct StoredVector {
    std::vector<std::int8_t> codes;
    float scale = 0.0f;
};
std::optional<StoredVector> search_vector_of_key(const SearchIndex& index, std::uint32_t key);

// The engine code a language code selects: itself when known, else "".
std::string lexical_engine_code(std::string_view language);

// ---- Removals (the caller holds the exclusive lock) -------------------------------

// Removes a source with its chunks and sets `dirty`; nothing when absent.
void remove_source_from_search_index(SearchIndex& index, std::string_view id);
// The record, the vector row and the lexical document of a key.
void remove_search_chunk(SearchIndex& index, std::uint32_t key);
void remove_search_vector(SearchIndex& index, std::uint32_t key);
void remove_chunk_from_lexical_index(SearchIndex& index, std::uint32_t key);

// Ids of recording sources that are not among the current ids, in table order.
std::vector<std::string> find_stale_recording_sources(const SearchIndex& index,
                                                      const std::unordered_set<std::string>& current_ids);

// 16 hex digits of BLAKE3 over the row's title, words, folder, labels,
// category, summary flag and status.
std::string recording_signature(const IndexEntry& row);
// The text the signature hashes.
std::string recording_signature_text(const IndexEntry& row);

// ---- The file -----------------------------------------------------------------------

// "index/inhalt.bin" in the data folder.
std::filesystem::path search_index_path();

// The plaintext of an index (magic, length, header, codes).
SecureBytes serialize_search_index(const SearchIndex& index);
// A new index from the plaintext, which is wiped whatever happens. E-APP-03
// for anything that does not read.
Result<SearchIndex> read_search_index_file(SecureBytes plaintext);
// Seals the index into its file, making the folder first.
Status write_search_index_file(const SearchIndex& index);

// ---- The process-wide slot ------------------------------------------------------------

// Shared access: `index` is null when none is loaded.
// `generation` counts the exclusive holds of the slot: equal numbers on both
// sides of an unlocked stretch mean nobody changed the index meanwhile.
struct SearchIndexRead {
    std::shared_lock<std::shared_mutex> lock;
    const SearchIndex* index = nullptr;
    std::uint64_t generation = 0;
};
SearchIndexRead read_search_index();

struct SearchIndexWrite {
    std::unique_lock<std::shared_mutex> lock;
    std::unique_ptr<SearchIndex>* slot = nullptr;
    std::uint64_t generation = 0;  // raised by this hold
    SearchIndex* index() const noexcept { return slot->get(); }
};
SearchIndexWrite write_search_index();

// Makes sure an index is loaded; false when none is and the app is locked.
// A file that exists but does not unseal or parse is replaced by the empty
// index, and the emptied hook runs afterwards (no search lock held).
bool load_search_index();

// Runs whenever the index lost sources that only other areas put back (a
// rebuild, an unreadable file); an empty function removes it.
void set_search_index_emptied_hook(std::function<void()> hook);
void search_index_emptied();
// Writes the loaded index when dirty and empties the slot.
void unload_search_index();
// Removes a source now, or remembers it while no index is loaded; also takes
// it off the indexing queue.
void search_forget_recording(std::string_view id);

// A decorator of the library's follow-ups: saves queue the search worker,
// deletions leave the search index.
std::shared_ptr<LibraryFollowUps> with_search_follow_ups(std::shared_ptr<LibraryFollowUps> inner);

namespace testing {
// The recording index the loader reads; none restores load_index.
void set_recording_index_loader(std::function<Result<std::vector<IndexEntry>>()> loader);
// How many times the loader read "inhalt.bin".
std::size_t search_index_file_reads();
// Empties the slot without writing.
void reset_search_index_slot();
}  // namespace testing

}  // namespace dovar::search
