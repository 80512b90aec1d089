/*
 * Turns text into search terms and ranks documents by BM25. Text is cut into words, lower-cased,
 * checked against stop words, stemmed and reduced to ASCII, with the result cached per written
 * word. The engine gives each term an id that indexes its posting list, while each document
 * remembers where its postings lie, so it can be removed without a scan. Removed postings become
 * holes that are squeezed out later. Documents can be added one at a time or, into an empty
 * engine, in bulk on several threads. Queries must go through the same pipeline as the indexed
 * text to match.
 */
#include "dovar/search/lexical.hpp"

#include <absl/container/flat_hash_map.h>
#include <libstemmer.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "dovar/common/utf8.hpp"
#include "dovar/text/unicode.hpp"
#include "stopword_files.h"

namespace dovar::search {
namespace {

// Marks a posting whose document was removed. No document may ever get this number.
constexpr std::uint32_t kHole = 0xFFFFFFFFu;
constexpr std::size_t kLanguageCount = 8;

// The enum value is the index into the stemmer names, the stop sets and the language codes, so
// these tables must share one order. A new language needs an entry in each, and a higher
// kLanguageCount.
std::size_t language_index(LexicalLanguage l) noexcept { return static_cast<std::size_t>(l); }

const char* stemmer_name(LexicalLanguage l) noexcept {
    static constexpr std::array<const char*, kLanguageCount> names = {
        "german", "english", "french", "spanish", "italian", "dutch", "portuguese", "turkish"};
    return names[language_index(l)];
}

using StopSet = std::unordered_set<std::string_view>;

// Splits a list into lines, trims them and skips blank ones. The set holds views into the list, so
// the list must outlive it.
StopSet make_stop_set(std::string_view list) {
    StopSet out;
    while (!list.empty()) {
        const std::size_t nl = list.find('\n');
        std::string_view line = list.substr(0, nl);
        list = nl == std::string_view::npos ? std::string_view{} : list.substr(nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.empty()) out.insert(line);
    }
    return out;
}

const StopSet& stop_words(LexicalLanguage l) {
    namespace e = embedded;
    // All eight sets are built on the first call, whichever language is asked for, and then shared
    // by all pipelines.
    static const std::array<StopSet, kLanguageCount> sets = {
        make_stop_set(e::german),  make_stop_set(e::english), make_stop_set(e::french),
        make_stop_set(e::spanish), make_stop_set(e::italian), make_stop_set(e::dutch),
        make_stop_set(e::portuguese), make_stop_set(e::turkish)};
    return sets[language_index(l)];
}

// One transliterator for the process, used only on a cache miss; ICU's
// transliterators are not meant for concurrent use, so it sits behind a mutex.
class AsciiTransliterator {
public:
    std::string of(char32_t c) {
        std::lock_guard lock(mutex_);
        // Creation is tried once. If it fails, t_ stays empty and characters are returned
        // unchanged from then on, instead of paying for a new attempt each time.
        if (!tried_) {
            tried_ = true;
            UErrorCode status = U_ZERO_ERROR;
            t_.reset(icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
            if (U_FAILURE(status)) t_.reset();
        }
        std::string out;
        if (!t_) {
            utf8_append(out, c);
            return out;
        }
        icu::UnicodeString s(static_cast<UChar32>(c));
        t_->transliterate(s);
        s.toUTF8String(out);
        return out;
    }

private:
    std::mutex mutex_;
    bool tried_ = false;
    std::unique_ptr<icu::Transliterator> t_;
};

AsciiTransliterator& transliterator() {
    static AsciiTransliterator t;
    return t;
}

// Per thread: every non-ASCII character met once goes through ICU once.
const std::string& ascii_of(char32_t c) {
    // The returned reference stays valid while the map grows, because unordered_map does not move
    // its elements. Being per thread, the cache needs no lock; only a miss waits for the shared
    // transliterator.
    thread_local std::unordered_map<char32_t, std::string> cache;
    auto it = cache.find(c);
    if (it == cache.end()) it = cache.emplace(c, transliterator().of(c)).first;
    return it->second;
}

bool is_ascii(std::string_view s) noexcept {
    for (const char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Works character by character, so each result can be cached without its context. A single
// character may become several: "größe" turns into "grosse".
std::string to_ascii(std::string_view term) {
    if (is_ascii(term)) return std::string(term);
    std::string out;
    out.reserve(term.size());
    for (std::size_t pos = 0; pos < term.size();) {
        const Utf8Step step = utf8_decode_step(term, pos);
        if (step.length == 0) break;
        if (step.scalar < 0x80) {
            out.push_back(static_cast<char>(step.scalar));
        } else {
            out += ascii_of(step.scalar);
        }
        pos += step.length;
    }
    return out;
}

// Calls f(word) for every maximal run of letters and digits.
template <class F>
void for_each_word(std::string_view text, F&& f) {
    std::size_t start = std::string_view::npos;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos]);
        std::size_t len = 1;
        bool word_char;
        if (b < 0x80) {
            // Setting bit 0x20 maps the upper-case ASCII letters onto the lower-case ones, so one
            // range test covers both.
            word_char = (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
        } else {
            const Utf8Step step = utf8_decode_step(text, pos);
            // At least one byte is consumed, so the loop always moves on.
            len = std::max<std::size_t>(step.length, 1);
            word_char = step.valid && text::is_letter_or_digit(step.scalar);
        }
        if (word_char) {
            if (start == std::string_view::npos) start = pos;
        } else if (start != std::string_view::npos) {
            f(text.substr(start, pos - start));
            start = std::string_view::npos;
        }
        pos += len;
    }
    if (start != std::string_view::npos) f(text.substr(start));
}

// Into a buffer the caller reuses: most words are found in the cache, and
// the lookup then allocates nothing.
void lower_word_into(std::string_view word, std::string& out) {
    if (is_ascii(word)) {
        out.assign(word);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        }
        return;
    }
    out = text::to_lowercase(word);
}

// The transparent hash lets the map be searched with a string_view, without building a string
// first.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

constexpr std::uint32_t kUnnumbered = 0xFFFFFFFFu;

// Number of written words a pipeline caches, 262144, before it starts over.
constexpr std::size_t kCacheLimit = 1u << 18;

}  // namespace

// Matches the two-letter code exactly: "de" gives the first language, while "DE" or "de-AT" gives
// nothing.
std::optional<LexicalLanguage> lexical_language_of_code(std::string_view code) noexcept {
    static constexpr std::array<std::string_view, kLanguageCount> codes = {"de", "en", "fr", "es",
                                                                           "it", "nl", "pt", "tr"};
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] == code) return static_cast<LexicalLanguage>(i);
    }
    return std::nullopt;
}

