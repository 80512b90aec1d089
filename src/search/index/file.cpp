// "index/inhalt.bin": the reader, the writer and the process-wide slot.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "dovar/common/cpus.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/search/index.hpp"
#include "dovar/search/queue.hpp"
#include "dovar/search/vector.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/sealed.hpp"
#include "store_labels.h"

namespace dovar::search {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "BSX1";
// Four magic bytes and eight bytes of header length. The JSON header follows, then the raw codes,
// one byte per dimension and row: a 300-byte header with 2 rows of 4 dimensions makes 12 + 300 + 8
// = 320 bytes.
constexpr std::size_t kPrefix = 12;

// A two-element array [first, second].
template <class C1, class C2>
struct PairOf {
    // Accepts exactly two elements: [1] and [1, 2, 3] both end in InvalidLength.
    template <class Src, class A, class B>
    static bool read(Src& src, std::pair<A, B>& out) {
        const auto k = src.peek();
        if (!k) return false;
        if (*k != json::Kind::Array) return json::fail_type(src, "a pair");
        if (!src.begin_array()) return false;
        // When the source has already failed, its own error is kept; only an array that ends too
        // early is reported as a wrong length.
        if (src.next_element(true) != json::Step::Value) return src.failed() ? false : src.fail(json::ReadErrorKind::InvalidLength, "expected a pair");
        if (!C1::read(src, out.first)) return false;
        if (src.next_element(false) != json::Step::Value) return src.failed() ? false : src.fail(json::ReadErrorKind::InvalidLength, "expected a pair");
        if (!C2::read(src, out.second)) return false;
        const json::Step end = src.next_element(false);
        if (end == json::Step::Error) return false;
        if (end != json::Step::End) return src.fail(json::ReadErrorKind::InvalidLength, "expected a pair");
        return true;
    }
    template <class W, class A, class B>
    static void write(W& w, const std::pair<A, B>& v) {
        w.begin_array();
        C1::write(w, v.first);
        C2::write(w, v.second);
        w.end_array();
    }
};

// The decoded JSON header, held only while a file is read. Its lists may repeat a key; the reader
// settles that, not the codec.
struct Header {
    std::uint32_t version = 0;
    std::optional<std::string> modelId;
    std::uint64_t dimensions = 0;
    std::uint32_t nextKey = 0;
    std::vector<std::pair<std::string, SourceEntry>> sources;
    std::vector<std::pair<std::uint32_t, ChunkRecord>> chunks;
    // Key and scale of each row. The order matters: entry i belongs to the i-th block of codes
    // behind the header.
    std::vector<std::pair<std::uint32_t, float>> vectors;
};

using SourcePair = PairOf<json::Codec<std::string>, json::Codec<SourceEntry>>;
using ChunkPair = PairOf<json::Codec<std::uint32_t>, json::Codec<ChunkRecord>>;
using VectorPair = PairOf<json::Codec<std::uint32_t>, json::Codec<float>>;

constexpr auto json_record(std::type_identity<Header>) {
    using namespace json;
    return record("Header", field("version", &Header::version), field("modelId", &Header::modelId, defaulted),
                  field("dimensions", &Header::dimensions), field("nextKey", &Header::nextKey),
                  field<ListOf<SourcePair>>("sources", &Header::sources),
                  field<ListOf<ChunkPair>>("chunks", &Header::chunks),
                  field<ListOf<VectorPair>>("vectors", &Header::vectors));
}

// Wipes the plaintext on every way out.
struct WipeOnExit {
    // A reference, so the buffer must be declared before this object and outlive it.
    SecureBytes& bytes;
    ~WipeOnExit() { zeroize_free_bytes(bytes); }
};

// Starts at the highest byte and shifts down: the bytes 2C 01 followed by six zeros give 300. The
// result does not depend on the machine's byte order or alignment.
std::uint64_t read_u64_le(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Tokenising the chunk texts is the costly part of a load: large indexes
// share it among threads, each with its own pipelines, then each engine takes
// its documents on a thread of its own.
constexpr std::size_t kParallelChunks = 4096;

// One chunk on its way into its lexical engine. The record is borrowed from the index, so the
// index's chunks must not change until build_lexical is done.
struct PendingChunk {
    std::uint32_t key;
    const ChunkRecord* record;
    std::string code;
    std::uint32_t slot;
    std::vector<std::uint32_t> numbers;    // into the pipeline's term list
    // The numbers mean something only together with this pipeline's term list; another thread's
    // pipeline may number the same term differently.
    const TermPipeline* pipeline = nullptr;
};

// The pipelines of one tokenising thread; they keep their term lists until
// the engines have taken the documents.
using Pipelines = std::unordered_map<std::string, TermPipeline>;

// One thread per 2048 items, at least 1 and at most 8 or the usable CPUs: 4096 items give 2, 10000
// give 4, 100000 on 16 CPUs give 8. std::clamp needs the CPU count to be at least 1.
std::size_t worker_count(std::size_t items) {
    const unsigned hw = usable_cpu_count();
    return std::clamp<std::size_t>(items / 2048, 1, std::min<std::size_t>(hw, 8));
}

void tokenize_range(std::span<PendingChunk> part, Pipelines& pipelines) {
    // One language after the other, so that only one word cache is in use
    // at a time; the order of tokenising does not change any term id.
    std::vector<PendingChunk*> order;
    order.reserve(part.size());
    for (PendingChunk& c : part) order.push_back(&c);
    // Sorts pointers only, so the chunks keep their places in the caller's span, and chunks of one
    // language keep their order among themselves.
    std::stable_sort(order.begin(), order.end(), [](const PendingChunk* a, const PendingChunk* b) { return a->code < b->code; });
    for (PendingChunk* chunk : order) {
        PendingChunk& c = *chunk;
        auto it = pipelines.find(c.code);
        // A pipeline is made at the first chunk of its language and then reused for the rest of
        // the range.
        if (it == pipelines.end()) it = pipelines.emplace(c.code, TermPipeline(lexical_language_of_code(c.code))).first;
        c.numbers.reserve(128);
        const ChunkRecord& r = *c.record;
        if (!r.heading && !r.speaker) {
            it->second.numbered_terms(r.text, c.numbers);  // the lexical text is the text itself
        } else {
            it->second.numbered_terms(chunk_lexical_text(r), c.numbers);
        }
        // The address stays valid when more languages are added, because an unordered_map does not
        // move its elements on a rehash.
        c.pipeline = &it->second;
    }
}

// Works in steps: tokenise in ranges, group the chunks by engine, translate each pipeline's term
// numbers while filling the engines, and last note the language of every key. The pending list
// must not grow or shrink meanwhile, since the groups point into it.
void build_lexical(SearchIndex& index, std::vector<PendingChunk>& pending) {
    const std::size_t threads = pending.size() >= kParallelChunks ? worker_count(pending.size()) : 1;
    // Sized before the first thread starts, so each thread writes to its own element and nothing
    // is reallocated. It must also outlive the filling below, which reads the term lists.
    std::vector<Pipelines> pipelines(threads);
    if (threads <= 1) {
        tokenize_range(pending, pipelines[0]);
    } else {
        std::vector<std::thread> pool;
        // Rounded up so that no chunk is left over: 10001 chunks on 4 threads make three ranges of
        // 2501 and a last one of 2498.
        const std::size_t per = (pending.size() + threads - 1) / threads;
        for (std::size_t t = 0; t < threads; ++t) {
            const std::size_t from = t * per;
            const std::size_t to = std::min(pending.size(), from + per);
            if (from >= to) break;
            pool.emplace_back([&pending, &pipelines, t, from, to] {
                tokenize_range(std::span(pending).subspan(from, to - from), pipelines[t]);
            });
        }
        // All numbers and pipelines must be complete before the chunks are grouped.
        for (auto& th : pool) th.join();
    }
    // Every key occurs once here, so the engines are independent.
    std::unordered_map<std::string, std::vector<PendingChunk*>> by_engine;
    for (PendingChunk& c : pending) by_engine[c.code].push_back(&c);
    std::vector<std::pair<Bm25Engine*, std::vector<PendingChunk*>*>> work;
    for (auto& [code, list] : by_engine) {
        auto& engine = index.lexical.engines[code];
        if (!engine) engine = std::make_unique<Bm25Engine>(lexical_language_of_code(code));
        // Both pointers stay good: the engine is held by a unique_ptr, and the groups are not
        // changed after this loop.
        work.emplace_back(engine.get(), &list);
    }
    // One engine after the other, each filled on all the threads.
    for (auto& [engine, list] : work) {
        // One translation table per pipeline, shared by all its documents in this engine, so a
        // term of that pipeline needs its engine id looked up only once. The tables must live
        // until the engine has taken the documents.
        std::unordered_map<const TermPipeline*, std::vector<std::uint32_t>> to_ids;
        std::vector<Bm25Engine::NumberedDoc> docs;
        docs.reserve(list->size());
        for (PendingChunk* c : *list) {
            docs.push_back({c->key, c->slot, &c->numbers, &c->pipeline->term_list(), &to_ids[c->pipeline]});
        }
        engine->add_numbered_fresh(docs, threads);
        for (PendingChunk* c : *list) c->numbers = {};
    }
    // Stores the engine code, which renumber_search_keys later reads to put a chunk back into the
    // same engine.
    for (const PendingChunk& c : pending) index.lexical.chunkLanguage[c.key] = c.code;
}

// The rows of a file whose vector keys are all distinct, as add_search_vector
// one by one would leave them, with the codes copied and the sign bits made
// on several threads. False, with nothing changed, when a key repeats.
bool fill_vector_rows(SearchIndex& index, const std::vector<std::pair<std::uint32_t, float>>& vectors,
                      const std::int8_t* codes) {
    VectorRows& v = index.vectors;
    const std::size_t rows = vectors.size();
    const std::size_t dims = v.dims;
    // No vectors count as done. Rows already present give false, because this way of filling would
    // overwrite them.
    if (rows == 0 || v.rows() != 0) return rows == 0;
    // Built aside first, so a repeated key is found before the index is touched.
    std::unordered_map<std::uint32_t, std::size_t> row_of_key;
    row_of_key.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        if (!row_of_key.emplace(vectors[i].first, i).second) return false;
    }
    v.rowOfKey = std::move(row_of_key);
    v.keys.resize(rows);
    v.scales.resize(rows);
    v.sourceSlots.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        v.keys[i] = vectors[i].first;
        v.scales[i] = vectors[i].second;
        // Stays in place when the key has no chunk or the chunk's source has no slot; the row
        // itself is kept.
        std::uint32_t slot = kNoSourceSlot;
        if (const auto c = index.chunks.find(v.keys[i]); c != index.chunks.end()) {
            if (const auto s = index.sourceSlots.of_id.find(c->second.source); s != index.sourceSlots.of_id.end()) {
                slot = s->second;
            }
        }
        v.sourceSlots[i] = slot;
    }
    const std::size_t sb = sign_byte_count(dims);
    // Codes and signs get their full size here, so the threads write to separate ranges and never
    // resize.
    v.codes.resize(rows * dims);
    v.signs.resize(rows * sb);
    const std::size_t threads = rows >= kParallelChunks ? worker_count(rows) : 1;
    // Handles the rows from `from` up to but not including `to`. With 4 dimensions, rows 2 to 5
    // copy 12 bytes starting at byte 8.
    auto work = [&](std::size_t from, std::size_t to) {
        if (dims == 0) return;
        std::memcpy(v.codes.data() + from * dims, codes + from * dims, (to - from) * dims);
        for (std::size_t i = from; i < to; ++i) {
            write_code_sign_bits(std::span(codes + i * dims, dims), v.scales[i], v.signs.data() + i * sb);
        }
    };
    if (threads <= 1) {
        work(0, rows);
    } else {
        std::vector<std::thread> pool;
        const std::size_t per = (rows + threads - 1) / threads;
        // Steps by the rounded-up share: 5000 rows on 2 threads give the ranges 0 to 2500 and 2500
        // to 5000.
        for (std::size_t from = 0; from < rows; from += per) pool.emplace_back(work, from, std::min(rows, from + per));
        for (auto& th : pool) th.join();
    }
    return true;
}

