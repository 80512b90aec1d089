/*
 * Answers a query by ranking indexed chunks twice, by words and by embedding similarity, and
 * merging the two rankings by position rather than by raw score. One filter pass decides per
 * source slot what may be seen, and both rankings consult it before they cut their lists. The
 * merged list carries only chunk keys, so the index can be released while a reranker reads the top
 * texts, and the keys are looked up again when hits are built. Replaceable hooks for the reranker
 * and for the whole search are shared state behind one mutex.
 */
#include "dovar/search/hybrid.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "dovar/common/utf8.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/llm/embed.hpp"
#include "dovar/search/vector.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::search {
namespace {

// Applied to the lexical and the vector ranking separately, so fusion sees at most 200 entries.
constexpr std::size_t kListCut = 100;
constexpr std::size_t kHammingFrom = 20'000;
// Rows kept by the cheap sign-bit comparison for exact scoring; it must stay well above kListCut,
// or the rough distance would decide the final list.
constexpr std::size_t kHammingKeep = 800;
constexpr float kVectorMargin = 0.15f;
constexpr std::size_t kRerankDocuments = 50;
constexpr std::size_t kRerankPromoted = 8;
constexpr std::size_t kSnippetChars = 280;
// Like kSnippetChars, this counts Unicode scalars, not bytes.
constexpr std::size_t kLookBack = 94;

// Orders floats by the IEEE 754 total order.
std::int32_t total_order_key(float f) noexcept {
    const auto i = std::bit_cast<std::int32_t>(f);
    // Negative floats grow in magnitude as their bits grow, so the lower 31 bits are flipped to
    // reverse them. For example, -1.0 (0xBF800000) becomes 0xC07FFFFF and -2.0 (0xC0000000)
    // becomes 0xBFFFFFFF, which is smaller as a signed integer. -0.0 maps to -1, just below +0.0
    // at 0.
    return i < 0 ? static_cast<std::int32_t>(i ^ 0x7FFFFFFF) : i;
}

// Higher score first, then lower key. Comparing integer keys keeps this a strict ordering even
// when a score is NaN, which the standard sort algorithms require; a plain float comparison would
// not.
bool better(float a_score, std::uint32_t a_key, float b_score, std::uint32_t b_key) noexcept {
    const std::int32_t a = total_order_key(a_score);
    const std::int32_t b = total_order_key(b_score);
    if (a != b) return a > b;
    return a_key < b_key;
}

// Computed once per query, so that testing a chunk or vector row is one array lookup instead of a
// fresh evaluation of every filter.
struct FilterContext {
    std::vector<std::uint8_t> passes;  // by source slot
};

bool source_passes(std::string_view id, const SourceMeta& meta, const SearchFilters& f, const LockedFolders& locked,
                   const std::optional<std::unordered_set<std::string>>& scope) {
    // A present but empty id set matches nothing; only an absent set means no restriction.
    if (f.sourceIds && (f.sourceIds->empty() || !f.sourceIds->contains(id))) return false;
    if (meta.folderId) {
        // Locked folders are excluded even when the caller names the source or its folder
        // explicitly.
        if (locked.contains(*meta.folderId)) return false;
        if (scope && !scope->contains(*meta.folderId)) return false;
    } else if (scope) {
        // A source outside any folder cannot lie in the requested folder tree.
        return false;
    }
    if (f.category && (!meta.category || *meta.category != *f.category)) return false;
    if (f.labelId && std::find(meta.labels.begin(), meta.labels.end(), *f.labelId) == meta.labels.end()) return false;
    // Both time bounds are inclusive: a source recorded exactly at fromMs or toMs passes.
    if (f.fromMs && meta.recordedMs < *f.fromMs) return false;
    if (f.toMs && meta.recordedMs > *f.toMs) return false;
    if (f.sourceKind && *f.sourceKind != meta.kind) return false;
    return true;
}

FilterContext make_filter_context(const SearchIndex& index, const SearchFilters& f, const LockedFolders& locked,
                                  const std::optional<std::unordered_set<std::string>>& scope) {
    FilterContext c;
    const auto& slots = index.sourceSlots.slots;
    c.passes.assign(slots.size(), 0);
    for (std::size_t s = 0; s < slots.size(); ++s) {
        const auto& slot = slots[s];
        // Unused slots keep the 0 from assign, so rows still pointing at them are filtered out.
        if (!slot.used || slot.entry == nullptr) continue;
        c.passes[s] = source_passes(slot.id, slot.entry->meta, f, locked, scope) ? 1 : 0;
    }
    return c;
}

bool row_passes(const FilterContext& c, std::uint32_t slot) noexcept {
    // A slot number beyond the table counts as filtered out instead of reading past the end.
    return slot < c.passes.size() && c.passes[slot] != 0;
}

std::vector<ScoredChunk> lexical_list(const SearchIndex& index, std::string_view q, const FilterContext& c) {
    std::vector<LexicalScore> scored;
    for (const auto& [code, engine] : index.lexical.engines) {
        if (engine->document_count() == 0) continue;
        // The query is split anew for each engine because the terms depend on that engine's
        // language. One query can therefore match through several engines, and their scores are
        // ranked together in a single list.
        const std::vector<std::string> terms = lexical_terms(engine->language(), q);
        if (terms.empty()) continue;
        engine->score(terms, c.passes, scored);
    }
    // A key lives in one engine only; the larger score would win otherwise.
    std::vector<ScoredChunk> out;
    out.reserve(scored.size());
    for (const LexicalScore& s : scored) out.push_back({s.key, s.score});
    top_scored_chunks(out);
    return out;
}

// Small indexes get a full scan over the quantized codes. From kHammingFrom rows on, sign bits
// first pick the nearest kHammingKeep candidates, and only those get the costlier dot product.
// Either way the result is sorted and cut to kListCut.
std::vector<ScoredChunk> score_search_vectors(const SearchIndex& index, std::span<const float> x,
                                              const FilterContext& c) {
    const VectorRows& v = index.vectors;
    std::vector<ScoredChunk> out;
    // A query vector of another dimension cannot be compared with the stored rows, so the result
    // is empty.
    if (x.size() != v.dims || v.rows() == 0) return out;
    const ScaledCodes q = quantize_vector(x);
    const std::size_t rows = v.rows();
    auto emit = [&](std::size_t r) {
        // The dot product is taken on 8-bit integer codes; multiplying by the scales of both
        // vectors brings it back to the range of the original floats.
        const float s = (q.scale * static_cast<float>(dot_i8(q.codes, v.row_codes(r)))) * v.scales[r];
        out.push_back({v.keys[r], s});
    };
    if (rows < kHammingFrom) {
        for (std::size_t r = 0; r < rows; ++r) {
            if (row_passes(c, v.sourceSlots[r])) emit(r);
        }
    } else {
        const std::vector<std::uint8_t> qs = sign_bits(x);
        const std::size_t sb = qs.size();
        std::vector<std::pair<std::uint32_t, std::uint32_t>> dist;  // (distance, row)
        dist.reserve(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            // Filtering comes before the cut to kHammingKeep; otherwise rows the caller may not
            // see could use up the places and leave few or no results.
            if (!row_passes(c, v.sourceSlots[r])) continue;
            dist.emplace_back(hamming_bits(qs, std::span(v.signs.data() + r * sb, sb)), static_cast<std::uint32_t>(r));
        }
        if (dist.size() > kHammingKeep) {
            // A partition is enough, since the survivors are rescored and sorted later. Pairs
            // compare by distance and then row, so equal distances favour the lower row. The size
            // check above keeps the middle iterator inside the range.
            std::nth_element(dist.begin(), dist.begin() + kHammingKeep, dist.end());
            dist.resize(kHammingKeep);
        }
        out.reserve(dist.size());
        for (const auto& [d, r] : dist) emit(r);
    }
    top_scored_chunks(out);
    return out;
}

// Holds a key rather than a reference into the index, so a list of these outlives the read handle
// it was made under.
struct Fused {
    std::uint32_t key;
    float score;
    MatchKind match;
};

// Reciprocal rank fusion: an entry at position p of a list adds 1 / (60 + p), which makes word
// scores and similarities comparable without scaling. First in the lexical list and third in the
// vector list gives 1/61 + 1/63, about 0.0323, ahead of a chunk that is first in one list only,
// about 0.0164.
std::vector<Fused> fuse(const std::vector<ScoredChunk>& lexical, const std::vector<ScoredChunk>& vector) {
    struct Acc {
        float score = 0.0f;
        bool lex = false;
        bool sem = false;
    };
    std::unordered_map<std::uint32_t, Acc> table;
    table.reserve(lexical.size() + vector.size());
    for (std::size_t p = 1; p <= lexical.size(); ++p) {
        Acc& a = table[lexical[p - 1].key];
        a.score += 1.0f / static_cast<float>((p - 1) + 60 + 1);
        a.lex = true;
    }
    for (std::size_t p = 1; p <= vector.size(); ++p) {
        Acc& a = table[vector[p - 1].key];
        a.score += 1.0f / static_cast<float>((p - 1) + 60 + 1);
        a.sem = true;
    }
    std::vector<Fused> out;
    out.reserve(table.size());
    for (const auto& [key, a] : table) {
        out.push_back({key, a.score, a.lex && a.sem ? MatchKind::Both : (a.lex ? MatchKind::Lexical : MatchKind::Semantic)});
    }
    // The hash table yields entries in no defined order; the tie-break on the key makes the result
    // repeatable.
    std::stable_sort(out.begin(), out.end(),
                     [](const Fused& a, const Fused& b) { return better(a.score, a.key, b.score, b.key); });
    return out;
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        const Utf8Step step = utf8_decode_step(s, pos);
        // A step of length zero would never advance pos, so decoding stops there and returns what
        // it has.
        if (step.length == 0) break;
        out.push_back(step.scalar);
        pos += step.length;
    }
    return out;
}