// Holds the stemmer, the word cache and the term numbering of one pipeline. Calls change the
// stemmer's buffer, the cache and lower, so one instance must not be used by two threads at once.
struct TermPipeline::Impl {
    std::optional<LexicalLanguage> language;
    sb_stemmer* stemmer = nullptr;
    const StopSet* stops = nullptr;
    // A stop word is cached under this marker, so meeting it again costs one lookup and no second
    // check or stemming.
    static constexpr std::uint32_t kStopWord = 0xFFFFFFFFu;
    struct Cached {
        std::uint32_t term = kStopWord;  // into `cached_terms`
        std::uint32_t number = kUnnumbered;
    };
    // Word as written → its term. Open addressing: this lookup runs for
    // every word of every chunk a load tokenises, and keyed by the word as
    // it stands it needs neither a copy nor lower-casing when it hits. The
    // terms live apart, so that the table stays small in the cache.
    absl::flat_hash_map<std::string, Cached> cache;
    std::vector<std::string> cached_terms;
    std::string lower;  // reused by every lookup
    // The numbered terms and their numbers; filled only by numbered_terms.
    std::vector<std::string> list;
    std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> numbers;

    // Numbers a term when it is first asked for and notes the number in the cache entry. "Haus"
    // and "haus" have separate entries but reach the same number through their shared term.
    // Numbers and list are not emptied with the cache, so numbers already handed out keep their
    // meaning.
    std::uint32_t number_of(Cached& c) {
        if (c.number != kUnnumbered) return c.number;
        const std::string& term = cached_terms[c.term];
        auto it = numbers.find(term);
        if (it == numbers.end()) {
            it = numbers.emplace(term, static_cast<std::uint32_t>(list.size())).first;
            list.push_back(term);
        }
        c.number = it->second;
        return c.number;
    }