// ---- the slot ----

struct GlobalSlot {
    std::shared_mutex mutex;
    // Null while no index is loaded.
    std::unique_ptr<SearchIndex> index;
    std::uint64_t generation = 0;  // under the exclusive lock
    // Lets one thread at a time load, without blocking readers of the slot while the file is read.
    std::mutex load_mutex;
};

std::mutex g_emptied_mutex;
std::function<void()> g_emptied_hook;

// Created at the first call; C++ guarantees that concurrent first calls build it once.
GlobalSlot& global_slot() {
    static GlobalSlot slot;
    return slot;
}

std::mutex g_loader_mutex;
std::function<Result<std::vector<IndexEntry>>()> g_loader;
std::atomic<std::size_t> g_file_reads{0};

Result<std::vector<IndexEntry>> load_recording_index() {
    std::function<Result<std::vector<IndexEntry>>()> loader;
    {
        std::lock_guard lock(g_loader_mutex);
        // Copied so that the loader runs without the mutex and a slow one does not block
        // set_recording_index_loader.
        loader = g_loader;
    }
    return loader ? loader() : load_index();
}

// `fell_back` tells a file that was there but did not read.
SearchIndex read_index_or_empty(bool& fell_back) {
    fell_back = false;
    const fs::path path = search_index_path();
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // No file is the normal first start: an empty index, with fell_back left false.
    if (ec || !fs::is_regular_file(status)) return make_search_index();
    g_file_reads.fetch_add(1);
    auto plain = storage::read_sealed_file(path, storage::labels::kSearchIndex);
    if (!plain) {
        // A damaged file is kept aside; the index is built again from the recordings.
        if (storage::is_damage_error(plain.error())) (void)storage::set_aside_damaged_file(path, "search");
        fell_back = true;
        return make_search_index();
    }
    auto index = read_search_index_file(std::move(*plain));
    if (!index) {
        (void)storage::set_aside_damaged_file(path, "search");
        fell_back = true;
        return make_search_index();
    }
    return std::move(*index);
}

