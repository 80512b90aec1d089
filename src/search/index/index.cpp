/*
 * Keeps the in-memory search index consistent while sources, chunks, vectors and lexical documents
 * come and go. A chunk key ties together a record in chunks, a row in vectors and a document in
 * one of the per-language BM25 engines. Source ids are mapped to small slot numbers, which are
 * copied into the rows and documents, so the copies must follow when a chunk changes its source.
 * Removal runs from a source to its chunks and on to their rows and documents, and a slot is freed
 * once nothing refers to it. Recording signatures are also built here, from the fields of an index
 * entry.
 */
#include "dovar/search/index.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "dovar/common/blake3.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/search/vector.hpp"

namespace dovar {

std::string_view source_kind_name(SourceKind kind) noexcept {
    return kind == SourceKind::Document ? "document" : "recording";
}

}  // namespace dovar

namespace dovar::search {
namespace {

// An id that already has a slot gets it back with entry and chunk_refs untouched, so a source and
// its chunks may arrive in either order. A new slot starts without an entry or references; the
// caller must add one of them, or the slot stays occupied with nothing referring to it.
std::uint32_t acquire_slot(SearchIndex& index, const std::string& id) {
    SourceSlots& s = index.sourceSlots;
    const auto it = s.of_id.find(id);
    if (it != s.of_id.end()) return it->second;
    std::uint32_t slot;
    if (!s.free.empty()) {
        // The most recently freed number is reused first, which keeps the slot table from growing
        // while sources are replaced.
        slot = s.free.back();
        s.free.pop_back();
    } else {
        slot = static_cast<std::uint32_t>(s.slots.size());
        s.slots.emplace_back();
    }
    SourceSlots::Slot& e = s.slots[slot];
    e.id = id;
    e.entry = nullptr;
    e.chunk_refs = 0;
    e.used = true;
    s.of_id.emplace(id, slot);
    return slot;
}

// Callers drop their own claim first, by clearing entry or lowering chunk_refs, and then call
// this. The freed number can go to a different source next, so a slot released too early would
// file the remaining chunks under the wrong source.
void release_slot_if_unused(SearchIndex& index, std::uint32_t slot) {
    SourceSlots& s = index.sourceSlots;
    SourceSlots::Slot& e = s.slots[slot];
    if (e.entry != nullptr || e.chunk_refs > 0) return;
    // The map entry has to go before e.id is cleared, because e.id is the key to erase.
    s.of_id.erase(e.id);
    e.id.clear();
    e.used = false;
    s.free.push_back(slot);
}

std::uint32_t slot_of_source(const SearchIndex& index, std::string_view source) {
    const auto it = index.sourceSlots.of_id.find(std::string(source));
    return it == index.sourceSlots.of_id.end() ? kNoSourceSlot : it->second;
}

// Goes from key to record to source id to slot. A key without a chunk record yields kNoSourceSlot,
// which is what a vector or text added ahead of its record is stored with.
std::uint32_t slot_of_chunk(const SearchIndex& index, std::uint32_t key) {
    const auto it = index.chunks.find(key);
    if (it == index.chunks.end()) return kNoSourceSlot;
    return slot_of_source(index, it->second.source);
}

// Moves the derived slot of a key's row and lexical document along.
void reslot_chunk(SearchIndex& index, std::uint32_t key, std::uint32_t slot) {
    if (const auto r = index.vectors.rowOfKey.find(key); r != index.vectors.rowOfKey.end()) {
        index.vectors.sourceSlots[r->second] = slot;
    }
    if (const auto l = index.lexical.chunkLanguage.find(key); l != index.lexical.chunkLanguage.end()) {
        if (const auto e = index.lexical.engines.find(l->second); e != index.lexical.engines.end()) {
            e->second->set_source_slot(key, slot);
        }
    }
}

// The map lookup creates an empty pointer for a new code, and the engine is built on that first
// use. A code that lexical_language_of_code does not know gives an engine without stemming or stop
// words.
Bm25Engine& engine_for(SearchIndex& index, const std::string& code) {
    auto& slot = index.lexical.engines[code];
    if (!slot) slot = std::make_unique<Bm25Engine>(lexical_language_of_code(code));
    return *slot;
}

void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    for (std::size_t pos = 0; pos < s.size();) {
        const Utf8Step step = utf8_decode_step(s, pos);
        if (step.length == 0) break;
        const char32_t c = step.scalar;
        if (!step.valid) {
            // Bytes that do not decode are copied as they stand, so they still influence the
            // result.
            out.append(s.substr(pos, step.length));
        } else if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == 0) {
            out += "\\0";
        } else if (is_control_char(c)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        } else {
            out.append(s.substr(pos, step.length));
        }
        pos += step.length;
    }
    out.push_back('"');
}