    explicit Impl(std::optional<LexicalLanguage> l) : language(l) {
        if (language) {
            // If the library has no such stemmer this is null, and term_of then leaves words
            // unstemmed.
            stemmer = sb_stemmer_new(stemmer_name(*language), "UTF_8");
            stops = &stop_words(*language);
        }
    }
    ~Impl() {
        if (stemmer != nullptr) sb_stemmer_delete(stemmer);
    }

    // Returns an empty string for a stop word, which pipeline_words then caches as such. Stop
    // words are compared before stemming and before the ASCII step, so the lists must hold full
    // lower-case words with their accents.
    std::string term_of(const std::string& lower) {
        std::string stem = lower;
        if (language) {
            if (stops->contains(lower)) return {};
            if (stemmer != nullptr) {
                const sb_symbol* s = sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(lower.data()),
                                                     static_cast<int>(lower.size()));
                // The stem lies in the stemmer's own buffer, which the next call overwrites, so it
                // is copied at once.
                if (s != nullptr) stem.assign(reinterpret_cast<const char*>(s), static_cast<std::size_t>(sb_stemmer_length(stemmer)));
            }
        }
        std::string ascii = to_ascii(stem);
        // A term that loses all its characters in the ASCII step is kept in its stemmed form,
        // because an empty one would be taken for a stop word.
        if (ascii.empty()) return stem;
        return ascii;
    }
};

TermPipeline::TermPipeline(std::optional<LexicalLanguage> language) : impl_(std::make_unique<Impl>(language)) {}
// The destructor and the moves are defined here, where Impl is complete, as unique_ptr needs that
// to delete it.
TermPipeline::~TermPipeline() = default;
TermPipeline::TermPipeline(TermPipeline&&) noexcept = default;
TermPipeline& TermPipeline::operator=(TermPipeline&&) noexcept = default;

// Looks each word up as written and runs the full pipeline only on a miss. The entry passed to
// emit is valid only during that call, since the next word may empty or rehash the cache.
template <class Emit>
void pipeline_words(TermPipeline::Impl& p, std::string_view text, Emit&& emit) {
    for_each_word(text, [&](std::string_view word) {
        auto it = p.cache.find(absl::string_view(word.data(), word.size()));
        if (it == p.cache.end()) {
            lower_word_into(word, p.lower);
            if (p.lower.empty()) return;
            if (p.cache.size() >= kCacheLimit) {
                // Both containers are emptied together, because cache entries are positions in
                // cached_terms.
                p.cache.clear();
                p.cached_terms.clear();
            }
            std::string term = p.term_of(p.lower);
            TermPipeline::Impl::Cached entry;
            if (!term.empty()) {
                entry.term = static_cast<std::uint32_t>(p.cached_terms.size());
                p.cached_terms.push_back(std::move(term));
            }
            it = p.cache.emplace(std::string(word), entry).first;
        }
        if (it->second.term != TermPipeline::Impl::kStopWord) emit(it->second);
    });
}

void TermPipeline::terms(std::string_view text, std::vector<std::string>& out) {
    pipeline_words(*impl_, text, [&](const Impl::Cached& c) { out.push_back(impl_->cached_terms[c.term]); });
}

// Appends one number per word that is not a stop word, repeats included, and returns how many were
// added. The numbers index term_list of this same pipeline.
std::size_t TermPipeline::numbered_terms(std::string_view text, std::vector<std::uint32_t>& out) {
    const std::size_t before = out.size();
    pipeline_words(*impl_, text, [&](Impl::Cached& c) { out.push_back(impl_->number_of(c)); });
    return out.size() - before;
}

const std::vector<std::string>& TermPipeline::term_list() const noexcept { return impl_->list; }

std::vector<std::string> lexical_terms(std::optional<LexicalLanguage> language, std::string_view text) {
    // One pipeline per language and thread, with the last place for text without a language. Reuse
    // keeps the word caches warm across calls.
    thread_local std::array<std::unique_ptr<TermPipeline>, kLanguageCount + 1> pipelines;
    const std::size_t slot = language ? language_index(*language) : kLanguageCount;
    if (!pipelines[slot]) pipelines[slot] = std::make_unique<TermPipeline>(language);
    std::vector<std::string> out;
    pipelines[slot]->terms(text, out);
    return out;
}