// Wraps another follow-ups object: reindexing and forgetting a recording go to the search first
// and then to the inner object, as does reindexing people. The other calls are only passed on.
class SearchFollowUps final : public LibraryFollowUps {
public:
    explicit SearchFollowUps(std::shared_ptr<LibraryFollowUps> inner) : inner_(std::move(inner)) {
        // A null inner object is replaced by the base class, so the forwards need no check.
        if (!inner_) inner_ = std::make_shared<LibraryFollowUps>();
    }
    void queue_search_reindex(std::string_view id) override {
        // The qualifier is needed: without it the name would mean this member, which would call
        // itself without end.
        search::queue_search_reindex(id);
        inner_->queue_search_reindex(id);
    }
    void queue_knowledge_source(std::string_view id) override { inner_->queue_knowledge_source(id); }
    void enqueue_recording_if_brain_enabled(std::string_view id) override {
        inner_->enqueue_recording_if_brain_enabled(id);
    }
    void search_forget_recording(std::string_view id) override {
        search::search_forget_recording(id);
        inner_->search_forget_recording(id);
    }
    void knowledge_forget_recording(std::string_view id) override { inner_->knowledge_forget_recording(id); }
    void forget_voice_prints(std::string_view id) override { inner_->forget_voice_prints(id); }
    void queue_people_reindex(std::span<const std::string> ids) override {
        search::queue_people_reindex(ids);
        inner_->queue_people_reindex(ids);
    }

private:
    std::shared_ptr<LibraryFollowUps> inner_;
};

}  // namespace