std::string from_u32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char32_t c : s) utf8_append(out, c);
    return out;
}

std::optional<SearchHit> build_search_hit(const SearchIndex& index, const Fused& f, std::string_view q) {
    const auto chunk = index.chunks.find(f.key);
    // The index may have changed since the key was ranked; a chunk or source that is gone yields
    // no hit, and the caller skips it.
    if (chunk == index.chunks.end()) return std::nullopt;
    const auto source = index.sources.find(chunk->second.source);
    if (source == index.sources.end()) return std::nullopt;
    const ChunkRecord& c = chunk->second;
    const SourceMeta& m = source->second.meta;
    SearchHit hit;
    hit.sourceId = c.source;
    hit.sourceKind = m.kind;
    hit.title = m.title;
    hit.recordedMs = m.recordedMs;
    hit.start = c.start;
    hit.end = c.end;
    hit.heading = c.heading;
    hit.speaker = c.speaker;
    hit.snippet = build_snippet(c.text, q);
    hit.score = f.score;
    hit.match = f.match;
    hit.part = c.role == ChunkRole::Title ? HitPart::Title : HitPart::Content;
    hit.text = c.text;
    return hit;
}

// The caller's flag is tested before the setting, so a mode of "on" cannot force reranking on a
// search that declined it. Any mode other than "on" or "off" decides by the number of sources.
bool rerank_permitted(const SearchFilters& f, std::size_t fused, std::size_t sources) {
    if (fused < 2 || !f.rerank) return false;
    const std::string mode = storage::get_current_settings().searchRerank;
    if (mode == "on") return true;
    if (mode == "off") return false;
    return sources >= kRerankAutoSources;
}

