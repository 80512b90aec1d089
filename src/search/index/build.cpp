/*
 * Keeps the in-memory search index in step with its sources: it splits a text into chunks, gives
 * each chunk a key, and files its record, lexical document and vector under that key. A chunk is
 * recognised by its hash, which lets an updated source keep the keys of unchanged chunks and lets
 * a vector pack find its chunks. Packs wait in a process-wide map with its own mutex until their
 * source is indexed. update_search_source runs the whole path: load, lock, build the chunks,
 * attach the waiting vectors, wake the worker. Functions that take a SearchIndex& do no locking,
 * so the caller must hold the exclusive lock on a shared index.
 */
#include "dovar/search/build.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "dovar/search/queue.hpp"

namespace dovar::search {
namespace {

struct PendingVectors {
    std::mutex mutex;
    std::unordered_map<std::string, VectorPack> packs;
};

PendingVectors& pending_vectors() {
    static PendingVectors pending;
    return pending;
}

// The next free key; renumbers first when the counter would wrap, so that no
// key in use is handed out again.
std::uint32_t next_search_key(SearchIndex& index, std::unordered_map<std::string, std::vector<std::uint32_t>>& old,
                              std::vector<std::uint32_t>& fresh) {
    // At 4294967295 the increment below would wrap to 0. After renumbering, say, 3 chunks nextKey
    // is 3 and the call returns 4. The caller's two key lists still hold the old numbers, so both
    // are translated with the same map.
    if (index.nextKey == std::numeric_limits<std::uint32_t>::max()) {
        const auto map = renumber_search_keys(index);
        auto follow = [&](std::vector<std::uint32_t>& keys) {
            std::vector<std::uint32_t> kept;
            kept.reserve(keys.size());
            for (const std::uint32_t k : keys) {
                if (const auto it = map.find(k); it != map.end()) kept.push_back(it->second);
            }
            keys = std::move(kept);
        };
        for (auto& [hash, keys] : old) follow(keys);
        follow(fresh);
    }
    return ++index.nextKey;
}

}  // namespace

// The caller's lock covers the whole rebuild. An unchanged chunk gets a new record under its old
// key, which spares it a new embedding.
void build_source_chunks(SearchIndex& index, const SourceText& t, const SourceMeta& m) {
    // Old keys by hash, so that an unchanged chunk keeps its key, vector and
    // lexical document.
    std::unordered_map<std::string, std::vector<std::uint32_t>> old;
    if (const auto it = index.sources.find(t.id); it != index.sources.end()) {
        for (const std::uint32_t key : it->second.keys) {
            const auto c = index.chunks.find(key);
            if (c == index.chunks.end()) continue;
            // Equal chunks share a hash, hence a list. With keys 4 and 9 under one hash, the first
            // matching new chunk takes 9 and the second 4; a third would get a new key.
            old[c->second.hash].push_back(key);
        }
    }
    const SourceHeader header = build_source_header(m);
    std::vector<std::uint32_t> keys;
    for (SourceChunk& chunk : chunk_source_text(t)) {
        // Must run before the text, speaker and heading are moved out of the chunk below.
        std::string hash = chunk_hash(chunk_embedding_text(header, chunk));
        std::optional<std::uint32_t> key;
        if (const auto it = old.find(hash); it != old.end() && !it->second.empty()) {
            key = it->second.back();
            it->second.pop_back();
        }
        ChunkRecord record;
        record.source = t.id;
        record.role = chunk.role;
        record.text = std::move(chunk.text);
        record.start = chunk.start;
        record.end = chunk.end;
        record.speaker = std::move(chunk.speaker);
        record.heading = std::move(chunk.heading);
        record.hash = std::move(hash);
        if (key) {
            insert_chunk_record(index, *key, std::move(record));
        } else {
            // May renumber and replace the whole index, so no iterator or key taken earlier may be
            // used afterwards, except those in old and keys.
            key = next_search_key(index, old, keys);
            // Taken before the record is moved into the index.
            const std::string lexical = chunk_lexical_text(record);
            insert_chunk_record(index, *key, std::move(record));
            add_chunk_to_lexical_index(index, *key, m.language, lexical);
        }
        keys.push_back(*key);
    }
    // Keys still in the lists belong to chunks the new text no longer has.
    for (const auto& [hash, left] : old) {
        for (const std::uint32_t key : left) remove_search_chunk(index, key);
    }
    insert_source_entry(index, t.id, SourceEntry{m, std::move(keys)});
    index.dirty = true;
}

// Without the source the pack stays waiting; once taken it is used up, even if its model or
// dimensions do not match.
void insert_source_into_search_index(SearchIndex& index, std::string_view source_id) {
    const auto source = index.sources.find(std::string(source_id));
    if (source == index.sources.end()) return;
    const std::vector<std::uint32_t> keys = source->second.keys;
    std::optional<VectorPack> pack = take_pending_search_vectors(source_id);
    if (!pack) return;
    // An index without a model adopts that of the first pack; after that, only packs of the same
    // model and size are accepted.
    if (!index.modelId) set_search_index_model(index, pack->modelId, pack->dimensions);
    if (index.modelId != pack->modelId || index.dimensions != pack->dimensions) return;
    std::unordered_map<std::string, const PackedVector*> by_hash;
    for (const PackedVector& v : pack->chunks) by_hash[v.hash] = &v;
    for (const std::uint32_t key : keys) {
        const auto c = index.chunks.find(key);
        if (c == index.chunks.end()) continue;
        const auto v = by_hash.find(c->second.hash);
        if (v == by_hash.end()) continue;
        // The codes were decoded from standard base64 when the pack was read.
        if (v->second->codes.size() != index.dimensions) continue;
        add_search_vector(index, key, v->second->codes, v->second->scale);
    }
    index.dirty = true;
}

// Vectors of different models cannot be compared, so a change drops all rows, and every chunk then
// shows up in chunks_without_vectors. The same model and size change nothing.
void set_search_index_model(SearchIndex& index, std::string_view model_id, std::size_t dimensions) {
    if (index.modelId && *index.modelId == model_id && index.dimensions == dimensions) return;
    index.modelId = std::string(model_id);
    index.dimensions = dimensions;
    index.vectors = VectorRows{};
    index.vectors.dims = dimensions;
    index.dirty = true;
}

std::vector<std::uint32_t> chunks_without_vectors(const SearchIndex& index) {
    std::vector<std::uint32_t> keys;
    if (!index.modelId) return keys;
    for (const auto& [key, chunk] : index.chunks) {
        if (!index.vectors.rowOfKey.contains(key)) keys.push_back(key);
    }
    // Keys are handed out in rising order, so descending order puts the newest chunks first.
    std::sort(keys.begin(), keys.end(), std::greater<>());
    return keys;
}

// Keeps the relative order: keys 5, 9 and 40 become 1, 2 and 3. The returned map leads from old to
// new; every key held outside the index must go through it.
std::unordered_map<std::uint32_t, std::uint32_t> renumber_search_keys(SearchIndex& index) {
    std::vector<std::uint32_t> order;
    order.reserve(index.chunks.size());
    for (const auto& [key, chunk] : index.chunks) order.push_back(key);
    std::sort(order.begin(), order.end());
    std::unordered_map<std::uint32_t, std::uint32_t> map;
    map.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) map.emplace(order[i], static_cast<std::uint32_t>(i + 1));