fs::path search_index_path() { return data_path("index") / "inhalt.bin"; }

// Writes the layout that read_search_index_file takes apart; a change to the keys or their order
// in a pair must be made in both and in Header.
SecureBytes serialize_search_index(const SearchIndex& index) {
    const VectorRows& v = index.vectors;
    SecureBytes header;
    // An estimate to save regrowth: 1000 chunks reserve 128256 bytes.
    header.reserve(256 + index.chunks.size() * 128);
    json::Writer<SecureBytes> w(header);
    w.begin_object();
    w.key("version");
    w.u64(1);
    w.key("modelId");
    index.modelId ? w.string(*index.modelId) : w.null();
    w.key("dimensions");
    w.u64(index.dimensions);
    w.key("nextKey");
    w.u64(index.nextKey);
    w.key("sources");
    w.begin_array();
    for (const auto& [id, entry] : index.sources) {
        w.begin_array();
        w.string(id);
        w.write(entry);
        w.end_array();
    }
    w.end_array();
    w.key("chunks");
    w.begin_array();
    for (const auto& [key, chunk] : index.chunks) {
        w.begin_array();
        w.u64(key);
        w.write(chunk);
        w.end_array();
    }
    w.end_array();
    w.key("vectors");
    w.begin_array();
    // Goes by row number, because the codes are copied in that same order below.
    for (std::size_t r = 0; r < v.rows(); ++r) {
        w.begin_array();
        w.u64(v.keys[r]);
        w.f32(v.scales[r]);
        w.end_array();
    }
    w.end_array();
    w.end_object();

    // Uses the dimensions of the rows, while the header carries those of the index. The reader
    // multiplies the header's value, so both must agree, as set_search_index_model ensures.
    const std::size_t codes = v.rows() * v.dims;
    SecureBytes out(kPrefix + header.size() + codes);
    std::memcpy(out.data(), kMagic.data(), 4);
    std::uint64_t length = header.size();
    // Lowest byte first, as read_u64_le expects: 300 is written as 2C 01 and six zeros.
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    std::memcpy(out.data() + kPrefix, header.data(), header.size());
    if (codes > 0) std::memcpy(out.data() + kPrefix + header.size(), v.codes.data(), codes);
    // The header contains the chunk texts in plain form, so it is wiped once copied.
    zeroize_free_bytes(header);
    return out;
}