// Moves the best kRerankPromoted entries by reranker score to the front and leaves the rest in
// fused order. The score at position i must belong to fused[i]. Entries keep their fused score, so
// scores need not descend along the final list.
void apply_rerank(std::vector<Fused>& fused, std::span<const float> scores) {
    // Entries without a score can't be promoted, and surplus scores are ignored.
    const std::size_t n = std::min(scores.size(), fused.size());
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return total_order_key(scores[a]) > total_order_key(scores[b]);
    });
    const std::size_t promoted = std::min(n, kRerankPromoted);
    std::vector<bool> taken(fused.size(), false);
    std::vector<Fused> out;
    out.reserve(fused.size());
    for (std::size_t i = 0; i < promoted; ++i) {
        out.push_back(fused[order[i]]);
        taken[order[i]] = true;
    }
    for (std::size_t i = 0; i < fused.size(); ++i) {
        if (!taken[i]) out.push_back(fused[i]);
    }
    fused = std::move(out);
}

// Shares ownership of the embedder, so it stays alive while a rerank call is running.
class EmbedderReranker final : public Reranker {
public:
    explicit EmbedderReranker(std::shared_ptr<llm::Embedder> e) : e_(std::move(e)) {}
    Result<std::vector<std::vector<float>>> rerank(std::string_view query,
                                                   std::span<const std::string> documents) override {
        return e_->rerank(query, documents);
    }

private:
    std::shared_ptr<llm::Embedder> e_;
};

