#pragma once
// Hybrid search: BM25 over the chunk texts and the int8 chunk vectors, fused
// by reciprocal rank (k = 60), the head optionally reordered by a reranking
// model, every chunk tested against the caller's filters, and each hit with a
// snippet around the first query word found. It never fails: trouble only
// narrows the result.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json.hpp"
#include "dovar/search/index.hpp"

namespace dovar::llm {
class Embedder;
}

namespace dovar::search {

struct SearchFilters {
    std::optional<std::string> category;
    std::optional<std::string> folderId;
    std::optional<std::string> labelId;
    std::optional<std::uint64_t> fromMs;
    std::optional<std::uint64_t> toMs;
    std::optional<SourceKind> sourceKind;
    std::optional<std::set<std::string, std::less<>>> sourceIds;
    bool rerank = false;
    bool operator==(const SearchFilters&) const = default;
};

enum class MatchKind : std::uint8_t { Lexical, Semantic, Both };
enum class HitPart : std::uint8_t { Title, Content };

std::string_view match_kind_name(MatchKind kind) noexcept;
std::string_view hit_part_name(HitPart part) noexcept;

struct SearchHit {
    std::string sourceId;
    SourceKind sourceKind = SourceKind::Recording;
    std::string title;
    std::uint64_t recordedMs = 0;
    std::optional<double> start;
    std::optional<double> end;
    std::optional<std::string> heading;
    std::optional<std::string> speaker;
    std::string snippet;
    float score = 0.0f;
    MatchKind match = MatchKind::Lexical;
    HitPart part = HitPart::Content;
    std::string text;  // the whole chunk text; not written
    bool operator==(const SearchHit&) const = default;
};

// A JSON array of objects with the twelve keys in order.
std::string write_search_hits_json(std::span<const SearchHit> hits);

// Best first, at most `limit`. Blocks while the models work.
std::vector<SearchHit> run_hybrid_search(std::string_view query, std::size_t limit, const SearchFilters& filters);

// ---- The replaceable search ----------------------------------------------------------

using SearchFunction = std::function<std::vector<SearchHit>(std::string_view, std::size_t, const SearchFilters&)>;
// An empty function restores run_hybrid_search.
void set_search_function(SearchFunction function);
// The installed search (run_hybrid_search by default).
std::vector<SearchHit> search(std::string_view query, std::size_t limit, const SearchFilters& filters);

// ---- Reranking ------------------------------------------------------------------------------

// With "searchRerank" "auto", reranking starts at this many sources.
inline constexpr std::size_t kRerankAutoSources = 1000;

class Reranker {
public:
    virtual ~Reranker() = default;
    // One list of raw scores per document, in order.
    virtual Result<std::vector<std::vector<float>>> rerank(std::string_view query,
                                                           std::span<const std::string> documents) = 0;
};

// A reranker over an embedding-worker handle of a reranking model.
std::shared_ptr<Reranker> make_embedder_reranker(std::shared_ptr<llm::Embedder> embedder);

using RerankerProvider = std::function<std::shared_ptr<Reranker>()>;
// An empty function restores the default: the "rerank" slot of the embedding worker.
void set_reranker_provider(RerankerProvider provider);
std::shared_ptr<Reranker> get_reranker();

// One score per document: the first value of its list, or the lowest finite
// float for an empty list. No documents: no request.
Result<std::vector<float>> rerank_documents(Reranker& reranker, std::string_view query,
                                            std::span<const std::string> documents);

// ---- Steps, for tests and benchmarks ---------------------------------------------------------

// Where the snippet of a chunk text starts for the query, and the text itself.
std::string build_snippet(std::string_view text, std::string_view query);
// The character position of the word's first min(n, 6) lower-cased
// characters in the lower-cased text.
std::optional<std::size_t> find_query_word(std::u32string_view lowered_text, std::string_view word);

struct ScoredChunk {
    std::uint32_t key;
    float score;
};
// The best 100, score descending (total order), ties by key.
void top_scored_chunks(std::vector<ScoredChunk>& list);

}  // namespace dovar::search