// Weight of a term that occurs tf times in a document of d terms. A single occurrence in a
// document of average length gives 1, as norm is then kBm25K1; more occurrences approach kBm25K1 +
// 1. Only the document's own numbers enter, so stored weights stay valid when other documents
// change.
float bm25_weight(std::uint32_t tf, std::uint32_t d) noexcept {
    const float t = static_cast<float>(tf);
    const float norm = kBm25K1 * (1.0f - kBm25B + kBm25B * static_cast<float>(d) / kBm25AverageLength);
    return t * (kBm25K1 + 1.0f) / (t + norm);
}

// Rare terms count more: with 10 documents, a term found in one gives about 1.99, a term found in
// all about 0.05. The result is positive as long as docs_with_term does not exceed docs, which
// score relies on.
float bm25_idf(std::size_t docs, std::size_t docs_with_term) noexcept {
    const double n = static_cast<double>(docs_with_term);
    const double big_n = static_cast<double>(docs);
    return static_cast<float>(std::log(1.0 + (big_n - n + 0.5) / (n + 0.5)));
}

Bm25Engine::Bm25Engine(std::optional<LexicalLanguage> language) : language_(language), pipeline_(language) {}
Bm25Engine::~Bm25Engine() = default;

std::vector<std::string> Bm25Engine::index_terms(std::string_view text) {
    std::vector<std::string> out;
    pipeline_.terms(text, out);
    return out;
}

void Bm25Engine::add(std::uint32_t key, std::uint32_t source_slot, std::string_view text) {
    const std::vector<std::string> terms = index_terms(text);
    add_terms(key, source_slot, terms);
}