    // A fresh index filled through the fill operations keeps every derived table right.
    SearchIndex next = make_search_index(index.dimensions);
    next.modelId = index.modelId;
    for (auto& [id, entry] : index.sources) {
        SourceEntry moved{std::move(entry.meta), {}};
        for (const std::uint32_t k : entry.keys) {
            if (const auto it = map.find(k); it != map.end()) moved.keys.push_back(it->second);
        }
        insert_source_entry(next, id, std::move(moved));
    }
    for (const std::uint32_t old_key : order) {
        const std::uint32_t key = map.at(old_key);
        ChunkRecord& record = index.chunks.at(old_key);
        // The text is needed for the lexical document, but the record is moved away before that is
        // added.
        const std::string lexical = chunk_lexical_text(record);
        std::optional<std::string> language;
        // A chunk with no recorded language had no lexical document and gets none here.
        if (const auto l = index.lexical.chunkLanguage.find(old_key); l != index.lexical.chunkLanguage.end()) {
            language = l->second;
        }
        insert_chunk_record(next, key, std::move(record));
        if (language) add_chunk_to_lexical_index(next, key, *language, lexical);
        if (auto v = search_vector_of_key(index, old_key)) add_search_vector(next, key, v->codes, v->scale);
    }
    // Equals the highest key in use, since numbering starts at 1.
    next.nextKey = static_cast<std::uint32_t>(order.size());
    next.dirty = true;
    index = std::move(next);
    return map;
}

// A later pack for the same source replaces the waiting one.
void put_pending_search_vectors(std::string_view source_id, VectorPack pack) {
    PendingVectors& p = pending_vectors();
    std::lock_guard lock(p.mutex);
    p.packs.insert_or_assign(std::string(source_id), std::move(pack));
}

// Moves the pack out and erases the entry under one lock, so two callers cannot both get it.
std::optional<VectorPack> take_pending_search_vectors(std::string_view source_id) {
    PendingVectors& p = pending_vectors();
    std::lock_guard lock(p.mutex);
    const auto it = p.packs.find(std::string(source_id));
    if (it == p.packs.end()) return std::nullopt;
    VectorPack pack = std::move(it->second);
    p.packs.erase(it);
    return pack;
}

// The answer holds only for the moment of the call; another thread may take the pack right after.
bool has_pending_search_vectors(std::string_view source_id) {
    PendingVectors& p = pending_vectors();
    std::lock_guard lock(p.mutex);
    return p.packs.contains(std::string(source_id));
}

bool update_search_source(const SourceText& t, const SourceMeta& m) {
    // Has to come before the exclusive lock, because loading takes the same non-recursive lock
    // itself.
    if (!load_search_index()) return false;
    {
        auto w = write_search_index();
        SearchIndex* index = w.index();
        // The index can be unloaded between the load and the lock.
        if (index == nullptr) return false;
        build_source_chunks(*index, t, m);
        // Comes after the chunks, since vectors are matched to the hashes of existing records.
        insert_source_into_search_index(*index, t.id);
    }
    wake_search_worker();
    return true;
}

namespace testing {
void reset_pending_search_vectors() {
    PendingVectors& p = pending_vectors();
    std::lock_guard lock(p.mutex);
    p.packs.clear();
}
}  // namespace testing

}  // namespace dovar::search