// Guards both hooks below. Readers copy a hook under the shared lock and call the copy after
// releasing it.
std::shared_mutex g_hooks_mutex;
RerankerProvider g_reranker_provider;
SearchFunction g_search_function;

}  // namespace

std::string_view match_kind_name(MatchKind kind) noexcept {
    switch (kind) {
    case MatchKind::Lexical: return "lexical";
    case MatchKind::Semantic: return "semantic";
    case MatchKind::Both: return "both";
    }
    return "lexical";
}

std::string_view hit_part_name(HitPart part) noexcept { return part == HitPart::Title ? "title" : "content"; }

void top_scored_chunks(std::vector<ScoredChunk>& list) {
    auto cmp = [](const ScoredChunk& a, const ScoredChunk& b) { return better(a.score, a.key, b.score, b.key); };
    // Partitioning first means only the kept 100 entries are fully sorted; a shorter list goes
    // straight to the sort.
    if (list.size() > kListCut) {
        std::nth_element(list.begin(), list.begin() + kListCut, list.end(), cmp);
        list.resize(kListCut);
    }
    std::sort(list.begin(), list.end(), cmp);
}

// Searches for at most the first six scalars of the word, so "Recording" looks for "record" and
// also finds "records". The text must already be lower-cased, and the returned position counts
// scalars in it. A word within another word matches too.
std::optional<std::size_t> find_query_word(std::u32string_view lowered_text, std::string_view word) {
    const std::size_t n = utf8_count_scalars(word);
    const std::u32string lowered = to_u32(text::to_lowercase(word));
    const std::u32string_view prefix = std::u32string_view(lowered).substr(0, std::min<std::size_t>(n, 6));
    if (prefix.empty()) return std::nullopt;
    const std::size_t at = lowered_text.find(prefix);
    if (at == std::u32string_view::npos) return std::nullopt;
    return at;
}

// Picks a window around the earliest query word and widens it to white space so that words stay
// whole. Positions are scalars, so a multi-byte character is never split. Without a match the
// window starts at the beginning.
std::string build_snippet(std::string_view text_utf8, std::string_view q) {
    const std::u32string t = to_u32(text_utf8);
    if (t.size() <= kSnippetChars) return std::string(text_utf8);
    const std::u32string lowered = to_u32(text::to_lowercase(text_utf8));
    std::optional<std::size_t> pos;
    for (const std::string_view word : text::split_words(q)) {
        // Very short words occur almost anywhere and would pull the window to a meaningless place.
        if (utf8_count_scalars(word) < 3) continue;
        const auto at = find_query_word(lowered, word);
        if (at && (!pos || *at < *pos)) pos = at;
    }
    std::size_t start = 0;
    bool lead = false;
    if (pos) {
        // Counted in the lower-cased text, which can be longer.
        const std::size_t p = std::min(*pos, t.size());
        if (p >= kLookBack) {
            // Walks back from p - kLookBack to the nearest white space. With a match at 300 it
            // starts at 206; a space at 200 gives start 201. The decrement inside the condition
            // lets index 0 be visited without the unsigned counter wrapping. If no space is found,
            // the start stays 0.
            for (std::size_t i = p - kLookBack + 1; i-- > 0;) {
                if (text::is_white_space(t[i])) {
                    start = i + 1;
                    lead = true;
                    break;
                }
            }
        }
    }
    std::size_t end = t.size();
    bool tail = false;
    if (start + kSnippetChars < t.size()) {
        // The window ends at the first white space at or after 280 scalars, so a snippet can
        // exceed kSnippetChars. When none follows, it runs to the end of the text and gets no
        // closing ellipsis.
        for (std::size_t e = start + kSnippetChars; e < t.size(); ++e) {
            if (text::is_white_space(t[e])) {
                end = e;
                tail = true;
                break;
            }
        }
    }
    const std::string window = from_u32(std::u32string_view(t).substr(start, end - start));
    std::string out;
    if (lead) out += "\u2026 ";
    out += text::trim_white_space(window);
    if (tail) out += " \u2026";
    return out;
}