std::string_view category_signature_word(const std::optional<RecordingCategory>& c) {
    if (!c) return "";
    switch (*c) {
    case RecordingCategory::Dictation: return "Dictation";
    case RecordingCategory::Note: return "Note";
    case RecordingCategory::Meeting: return "Meeting";
    }
    return "";
}

std::string_view status_signature_word(VorgangStatus s) {
    switch (s) {
    case VorgangStatus::Queued: return "Queued";
    case VorgangStatus::Processing: return "Processing";
    case VorgangStatus::Done: return "Done";
    case VorgangStatus::Error: return "Error";
    }
    return "";
}

}  // namespace

SearchIndex make_search_index(std::size_t dimensions) {
    SearchIndex index;
    index.dimensions = dimensions;
    // add_search_vector checks against this copy of the dimension count, so both fields must
    // agree.
    index.vectors.dims = dimensions;
    return index;
}

// Replaces an existing entry of the same id and keeps its slot, so rows and documents that carry
// the slot number remain correct.
void insert_source_entry(SearchIndex& index, const std::string& id, SourceEntry entry) {
    auto [it, inserted] = index.sources.insert_or_assign(id, std::move(entry));
    (void)inserted;
    const std::uint32_t slot = acquire_slot(index, id);
    // The slot points into index.sources and does not own the entry. Code that erases the source
    // must also clear this pointer, as remove_source_from_search_index does.
    index.sourceSlots.slots[slot].entry = &it->second;
}

// Stores or replaces a record and moves the reference count when the source changes. If chunk 7
// was the last reference to A, which has no entry, and now belongs to a new source B, A's slot is
// released and B takes over that same number.
void insert_chunk_record(SearchIndex& index, std::uint32_t key, ChunkRecord record) {
    auto it = index.chunks.find(key);
    // With the same source, the count and the copied slot numbers are already right. Counting
    // again would leave a reference that no removal takes back.
    if (it != index.chunks.end() && it->second.source == record.source) {
        it->second = std::move(record);
        return;
    }
    if (it != index.chunks.end()) {
        // The old source is found through the stored record, so this must happen before the record
        // is overwritten.
        const std::uint32_t old = slot_of_source(index, it->second.source);
        if (old != kNoSourceSlot) {
            --index.sourceSlots.slots[old].chunk_refs;
            release_slot_if_unused(index, old);
        }
    }
    const std::uint32_t slot = acquire_slot(index, record.source);
    ++index.sourceSlots.slots[slot].chunk_refs;
    index.chunks.insert_or_assign(key, std::move(record));
    // A vector or lexical document may have been added before this record, or under the old
    // source, so its slot is written now.
    reslot_chunk(index, key, slot);
}

// Joins heading, speaker and text with single spaces: heading "Intro", no speaker and text "Hi"
// give "Intro Hi". An empty heading adds no leading space.
std::string chunk_lexical_text(const ChunkRecord& chunk) {
    std::string out;
    auto add = [&](std::string_view part) {
        if (!out.empty()) out.push_back(' ');
        out.append(part);
    };
    if (chunk.heading) add(*chunk.heading);
    if (chunk.speaker) add(*chunk.speaker);
    // The text always counts as present, even when it is empty.
    if (!out.empty()) out.push_back(' ');
    out.append(chunk.text);
    return out;
}