// An id is the term's position in lists_, so the map and lists_ must grow together. Ids are not
// given back when a term loses its last document.
std::uint32_t Bm25Engine::intern(std::string_view term) {
    auto it = term_ids_.find(term);
    if (it != term_ids_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(lists_.size());
    term_ids_.emplace(std::string(term), id);
    lists_.emplace_back();
    return id;
}

void Bm25Engine::add_terms(std::uint32_t key, std::uint32_t source_slot, std::span<const std::string> terms) {
    std::vector<std::uint32_t> ids;
    ids.reserve(terms.size());
    for (const std::string& t : terms) ids.push_back(intern(t));
    // The length counts repeated terms too, as bm25_weight expects.
    add_ids(key, source_slot, ids, static_cast<std::uint32_t>(terms.size()));
}

// Adds a document given as pipeline numbers. to_ids remembers the engine id for each number, so a
// term's text is hashed once per list rather than once per document. The caller must keep one
// to_ids for each pair of list and engine.
void Bm25Engine::add_numbered(std::uint32_t key, std::uint32_t source_slot, std::span<const std::uint32_t> numbers,
                              const std::vector<std::string>& list, std::vector<std::uint32_t>& to_ids) {
    // The list may have grown since the last call; its new numbers start out without an id.
    if (to_ids.size() < list.size()) to_ids.resize(list.size(), kUnnumbered);
    std::vector<std::uint32_t> ids;
    ids.reserve(numbers.size());
    for (const std::uint32_t n : numbers) {
        std::uint32_t& id = to_ids.at(n);
        if (id == kUnnumbered) id = intern(list[n]);
        ids.push_back(id);
    }
    add_ids(key, source_slot, ids, static_cast<std::uint32_t>(ids.size()));
}

// Bulk load in three steps: translate numbers to term ids, sort and count per document, then fill
// the posting lists by term range. On this path the numbers vectors are overwritten and sorted, so
// each document needs a vector of its own and the caller must not read them as pipeline numbers
// afterwards.
void Bm25Engine::add_numbered_fresh(std::span<const NumberedDoc> docs, std::size_t threads) {
    const bool unique_keys = [&] {
        std::unordered_set<std::uint32_t> seen;
        seen.reserve(docs.size());
        for (const NumberedDoc& d : docs) {
            if (!seen.insert(d.key).second) return false;
        }
        return true;
    }();
    // The fast path uses the position in docs as document number and assumes that nothing has to
    // be replaced. An engine that once held documents, or a repeated key, goes through the
    // one-by-one path, where the last document of a key wins.
    if (!docs_.empty() || !unique_keys) {
        for (const NumberedDoc& d : docs) add_numbered(d.key, d.source_slot, *d.numbers, *d.list, *d.to_ids);
        return;
    }
    // Term ids in the order the one-by-one path would intern them.
    for (const NumberedDoc& d : docs) {
        std::vector<std::uint32_t>& to_ids = *d.to_ids;
        if (to_ids.size() < d.list->size()) to_ids.resize(d.list->size(), kUnnumbered);
        for (std::uint32_t& n : *d.numbers) {
            std::uint32_t& id = to_ids.at(n);
            if (id == kUnnumbered) id = intern((*d.list)[n]);
            n = id;
        }
    }
    const std::size_t n_docs = docs.size();
    // Zero threads is treated as one, which also keeps the division by threads below valid.
    threads = std::clamp<std::size_t>(threads, 1, 16);
    docs_.resize(n_docs);
    doc_slot_.resize(n_docs);
    std::vector<std::uint32_t> lengths(n_docs);
    auto parallel = [threads](std::size_t count, auto&& work) {
        if (threads <= 1 || count < 2) {
            work(std::size_t{0}, count, std::size_t{0});
            return;
        }
        std::vector<std::thread> pool;
        // Rounded up, so ten items on four threads become ranges of 3, 3, 3 and 1. With five items
        // the ranges are 2, 2 and 1, and the fourth thread is not started.
        const std::size_t per = (count + threads - 1) / threads;
        for (std::size_t t = 0; t < threads; ++t) {
            const std::size_t from = t * per;
            const std::size_t to = std::min(count, from + per);
            if (from >= to) break;
            pool.emplace_back([&work, from, to, t] { work(from, to, t); });
        }
        // The threads use work and the caller's locals by reference, so all must finish before
        // returning.
        for (auto& th : pool) th.join();
    };
    // Each document's terms sorted, its distinct terms counted.
    parallel(n_docs, [&](std::size_t from, std::size_t to, std::size_t) {
        for (std::size_t i = from; i < to; ++i) {
            std::vector<std::uint32_t>& ids = *docs[i].numbers;
            lengths[i] = static_cast<std::uint32_t>(ids.size());
            std::sort(ids.begin(), ids.end());
            std::size_t distinct = 0;
            // Equal ids are neighbours after sorting, so each change marks a new term: 3, 3, 7
            // counts as two.
            for (std::size_t k = 0; k < ids.size(); ++k) distinct += k == 0 || ids[k] != ids[k - 1];
            Doc& d = docs_[i];
            d.key = docs[i].key;
            d.used = true;
            d.source_slot = docs[i].source_slot;
            // The size is fixed here because several threads later write different elements of
            // this vector, which must not be reallocated then.
            d.terms.resize(distinct);
            doc_slot_[i] = docs[i].source_slot;
        }
    });
    // Number of documents per term, which is the exact length of each posting list.
    std::vector<std::uint32_t> counts(lists_.size(), 0);
    std::size_t total = 0;
    for (std::size_t i = 0; i < n_docs; ++i) {
        const std::vector<std::uint32_t>& ids = *docs[i].numbers;
        for (std::size_t k = 0; k < ids.size(); ++k) {
            if (k == 0 || ids[k] != ids[k - 1]) ++counts[ids[k]];
        }
        total += docs_[i].terms.size();
    }
    // Term ranges of about equal postings, one per thread.
    std::vector<std::uint32_t> bounds{0};
    {
        // With 100 postings and four threads the share is 26, and a range closes after the term
        // that reaches it. At most threads - 1 cuts are made, so no more than one range per thread
        // results. One very common term can still make a range larger than the rest.
        const std::size_t share = total / threads + 1;
        std::size_t acc = 0;
        for (std::uint32_t t = 0; t < counts.size(); ++t) {
            acc += counts[t];
            if (acc >= share && bounds.size() < threads) {
                bounds.push_back(t + 1);
                acc = 0;
            }
        }
        bounds.push_back(static_cast<std::uint32_t>(counts.size()));
    }
    // Each thread reads all documents but writes only the lists and counters of its own terms, so
    // no locks are needed.
    parallel(bounds.size() - 1, [&](std::size_t from, std::size_t to, std::size_t) {
        for (std::size_t r = from; r < to; ++r) {
            const std::uint32_t lo = bounds[r];
            const std::uint32_t hi = bounds[r + 1];
            for (std::uint32_t t = lo; t < hi; ++t) {
                lists_[t].postings.resize(counts[t]);
                lists_[t].live = counts[t];
                counts[t] = 0;  // from here the next free position
            }
            for (std::size_t i = 0; i < n_docs; ++i) {
                const std::vector<std::uint32_t>& ids = *docs[i].numbers;
                std::vector<DocTerm>& terms = docs_[i].terms;
                std::size_t j = 0;
                for (std::size_t k = 0; k < ids.size();) {
                    std::size_t e = k;
                    while (e < ids.size() && ids[e] == ids[k]) ++e;
                    const std::uint32_t id = ids[k];
                    if (id >= lo && id < hi) {
                        const std::uint32_t pos = counts[id]++;
                        // Documents are visited in order, so each list ends up sorted by document
                        // number. The weight uses the run length e - k as the term frequency.
                        lists_[id].postings[pos] = {static_cast<std::uint32_t>(i),
                                                    bm25_weight(static_cast<std::uint32_t>(e - k), lengths[i])};
                        // Stores the way back from document to posting, which remove, weight and
                        // compact depend on.
                        terms[j] = {id, pos};
                    }
                    // Counted for terms outside the range too, so that all threads agree on the
                    // place of a term within the document.
                    ++j;
                    k = e;
                }
            }
        }
    });
    doc_of_key_.reserve(n_docs);
    for (std::size_t i = 0; i < n_docs; ++i) doc_of_key_.emplace(docs[i].key, static_cast<std::uint32_t>(i));
    live_docs_ = n_docs;
}

// Adds or replaces one document. ids is sorted in place, and each run of equal ids becomes one
// posting whose run length is the term frequency; length is the total number of terms.
void Bm25Engine::add_ids(std::uint32_t key, std::uint32_t source_slot, std::vector<std::uint32_t>& ids,
                         std::uint32_t length) {
    remove(key);
    std::uint32_t doc;
    if (!free_docs_.empty()) {
        // A freed number can be reused at once, because remove has already turned its old postings
        // into holes.
        doc = free_docs_.back();
        free_docs_.pop_back();
    } else {
        doc = static_cast<std::uint32_t>(docs_.size());
        docs_.emplace_back();
        doc_slot_.push_back(kNoSourceSlot);
    }
    Doc& d = docs_[doc];
    d.key = key;
    d.used = true;
    d.source_slot = source_slot;
    doc_slot_[doc] = source_slot;
    d.terms.clear();
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 0; i < ids.size();) {
        std::size_t j = i;
        while (j < ids.size() && ids[j] == ids[i]) ++j;
        PostingList& list = lists_[ids[i]];
        const auto pos = static_cast<std::uint32_t>(list.postings.size());
        list.postings.push_back({doc, bm25_weight(static_cast<std::uint32_t>(j - i), length)});
        ++list.live;
        d.terms.push_back({ids[i], pos});
        i = j;
    }
    doc_of_key_[key] = doc;
    ++live_docs_;
}