// Absent optional fields are written as null, so each object has the same keys. The full chunk
// text in SearchHit::text is left out; only the snippet is written.
std::string write_search_hits_json(std::span<const SearchHit> hits) {
    std::string out;
    json::Writer<std::string> w(out);
    auto opt_text = [&](const std::optional<std::string>& v) { v ? w.string(*v) : w.null(); };
    auto opt_f64 = [&](const std::optional<double>& v) { v ? w.f64(*v) : w.null(); };
    w.begin_array();
    for (const SearchHit& h : hits) {
        w.begin_object();
        w.key("sourceId");
        w.string(h.sourceId);
        w.key("sourceKind");
        w.string(source_kind_name(h.sourceKind));
        w.key("title");
        w.string(h.title);
        w.key("recordedMs");
        w.u64(h.recordedMs);
        w.key("start");
        opt_f64(h.start);
        w.key("end");
        opt_f64(h.end);
        w.key("heading");
        opt_text(h.heading);
        w.key("speaker");
        opt_text(h.speaker);
        w.key("snippet");
        w.string(h.snippet);
        w.key("score");
        w.f32(h.score);
        w.key("match");
        w.string(match_kind_name(h.match));
        w.key("part");
        w.string(hit_part_name(h.part));
        w.end_object();
    }
    w.end_array();
    return out;
}

std::shared_ptr<Reranker> make_embedder_reranker(std::shared_ptr<llm::Embedder> embedder) {
    if (!embedder) return nullptr;
    return std::make_shared<EmbedderReranker>(std::move(embedder));
}

void set_reranker_provider(RerankerProvider provider) {
    std::unique_lock lock(g_hooks_mutex);
    g_reranker_provider = std::move(provider);
}

// An installed provider wins even if it returns null. Otherwise the current rerank embedder is
// wrapped, and an empty slot gives null, which callers treat as no reranking.
std::shared_ptr<Reranker> get_reranker() {
    // The provider is called after the lock is released, so it may be slow or install another hook
    // without blocking on g_hooks_mutex.
    RerankerProvider provider;
    {
        std::shared_lock lock(g_hooks_mutex);
        provider = g_reranker_provider;
    }
    if (provider) return provider();
    return make_embedder_reranker(llm::rerank_slot().get());
}

Result<std::vector<float>> rerank_documents(Reranker& reranker, std::string_view query,
                                            std::span<const std::string> documents) {
    if (documents.empty()) return std::vector<float>{};
    auto reply = reranker.rerank(query, documents);
    if (!reply) return std::unexpected(std::move(reply.error()));
    std::vector<float> scores;
    scores.reserve(reply->size());
    for (const auto& list : *reply) {
        // The first value of each reply is the relevance score. An empty reply gets the lowest
        // finite float, which keeps the later scores aligned with their documents and sorts this
        // one behind ordinary scores.
        scores.push_back(list.empty() ? std::numeric_limits<float>::lowest() : list.front());
    }
    return scores;
}

// Passing an empty function brings back run_hybrid_search as the implementation.
void set_search_function(SearchFunction function) {
    std::unique_lock lock(g_hooks_mutex);
    g_search_function = std::move(function);
}

std::vector<SearchHit> search(std::string_view query, std::size_t limit, const SearchFilters& filters) {
    SearchFunction f;
    {
        std::shared_lock lock(g_hooks_mutex);
        f = g_search_function;
    }
    return f ? f(query, limit, filters) : run_hybrid_search(query, limit, filters);
}