// Unsupported languages all map to one shared key, so their chunks land in a single engine without
// a language.
std::string lexical_engine_code(std::string_view language) {
    return lexical_language_of_code(language) ? std::string(language) : std::string();
}

void add_chunk_to_lexical_index(SearchIndex& index, std::uint32_t key, std::string_view language,
                                std::string_view lexical_text) {
    // The key may sit in the engine of another language. The new engine can only replace its own
    // documents, so the old one has to be cleared through chunkLanguage before that entry is
    // overwritten.
    remove_chunk_from_lexical_index(index, key);
    const std::string code = lexical_engine_code(language);
    engine_for(index, code).add(key, slot_of_chunk(index, key), lexical_text);
    index.lexical.chunkLanguage[key] = code;
}

// Takes terms that have already been through the pipeline. They must come from the same language's
// pipeline, or queries will not match them.
void add_chunk_terms_to_lexical_index(SearchIndex& index, std::uint32_t key, std::string_view language,
                                      std::span<const std::string> terms) {
    remove_chunk_from_lexical_index(index, key);
    const std::string code = lexical_engine_code(language);
    engine_for(index, code).add_terms(key, slot_of_chunk(index, key), terms);
    index.lexical.chunkLanguage[key] = code;
}

void add_search_vector(SearchIndex& index, std::uint32_t key, std::span<const std::int8_t> codes, float scale) {
    VectorRows& v = index.vectors;
    // A vector of the wrong length is dropped silently, and a row already stored for the key stays
    // in place.
    if (codes.size() != v.dims) return;
    remove_search_vector(index, key);
    // The row number is the current row count, so this line must come after the removal above and
    // before keys grows. The five arrays are then extended together, one row each.
    v.rowOfKey[key] = v.keys.size();
    v.keys.push_back(key);
    v.codes.insert(v.codes.end(), codes.begin(), codes.end());
    v.scales.push_back(scale);
    append_code_sign_bits(codes, scale, v.signs);
    v.sourceSlots.push_back(slot_of_chunk(index, key));
}

std::optional<StoredVector> search_vector_of_key(const SearchIndex& index, std::uint32_t key) {
    const VectorRows& v = index.vectors;
    const auto it = v.rowOfKey.find(key);
    if (it == v.rowOfKey.end()) return std::nullopt;
    const auto codes = v.row_codes(it->second);
    // The codes are copied out, so the result survives later changes to the rows.
    return StoredVector{std::vector<std::int8_t>(codes.begin(), codes.end()), v.scales[it->second]};
}

void remove_source_from_search_index(SearchIndex& index, std::string_view id) {
    auto it = index.sources.find(std::string(id));
    if (it == index.sources.end()) return;
    const std::vector<std::uint32_t> keys = std::move(it->second.keys);
    // The id is copied before the erase, since the map's key is gone afterwards and the caller's
    // view might point at it.
    const std::string owned = it->first;
    index.sources.erase(it);
    const std::uint32_t slot = slot_of_source(index, owned);
    if (slot != kNoSourceSlot) {
        // Chunks still count as references here, so the slot normally survives until the loop
        // below removes the last of them.
        index.sourceSlots.slots[slot].entry = nullptr;
        release_slot_if_unused(index, slot);
    }
    for (const std::uint32_t key : keys) remove_search_chunk(index, key);
    index.dirty = true;
}

// Removes every trace of one key. A key without a record still has its vector and lexical document
// removed.
void remove_search_chunk(SearchIndex& index, std::uint32_t key) {
    if (auto it = index.chunks.find(key); it != index.chunks.end()) {
        const std::uint32_t slot = slot_of_source(index, it->second.source);
        index.chunks.erase(it);
        if (slot != kNoSourceSlot) {
            --index.sourceSlots.slots[slot].chunk_refs;
            release_slot_if_unused(index, slot);
        }
    }
    remove_search_vector(index, key);
    remove_chunk_from_lexical_index(index, key);
}