// Follows the document's own term list to its postings and marks them as holes, so other documents
// keep their positions. Returns false when the key is unknown.
bool Bm25Engine::remove(std::uint32_t key) {
    const auto it = doc_of_key_.find(key);
    if (it == doc_of_key_.end()) return false;
    const std::uint32_t doc = it->second;
    doc_of_key_.erase(it);
    Doc& d = docs_[doc];
    // The terms are moved out because the document gives them up now, while the second loop still
    // needs them.
    const std::vector<DocTerm> terms = std::move(d.terms);
    d.terms = {};
    d.used = false;
    d.source_slot = kNoSourceSlot;
    doc_slot_[doc] = kNoSourceSlot;
    for (const DocTerm& t : terms) {
        PostingList& list = lists_[t.term];
        list.postings[t.pos].doc = kHole;
        --list.live;
    }
    free_docs_.push_back(doc);
    --live_docs_;
    // Holes are compacted once they outnumber the live postings.
    for (const DocTerm& t : terms) {
        PostingList& list = lists_[t.term];
        const std::size_t holes = list.postings.size() - list.live;
        // A list with 17 live postings and 23 holes is compacted; one with 16 holes is left alone
        // even if nothing in it is live. This keeps small lists from being rebuilt again and
        // again.
        if (holes > 16 && holes > list.live) compact(t.term);
    }
    return true;
}

