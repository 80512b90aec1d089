#pragma once
// BM25 over chunk texts: one engine per language code, interned terms and
// contiguous postings. Each chunk stores its term weights
// w = tf(k1+1) / (tf + k1(1 - b + b·d/70)) when it is added; idf comes from
// the engine's live counts at query time.
//
// Token pipeline, the same for chunks and queries: split at every character
// that is neither a letter nor a digit, lower-case; in a language engine drop
// stop words and stem (Snowball); then transliterate to ASCII ("Any-Latin;
// Latin-ASCII"), keeping the lower-cased form of a term that would vanish.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dovar::search {

enum class LexicalLanguage : std::uint8_t { German, English, French, Spanish, Italian, Dutch, Portuguese, Turkish };

// Exactly "de", "en", "fr", "es", "it", "nl", "pt" or "tr"; anything else none.
std::optional<LexicalLanguage> lexical_language_of_code(std::string_view code) noexcept;

inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;
inline constexpr float kBm25AverageLength = 70.0f;

// Chunks whose source fails every filter, or that have none.
inline constexpr std::uint32_t kNoSourceSlot = 0xFFFFFFFFu;

// The pipeline of one language (none: the "" engine) with its own stemmer and
// a cache of the words it has seen. One thread at a time.
class TermPipeline {
public:
    explicit TermPipeline(std::optional<LexicalLanguage> language);
    ~TermPipeline();
    TermPipeline(TermPipeline&&) noexcept;
    TermPipeline& operator=(TermPipeline&&) noexcept;

    // Appends the terms of the text, in text order.
    void terms(std::string_view text, std::vector<std::string>& out);
    // The same as numbers into `term_list()`: each distinct term gets the
    // next number, kept for the pipeline's life. Returns the number appended.
    std::size_t numbered_terms(std::string_view text, std::vector<std::uint32_t>& out);
    const std::vector<std::string>& term_list() const noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The terms of a text for a language (none: the "" engine), in text order.
// Thread-safe: each thread keeps its own pipelines.
std::vector<std::string> lexical_terms(std::optional<LexicalLanguage> language, std::string_view text);

// The BM25 weight of a term seen tf times in a chunk of d terms.
float bm25_weight(std::uint32_t tf, std::uint32_t d) noexcept;
// ln(1 + (N - n + 0.5) / (n + 0.5)).
float bm25_idf(std::size_t docs, std::size_t docs_with_term) noexcept;

struct LexicalScore {
    std::uint32_t key;
    std::uint32_t source_slot;
    float score;
};

class Bm25Engine {
public:
    explicit Bm25Engine(std::optional<LexicalLanguage> language);
    ~Bm25Engine();
    Bm25Engine(const Bm25Engine&) = delete;
    Bm25Engine& operator=(const Bm25Engine&) = delete;

    std::optional<LexicalLanguage> language() const noexcept { return language_; }

    // The terms of a chunk text, with this engine's stem cache (not thread-safe).
    std::vector<std::string> index_terms(std::string_view text);
    // Adds a chunk's document, replacing one under the same key.
    void add(std::uint32_t key, std::uint32_t source_slot, std::string_view text);
    void add_terms(std::uint32_t key, std::uint32_t source_slot, std::span<const std::string> terms);
    // Terms as numbers of a pipeline's `term_list()`. `to_ids` belongs to
    // that pipeline and this engine: it maps numbers to the engine's terms
    // and grows as new numbers appear, so each term is looked up once.
    void add_numbered(std::uint32_t key, std::uint32_t source_slot, std::span<const std::uint32_t> numbers,
                      const std::vector<std::string>& list, std::vector<std::uint32_t>& to_ids);
    struct NumberedDoc {
        std::uint32_t key;
        std::uint32_t source_slot;
        std::vector<std::uint32_t>* numbers;  // used up: left sorted, as engine term ids
        const std::vector<std::string>* list;
        std::vector<std::uint32_t>* to_ids;
    };
    // The same as add_numbered for each document in order, for an engine
    // without documents and keys that occur once: counted first, so that
    // every posting list is allocated once, then filled on up to `threads`
    // threads, each owning a range of terms.
    void add_numbered_fresh(std::span<const NumberedDoc> docs, std::size_t threads);
    // False when the key had no document.
    bool remove(std::uint32_t key);
    void set_source_slot(std::uint32_t key, std::uint32_t source_slot);
    bool contains(std::uint32_t key) const { return doc_of_key_.contains(key); }

    std::size_t document_count() const noexcept { return live_docs_; }
    // Chunks holding the term (after the pipeline), 0 when unknown.
    std::size_t documents_with(std::string_view term) const;
    // The stored weight of a term in a chunk, 0 when absent.
    float weight(std::uint32_t key, std::string_view term) const;

    // Every chunk holding at least one of the query terms with its summed
    // score (a repeated term counts each time), whose slot passes (`passes`
    // indexed by slot; kNoSourceSlot never passes) and whose score is above 0.
    // Thread-safe against other readers.
    void score(std::span<const std::string> query_terms, std::span<const std::uint8_t> passes,
               std::vector<LexicalScore>& out) const;

private:
    struct Posting {
        std::uint32_t doc;  // kHole once removed
        float weight;
    };
    struct PostingList {
        std::vector<Posting> postings;
        std::uint32_t live = 0;
    };
    struct DocTerm {
        std::uint32_t term;
        std::uint32_t pos;  // index in the term's postings
    };
    struct Doc {
        std::uint32_t key = 0;
        std::uint32_t source_slot = kNoSourceSlot;
        std::vector<DocTerm> terms;
        bool used = false;
    };
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    std::uint32_t intern(std::string_view term);
    void add_ids(std::uint32_t key, std::uint32_t source_slot, std::vector<std::uint32_t>& ids, std::uint32_t length);
    void compact(std::uint32_t term);

    std::optional<LexicalLanguage> language_;
    std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> term_ids_;
    std::vector<PostingList> lists_;
    std::vector<Doc> docs_;
    std::vector<std::uint32_t> free_docs_;
    std::unordered_map<std::uint32_t, std::uint32_t> doc_of_key_;
    std::size_t live_docs_ = 0;
    std::vector<std::uint32_t> doc_slot_;  // source slot by document, for the filter test
    TermPipeline pipeline_;                // index time; its cache keeps the stems
};

}  // namespace dovar::search