// Keeps the rows dense by moving the last row into the gap, so row numbers are not stable across
// removals. With five rows, removing row 1 copies row 4 to row 1, points the moved key at 1 and
// cuts all arrays to four rows.
void remove_search_vector(SearchIndex& index, std::uint32_t key) {
    VectorRows& v = index.vectors;
    const auto it = v.rowOfKey.find(key);
    if (it == v.rowOfKey.end()) return;
    const std::size_t h = it->second;
    v.rowOfKey.erase(it);
    const std::size_t u = v.keys.size() - 1;
    const std::size_t sb = sign_byte_count(v.dims);
    // When the last row itself is removed there is nothing to move, and writing rowOfKey here
    // would bring the erased key back.
    if (h != u) {
        v.keys[h] = v.keys[u];
        if (v.dims > 0) std::memcpy(v.codes.data() + h * v.dims, v.codes.data() + u * v.dims, v.dims);
        v.scales[h] = v.scales[u];
        if (sb > 0) std::memcpy(v.signs.data() + h * sb, v.signs.data() + u * sb, sb);
        v.sourceSlots[h] = v.sourceSlots[u];
        v.rowOfKey[v.keys[h]] = h;
    }
    v.keys.resize(u);
    v.scales.resize(u);
    v.codes.resize(u * v.dims);
    v.signs.resize(u * sb);
    v.sourceSlots.resize(u);
}

void remove_chunk_from_lexical_index(SearchIndex& index, std::uint32_t key) {
    const auto it = index.lexical.chunkLanguage.find(key);
    if (it == index.lexical.chunkLanguage.end()) return;
    // chunkLanguage tells which engine holds the key, so it is read before its entry is erased.
    if (const auto e = index.lexical.engines.find(it->second); e != index.lexical.engines.end()) {
        e->second->remove(key);
    }
    index.lexical.chunkLanguage.erase(it);
}

// Only recordings are compared with current_ids; documents are never reported. The index is left
// unchanged, and the ids come in no particular order.
std::vector<std::string> find_stale_recording_sources(const SearchIndex& index,
                                                      const std::unordered_set<std::string>& current_ids) {
    std::vector<std::string> out;
    for (const auto& [id, entry] : index.sources) {
        if (entry.meta.kind == SourceKind::Recording && !current_ids.contains(id)) out.push_back(id);
    }
    return out;
}

// Builds the text that is hashed: title, words, folder, labels, category, summary flag and status,
// separated by 0x1f. A row titled A with 12 words, no folder and labels x and y starts with A, 12,
// None, ["x", "y"]. Changing the order or spelling of a part changes the signatures, so stored
// ones would no longer match.
std::string recording_signature_text(const IndexEntry& row) {
    constexpr char kSep = '\x1f';
    std::string out = row.title;
    out.push_back(kSep);
    out += std::to_string(row.words);
    out.push_back(kSep);
    if (row.folderId) {
        out += "Some(";
        append_quoted(out, *row.folderId);
        out += ")";
    } else {
        out += "None";
    }
    out.push_back(kSep);
    out.push_back('[');
    for (std::size_t i = 0; i < row.labels.size(); ++i) {
        if (i > 0) out += ", ";
        append_quoted(out, row.labels[i]);
    }
    out.push_back(']');
    out.push_back(kSep);
    out += category_signature_word(row.category);
    out.push_back(kSep);
    out += row.hasSummary ? "true" : "false";
    out.push_back(kSep);
    out += status_signature_word(row.status);
    return out;
}

std::string recording_signature(const IndexEntry& row) {
    // Sixteen hex digits keep 64 bits of the hash, enough to notice a change in a row.
    return blake3_hex(recording_signature_text(row)).substr(0, 16);
}

}  // namespace dovar::search