// Takes the plaintext over and wipes it on return; everything the index needs has been copied by
// then. Any mismatch in the layout gives E_APP_03, and no partly filled index is returned.
Result<SearchIndex> read_search_index_file(SecureBytes plaintext) {
    WipeOnExit wipe{plaintext};
    const std::size_t size = plaintext.size();
    // At least 12 bytes must be there, otherwise reading the length would run past the end and
    // size - kPrefix would wrap.
    if (size <= 11 || std::memcmp(plaintext.data(), kMagic.data(), 4) != 0) return fail(ErrorCode::E_APP_03);
    const std::uint64_t length = read_u64_le(plaintext.data() + 4);
    // Compared with what is left rather than added to the prefix, because a huge length could
    // overflow the sum.
    if (length > size - kPrefix) return fail(ErrorCode::E_APP_03);
    const std::string_view text(reinterpret_cast<const char*>(plaintext.data()) + kPrefix, length);
    auto header = json::from_text<Header>(text);
    if (!header) return fail(ErrorCode::E_APP_03);
    const std::size_t codes_size = size - kPrefix - length;
    std::size_t expected = 0;
    // The codes must fill the rest exactly: 3 vectors of 4 dimensions need 12 bytes. A product
    // that overflows is refused too, so the row offsets used later stay inside the buffer.
    if (__builtin_mul_overflow(header->vectors.size(), header->dimensions, &expected) || expected != codes_size) {
        return fail(ErrorCode::E_APP_03);
    }

    SearchIndex index = make_search_index(header->dimensions);
    index.modelId = std::move(header->modelId);
    index.nextKey = header->nextKey;
    index.sources.reserve(header->sources.size());
    // Sources go in first, since the chunks below look up their language and slot there.
    for (auto& [id, entry] : header->sources) insert_source_entry(index, id, std::move(entry));

    // A later chunk of the same key replaces the earlier one with its document.
    std::unordered_map<std::uint32_t, std::size_t> last;
    last.reserve(header->chunks.size());
    // Remembers the last position of each key. For the keys 7, 8, 7 it holds 2 for key 7, so entry
    // 0 is skipped below.
    for (std::size_t i = 0; i < header->chunks.size(); ++i) last[header->chunks[i].first] = i;
    index.chunks.reserve(last.size());
    std::vector<PendingChunk> pending;
    pending.reserve(last.size());
    for (std::size_t i = 0; i < header->chunks.size(); ++i) {
        auto& [key, chunk] = header->chunks[i];
        if (last[key] != i) continue;
        const auto src = index.sources.find(chunk.source);
        // Worked out before the chunk is moved into the index. A chunk whose source is not listed
        // is treated as German.
        std::string code = lexical_engine_code(src == index.sources.end() ? std::string_view("de")
                                                                           : std::string_view(src->second.meta.language));
        insert_chunk_record(index, key, std::move(chunk));
        pending.push_back({key, nullptr, std::move(code), kNoSourceSlot, {}, nullptr});
    }
    // A second pass, so that pointers to the records are taken only after the last insert.
    for (PendingChunk& p : pending) {
        const ChunkRecord& record = index.chunks.at(p.key);
        p.record = &record;
        const auto slot = index.sourceSlots.of_id.find(record.source);
        p.slot = slot == index.sourceSlots.of_id.end() ? kNoSourceSlot : slot->second;
    }
    // The vector rows need only the chunk records and the slots, not the
    // engines: they are made while the chunks are tokenised.
    const auto* codes = reinterpret_cast<const std::int8_t*>(plaintext.data() + kPrefix + length);
    bool rows_filled = false;
    {
        // Runs alongside build_lexical without a lock: this thread writes only the vector rows,
        // the other only the lexical part, and both merely read chunks and slots. The jthread
        // joins at the closing brace, also on an exception, so rows_filled is settled when it is
        // tested.
        std::jthread rows([&] { rows_filled = fill_vector_rows(index, header->vectors, codes); });
        build_lexical(index, pending);
    }
    if (rows_filled) return index;

    // Reached when a vector key repeats. The rows then go in one by one, and add_search_vector
    // deals with the repeats.
    const std::size_t dims = header->dimensions;
    VectorRows& v = index.vectors;
    v.keys.reserve(header->vectors.size());
    v.scales.reserve(header->vectors.size());
    v.codes.reserve(codes_size);
    v.signs.reserve(header->vectors.size() * sign_byte_count(dims));
    v.sourceSlots.reserve(header->vectors.size());
    v.rowOfKey.reserve(header->vectors.size());
    for (std::size_t i = 0; i < header->vectors.size(); ++i) {
        const auto [key, scale] = header->vectors[i];
        add_search_vector(index, key, std::span(codes + i * dims, dims), scale);
    }
    return index;
}

