#pragma once
// Changing one source of the loaded index: its chunks from a SourceText (an
// unchanged chunk keeps its key and vector, matched by hash), vectors received
// from another device, the index's embedding model. The functions that take a
// SearchIndex& expect the caller to hold the exclusive lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dovar/search/chunk.hpp"
#include "dovar/search/index.hpp"
#include "dovar/search/vector.hpp"

namespace dovar::search {

// Replaces the source t.id by the chunks of t under the meta m; sets `dirty`.
void build_source_chunks(SearchIndex& index, const SourceText& t, const SourceMeta& m);
// Attaches the pending pack of the source, when there is one and the source
// is indexed; a pack of another model or dimension is discarded.
void insert_source_into_search_index(SearchIndex& index, std::string_view source_id);
// Another model or dimension drops every vector and sets `dirty`.
void set_search_index_model(SearchIndex& index, std::string_view model_id, std::size_t dimensions);
// Keys of chunks without a vector, newest first; empty without a model.
std::vector<std::uint32_t> chunks_without_vectors(const SearchIndex& index);

// Renumbers every key densely from 1 in ascending order of the old keys;
// records, vector rows, lexical documents and key lists follow. The result
// maps old keys to new ones.
std::unordered_map<std::uint32_t, std::uint32_t> renumber_search_keys(SearchIndex& index);

// ---- Pending vectors received from other devices ----------------------------------

// Keeps the pack for the source (replacing an older one) until the source is indexed.
void put_pending_search_vectors(std::string_view source_id, VectorPack pack);
// Takes the source's pack out.
std::optional<VectorPack> take_pending_search_vectors(std::string_view source_id);
bool has_pending_search_vectors(std::string_view source_id);

// ---- The entry for other areas --------------------------------------------------------

// Loads the index, replaces the source's chunks, attaches its pending vectors
// and wakes the worker so that new chunks get vectors. False when no index
// could be loaded (the app is locked).
bool update_search_source(const SourceText& t, const SourceMeta& m);

namespace testing {
void reset_pending_search_vectors();
}  // namespace testing

}  // namespace dovar::search