// Embedding and reranking run between separate reads of the index, not during one. Each later read
// must therefore cope with an index that was changed or unloaded in the meantime.
std::vector<SearchHit> run_hybrid_search(std::string_view q, std::size_t limit, const SearchFilters& f) {
    if (storage::is_app_locked()) {
        // A locked app also drops the index from memory instead of merely refusing the query.
        unload_search_index();
        return {};
    }
    if (text::trim_white_space(q).empty()) return {};
    if (!load_search_index()) return {};

    std::optional<std::vector<float>> query_vector;
    if (auto embedder = get_embedder()) {
        const std::string model = embedder->model_id();
        bool usable = false;
        {
            const SearchIndexRead r = read_search_index();
            // Vectors of different models are not comparable, so the query is embedded only when
            // the index was built with this model and has rows. Otherwise the search goes on with
            // words alone.
            usable = r.index != nullptr && r.index->modelId && *r.index->modelId == model &&
                     r.index->vectors.rows() > 0;
        }
        if (usable) {
            // A failed embedding is not an error for the caller; the lexical ranking still
            // answers.
            if (auto v = embedder->embed_query(q)) query_vector = std::move(*v);
        }
    }

    const LockedFolders locked = locked_folder_ids();
    std::optional<std::unordered_set<std::string>> scope;
    if (f.folderId) {
        if (auto folders = load_folders()) {
            scope = folder_subtree_ids(*folders, *f.folderId);
        } else {
            // When the folder list can't be loaded, the scope shrinks to the requested folder
            // itself; leaving it unset would search every folder.
            scope.emplace();
        }
        scope->insert(*f.folderId);
    }

    std::vector<Fused> fused;
    std::vector<std::string> documents;
    std::size_t source_count = 0;
    {
        const SearchIndexRead r = read_search_index();
        if (r.index == nullptr) return {};
        const SearchIndex& index = *r.index;
        const FilterContext c = make_filter_context(index, f, locked, scope);
        const std::vector<ScoredChunk> lexical = lexical_list(index, q, c);
        std::vector<ScoredChunk> vector;
        // The size is tested again because the index may have been replaced while the query was
        // being embedded.
        if (query_vector && query_vector->size() == index.vectors.dims) {
            vector = score_search_vectors(index, *query_vector, c);
            if (!vector.empty()) {
                // Keeps only vector matches close to the best one: with a top score of 0.80, those
                // below about 0.65 go. The list is sorted, so everything from the first such entry
                // on can be erased. The first entry itself always stays.
                const float cut = vector.front().score - kVectorMargin;
                const auto first_below =
                    std::find_if(vector.begin() + 1, vector.end(), [&](const ScoredChunk& s) { return s.score < cut; });
                vector.erase(first_below, vector.end());
            }
        }
        fused = fuse(lexical, vector);
        const std::size_t docs = std::min(fused.size(), kRerankDocuments);
        documents.reserve(docs);
        for (std::size_t i = 0; i < docs; ++i) {
            const auto it = index.chunks.find(fused[i].key);
            if (it == index.chunks.end()) {
                // An empty placeholder keeps documents[i] matched to fused[i], which apply_rerank
                // relies on.
                documents.emplace_back();
            } else if (it->second.heading) {
                documents.push_back(*it->second.heading + "\n" + it->second.text);
            } else {
                documents.push_back(it->second.text);
            }
        }
        source_count = index.sources.size();
    }

    if (auto reranker = get_reranker(); reranker && rerank_permitted(f, fused.size(), source_count)) {
        // If reranking fails, the fused order stands.
        if (auto scores = rerank_documents(*reranker, q, documents)) apply_rerank(fused, *scores);
    }

    std::vector<SearchHit> hits;
    // The loop below tests the limit after adding a hit, so without this a limit of 0 would return
    // one.
    if (limit == 0) return hits;
    const SearchIndexRead r = read_search_index();
    if (r.index == nullptr) return {};
    for (const Fused& entry : fused) {
        if (auto hit = build_search_hit(*r.index, entry, q)) {
            hits.push_back(std::move(*hit));
            // Counts only hits that were built, so vanished chunks are made up for by entries
            // further down.
            if (hits.size() >= limit) break;
        }
    }
    return hits;
}

}  // namespace dovar::search