// Leaves `dirty` as it is, so the caller has to clear it after a success. The plaintext is wiped
// whether or not the write succeeded.
Status write_search_index_file(const SearchIndex& index) {
    const fs::path path = search_index_path();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    SecureBytes plain = serialize_search_index(index);
    Status written = storage::write_sealed_file(path, plain, storage::labels::kSearchIndex);
    zeroize_free_bytes(plain);
    return written;
}

// The shared lock travels in the result, so the index pointer may be used only while that object
// lives. The pointer is null when nothing is loaded.
SearchIndexRead read_search_index() {
    GlobalSlot& g = global_slot();
    SearchIndexRead r{std::shared_lock(g.mutex), nullptr};
    r.index = g.index.get();
    r.generation = g.generation;
    return r;
}

// Each call raises the generation, even if the caller then changes nothing. A thread that still
// holds a result of this function or of read_search_index must not call it: the mutex is not
// recursive.
SearchIndexWrite write_search_index() {
    GlobalSlot& g = global_slot();
    SearchIndexWrite w{std::unique_lock(g.mutex), &g.index};
    w.generation = ++g.generation;
    return w;
}

void set_search_index_emptied_hook(std::function<void()> hook) {
    std::lock_guard lock(g_emptied_mutex);
    g_emptied_hook = std::move(hook);
}

void search_index_emptied() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_emptied_mutex);
        // Copied and called without the mutex, so the hook may itself set a new hook.
        hook = g_emptied_hook;
    }
    if (hook) hook();
}