// Live postings move forward, so the position noted in each document is corrected too: a posting
// behind one hole goes from 2 to 1. Without that, removing a document later would mark another
// document's posting.
void Bm25Engine::compact(std::uint32_t term) {
    PostingList& list = lists_[term];
    std::vector<Posting> kept;
    kept.reserve(list.live);
    for (const Posting& p : list.postings) {
        if (p.doc == kHole) continue;
        const auto pos = static_cast<std::uint32_t>(kept.size());
        kept.push_back(p);
        for (DocTerm& t : docs_[p.doc].terms) {
            if (t.term == term) {
                t.pos = pos;
                break;
            }
        }
    }
    list.postings = std::move(kept);
}

// The slot is kept twice, and both copies must change together; score reads only doc_slot_, which
// is the denser array.
void Bm25Engine::set_source_slot(std::uint32_t key, std::uint32_t source_slot) {
    const auto it = doc_of_key_.find(key);
    if (it == doc_of_key_.end()) return;
    docs_[it->second].source_slot = source_slot;
    doc_slot_[it->second] = source_slot;
}

// Expects a finished pipeline term, not a word as written. Holes are not counted.
std::size_t Bm25Engine::documents_with(std::string_view term) const {
    const auto it = term_ids_.find(term);
    return it == term_ids_.end() ? 0 : lists_[it->second].live;
}

// Gives the stored term weight without the idf factor, and 0 when the document or the term is
// unknown.
float Bm25Engine::weight(std::uint32_t key, std::string_view term) const {
    const auto d = doc_of_key_.find(key);
    const auto t = term_ids_.find(term);
    if (d == doc_of_key_.end() || t == term_ids_.end()) return 0.0f;
    for (const DocTerm& dt : docs_[d->second].terms) {
        if (dt.term == t->second) return lists_[t->second].postings[dt.pos].weight;
    }
    return 0.0f;
}

// Sums idf times weight per document for the query terms and appends the hits to out, unsorted.
// passes is indexed by source slot; a slot with 0, or beyond its end, is skipped. The filter does
// not affect idf, which uses the whole engine. A term given twice counts twice.
void Bm25Engine::score(std::span<const std::string> query_terms, std::span<const std::uint8_t> passes,
                       std::vector<LexicalScore>& out) const {
    if (live_docs_ == 0 || query_terms.empty()) return;
    // Reused by later calls on the same thread, for other engines too, so it must be all zeros
    // between calls. touched lists the documents to reset, which avoids clearing the whole array
    // for each query.
    thread_local std::vector<float> acc;
    thread_local std::vector<std::uint32_t> touched;
    if (acc.size() < docs_.size()) acc.resize(docs_.size(), 0.0f);
    touched.clear();
    const std::uint8_t* pass = passes.data();
    const std::size_t pass_count = passes.size();
    for (const std::string& term : query_terms) {
        const auto it = term_ids_.find(term);
        if (it == term_ids_.end()) continue;
        const PostingList& list = lists_[it->second];
        if (list.live == 0) continue;
        const float idf = bm25_idf(live_docs_, list.live);
        for (const Posting& p : list.postings) {
            if (p.doc == kHole) continue;
            const std::uint32_t slot = doc_slot_[p.doc];
            if (slot >= pass_count || pass[slot] == 0) continue;
            float& a = acc[p.doc];
            // idf and weight are both positive, so 0 means not met yet.
            if (a == 0.0f) touched.push_back(p.doc);
            a += idf * p.weight;
        }
    }
    for (const std::uint32_t doc : touched) {
        const float s = acc[doc];
        // Reset before the result is filtered, so each touched document is back at zero for the
        // next query.
        acc[doc] = 0.0f;
        if (s > 0.0f) out.push_back({docs_[doc].key, doc_slot_[doc], s});
    }
}

}  // namespace dovar::search