namespace {

// The load itself; `emptied` is set when an unreadable file gave way to the
// empty index.
bool load_search_index_once(bool& emptied) {
    GlobalSlot& g = global_slot();
    {
        // The quick way out for an index already loaded. It comes before the app lock check, so a
        // loaded index still counts while the app is locked.
        std::shared_lock lock(g.mutex);
        if (g.index) return true;
    }
    if (storage::is_app_locked()) return false;
    std::lock_guard load(g.load_mutex);
    {
        std::shared_lock lock(g.mutex);
        // Checked again, because another thread may have finished loading while this one waited
        // for load_mutex.
        if (g.index) return true;
    }
    // Reads and builds without the slot's mutex, so readers are not held up; they see no index
    // until it is put in place.
    auto fresh = std::make_unique<SearchIndex>(read_index_or_empty(emptied));
    {
        auto w = write_search_index();
        *w.slot = std::move(fresh);
    }
    auto rows = load_recording_index();
    // Without the list of recordings the index is used as read, and the noted removals stay
    // queued.
    if (!rows) return true;

    std::vector<std::string> reindex;
    {
        auto w = write_search_index();
        // The slot was free while the recordings were read, so the index may have been unloaded
        // again.
        if (!*w.slot) return true;
        SearchIndex& index = **w.slot;
        SearchQueue& q = search_queue();
        std::lock_guard queue_lock(q.mutex);
        // Recordings forgotten while no index was loaded; they are still in the file just read and
        // must go now.
        const std::set<std::string, std::less<>> removals = std::move(q.removals);
        q.removals.clear();
        for (const std::string& id : removals) remove_source_from_search_index(index, id);
        std::unordered_set<std::string> current;
        current.reserve(rows->size());
        for (const IndexEntry& row : *rows) current.insert(row.id);
        // Uses the full list of recordings, including those without words, so that only sources
        // whose recording is gone count as stale.
        for (const std::string& id : find_stale_recording_sources(index, current)) {
            remove_source_from_search_index(index, id);
        }
        for (const IndexEntry& row : *rows) {
            if (row.words == 0 || row.status == VorgangStatus::Error) continue;
            const auto it = index.sources.find(row.id);
            // An equal signature means the recording has not changed since it was indexed. A new
            // recording has no source yet and falls through to be queued.
            if (it != index.sources.end() && it->second.meta.signature == recording_signature(row)) continue;
            reindex.push_back(row.id);
        }
    }
    const MonotonicTime now = search_clock().monotonic();
    SearchQueue& q = search_queue();
    std::lock_guard queue_lock(q.mutex);
    for (const std::string& id : reindex) {
        // A recording already waiting keeps its own due time.
        if (!q.due.contains(id)) q.due.emplace(id, now);
    }
    q.highWater = std::max(q.highWater, q.due.size());
    wake_search_worker();
    return true;
}

}  // namespace

bool load_search_index() {
    bool emptied = false;
    const bool loaded = load_search_index_once(emptied);
    // Called after the load has released its locks, so the hook may use the index.
    if (emptied) search_index_emptied();
    return loaded;
}

// Empties the slot under the lock but writes the file after releasing it, so others see no index
// at once and do not wait for the disk. An index without changes is not written.
void unload_search_index() {
    std::unique_ptr<SearchIndex> taken;
    {
        auto w = write_search_index();
        taken = std::move(*w.slot);
    }
    if (taken && taken->dirty) (void)write_search_index_file(*taken);
}

void search_forget_recording(std::string_view id) {
    {
        auto w = write_search_index();
        if (!*w.slot) {
            SearchQueue& q = search_queue();
            std::lock_guard lock(q.mutex);
            // With no index to change, the id is noted; the next load removes it from what the
            // file brings back.
            q.removals.emplace(id);
        } else {
            remove_source_from_search_index(**w.slot, id);
        }
    }
    {
        SearchQueue& q = search_queue();
        std::lock_guard lock(q.mutex);
        // Also takes it off the queue, or the worker would still find the forgotten recording due.
        if (auto it = q.due.find(id); it != q.due.end()) q.due.erase(it);
    }
    wake_search_worker();
}

std::shared_ptr<LibraryFollowUps> with_search_follow_ups(std::shared_ptr<LibraryFollowUps> inner) {
    return std::make_shared<SearchFollowUps>(std::move(inner));
}

namespace testing {

// An empty function brings back load_index.
void set_recording_index_loader(std::function<Result<std::vector<IndexEntry>>()> loader) {
    std::lock_guard lock(g_loader_mutex);
    g_loader = std::move(loader);
}

std::size_t search_index_file_reads() { return g_file_reads.load(); }

// Discards the index without writing it, even when it has changes, unlike unload_search_index.
void reset_search_index_slot() {
    auto w = write_search_index();
    w.slot->reset();
}

}  // namespace testing

}  // namespace dovar::search
