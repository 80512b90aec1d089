/*
 * Runs the background thread that keeps the search index current. Its loop sleeps on the queue,
 * then makes one pass: changed people become due recordings, due recordings are cut into chunks,
 * chunks without vectors are embedded, and a changed index is written to disk. The queue lock and
 * the index lock are taken step by step rather than for a whole pass, so state read under one hold
 * is checked again under the next. Indexing and embedding first wait while dictation or model work
 * is busy. An exit handler asks the thread to park, and a status report is built on demand.
 */
#include "dovar/search/worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "dovar/common/json_writer.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/search/build.hpp"
#include "dovar/search/hybrid.hpp"
#include "dovar/search/queue.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::search {
namespace {

std::mutex g_probes_mutex;
std::shared_ptr<const SearchWorkerProbes> g_probes;

std::mutex g_after_write_mutex;
std::function<void()> g_after_write;

// Reads the same replaceable clock that queue_search_reindex stamps due times with; the two must
// agree for the comparisons here to mean anything.
MonotonicTime now() { return search_clock().monotonic(); }

// At process exit the thread must stop touching statics before they are
// destroyed: an exit handler raises `exiting` and waits a little for the
// thread to park on this block, which is never freed.
struct Parking {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> exiting{false};
    bool parked = false;
};

Parking& parking() {
    static Parking* p = new Parking;
    return *p;
}

bool worker_exiting() { return parking().exiting.load(std::memory_order_acquire); }

// Runs on the worker thread only. Setting parked under the mutex before notifying means the exit
// handler cannot miss it, and the endless loop absorbs spurious wakeups.
[[noreturn]] void park_forever() {
    Parking& p = parking();
    std::unique_lock lock(p.mutex);
    p.parked = true;
    p.cv.notify_all();
    for (;;) p.cv.wait(lock);
}

// The flag goes up before the wakeup so that a woken worker sees it. The wait is capped at two
// seconds because the worker may be deep in a long step, and process exit must not hang on it.
void park_worker_at_exit() {
    Parking& p = parking();
    p.exiting.store(true, std::memory_order_release);
    wake_search_worker();
    std::unique_lock lock(p.mutex);
    p.cv.wait_for(lock, std::chrono::seconds(2), [&] { return p.parked; });
}

void wait_while_busy(const SearchWorkerProbes& probes) {
    while (search_worker_should_wait(probes)) probes.sleep_for(kBusyPoll);
}

bool any_entry_due(MonotonicTime at) {
    SearchQueue& q = search_queue();
    std::lock_guard lock(q.mutex);
    return std::any_of(q.due.begin(), q.due.end(), [&](const auto& e) { return e.second <= at; });
}

// The model lock and the "embed" activity for one batch, given back on every way out.
class EmbedTurn {
public:
    EmbedTurn() {
        llm::take_llm_lock();
        previous_ = llm::exchange_llm_activity("embed");
    }
    ~EmbedTurn() {
        // The old activity is put back while the model lock is still held; after the release
        // another holder could have set its own, which this would overwrite.
        llm::exchange_llm_activity(std::move(previous_));
        llm::release_llm_lock();
    }
    EmbedTurn(const EmbedTurn&) = delete;
    EmbedTurn& operator=(const EmbedTurn&) = delete;

private:
    std::string previous_;
};

// Finds the recordings that mention a changed person and makes them due at once, so run_queue
// picks them up in the same pass. The queue lock is released while the index is searched, so the
// two locks are not nested.
void reindex_changed_people() {
    std::vector<std::string> people;
    SearchQueue& q = search_queue();
    {
        std::lock_guard lock(q.mutex);
        people = std::move(q.changedPeople);
        q.changedPeople.clear();
    }
    if (people.empty()) return;
    const std::unordered_set<std::string> wanted(people.begin(), people.end());
    std::vector<std::string> ids;
    {
        const SearchIndexRead r = read_search_index();
        if (r.index == nullptr) return;
        for (const auto& [id, entry] : r.index->sources) {
            if (std::any_of(entry.meta.people.begin(), entry.meta.people.end(),
                            [&](const std::string& p) { return wanted.contains(p); })) {
                ids.push_back(id);
            }
        }
    }
    const MonotonicTime at = now();
    std::lock_guard lock(q.mutex);
    // insert_or_assign also pulls forward an entry that was still waiting out its delay, and an id
    // already queued is not doubled.
    for (std::string& id : ids) q.due.insert_or_assign(std::move(id), at);
}

void index_recording(const std::string& id) {
    auto vorgang = load_vorgang(id);
    if (!vorgang) {
        // Only this error code removes the recording from the index. Any other load failure leaves
        // the indexed text as it was.
        if (vorgang.error().code == error_code_text(ErrorCode::E_DATA_01)) search_forget_recording(id);
        return;
    }
    const IndexEntry row = index_entry_from_vorgang(*vorgang);
    if (row.words == 0 || row.status == VorgangStatus::Error) {
        search_forget_recording(id);
        return;
    }
    // If the people cannot be loaded, the recording is still indexed, with an empty list.
    auto people = load_people();
    const std::vector<Person> list = people ? std::move(*people) : std::vector<Person>{};
    // Text and metadata are prepared before the index is opened for writing, which keeps the
    // exclusive hold down to the chunking and inserting.
    const SourceText text = recording_source_text(*vorgang, row, list);
    const SourceMeta meta = recording_source_meta(*vorgang, row);
    auto w = write_search_index();
    if (SearchIndex* index = w.index()) {
        build_source_chunks(*index, text, meta);
        insert_source_into_search_index(*index, id);
    }
}

void report_scan_progress() {
    std::size_t n = 0;
    std::size_t total = 0;
    {
        SearchQueue& q = search_queue();
        std::lock_guard lock(q.mutex);
        n = q.due.size();
        if (q.highWater == 0) {
            total = 0;  // no scan runs: saved recordings are indexed without progress
        } else if (n > 0) {
            // Entries still queued count as not done. With a high mark of 5 and 2 entries left,
            // the report is 3 of 5; taking the larger value keeps total - n from wrapping below
            // zero.
            total = std::max(q.highWater, n);
        } else {
            // The last entry reports the full total once and then ends the scan by resetting the
            // mark, so later saves are indexed silently.
            total = q.highWater;
            q.highWater = 0;
        }
    }
    if (total > 1) emit_search_progress(total - n, total, "scan");
}

void run_queue(const SearchWorkerProbes& probes) {
    SearchQueue& q = search_queue();
    for (;;) {
        if (worker_exiting()) return;
        std::string id;
        {
            std::lock_guard lock(q.mutex);
            const MonotonicTime at = now();
            const auto it = std::find_if(q.due.begin(), q.due.end(), [&](const auto& e) { return e.second <= at; });
            if (it == q.due.end()) return;
            // The id is copied because the iterator may be invalid once the lock is released and
            // other threads change the queue.
            id = it->first;
        }
        wait_while_busy(probes);
        if (storage::is_app_locked()) return;
        {
            // The entry is removed only after the waiting and the lock check, so leaving early
            // keeps it queued. It goes before indexing starts, so a save that arrives during
            // indexing queues the recording again instead of being erased with the old entry.
            std::lock_guard lock(q.mutex);
            if (const auto it = q.due.find(id); it != q.due.end()) q.due.erase(it);
        }
        index_recording(id);
        report_scan_progress();
    }
}

SourceChunk chunk_of_record(const ChunkRecord& record) {
    SourceChunk c;
    c.start = record.start;
    c.end = record.end;
    c.text = record.text;
    c.speaker = record.speaker;
    c.heading = record.heading;
    c.role = record.role;
    return c;
}

// Embeds in batches and stores each one as it finishes. Returning early loses at most the current
// batch, because the next pass asks chunks_without_vectors again for what remains.
void run_embedding(TextEmbedder& embedder, const SearchWorkerProbes& probes) {
    const std::string model = embedder.model_id();
    std::vector<std::uint32_t> keys;
    {
        auto w = write_search_index();
        SearchIndex* index = w.index();
        if (index == nullptr) return;
        set_search_index_model(*index, model, embedder.dimension());
        keys = chunks_without_vectors(*index);
    }
    const std::size_t total = keys.size();
    std::size_t done = 0;
    for (std::size_t first = 0; first < keys.size(); first += kEmbedBatch) {
        const std::span<const std::uint32_t> batch =
            std::span(keys).subspan(first, std::min(kEmbedBatch, keys.size() - first));
        // Recordings that fell due go ahead of the remaining embeddings: leaving here lets the
        // next pass run the queue first.
        if (worker_exiting() || any_entry_due(now())) return;
        if (storage::is_app_locked()) return;
        std::vector<std::uint32_t> batch_keys;
        std::vector<std::string> texts;
        {
            const SearchIndexRead r = read_search_index();
            if (r.index == nullptr) return;
            for (const std::uint32_t key : batch) {
                const auto c = r.index->chunks.find(key);
                // The keys were collected under an earlier hold, so a chunk or its source may have
                // been removed since.
                if (c == r.index->chunks.end()) continue;
                const auto s = r.index->sources.find(c->second.source);
                if (s == r.index->sources.end()) continue;
                const SourceMeta& meta = s->second.meta;
                const std::string text = chunk_embedding_text(build_source_header(meta), chunk_of_record(c->second));
                batch_keys.push_back(key);
                texts.push_back(embedder.format_document(meta.title, text));
            }
        }
        if (batch_keys.empty()) continue;
        wait_while_busy(probes);
        // The lambda limits EmbedTurn to the embedding call. The model lock is given back before
        // the index is locked for writing, and also if the embedder throws.
        Result<std::vector<std::vector<float>>> vectors = [&] {
            EmbedTurn turn;
            return embedder.embed_documents(texts);
        }();
        if (!vectors) return;
        {
            auto w = write_search_index();
            SearchIndex* index = w.index();
            // The index was unlocked during embedding and may have been reset or switched to
            // another model; vectors of a different model must not be mixed in.
            if (index != nullptr && index->modelId && *index->modelId == model) {
                const std::size_t n = std::min(batch_keys.size(), vectors->size());
                for (std::size_t i = 0; i < n; ++i) {
                    const std::vector<float>& v = (*vectors)[i];
                    // Skips chunks deleted in the meantime and vectors whose length does not fit
                    // the index.
                    if (!index->chunks.contains(batch_keys[i]) || v.size() != index->dimensions) continue;
                    const ScaledCodes codes = quantize_vector(v);
                    add_search_vector(*index, batch_keys[i], codes.codes, codes.scale);
                }
                index->dirty = true;
            }
        }
        done += batch.size();
        emit_search_progress(done, total, done < total ? "embed" : "idle");
    }
}

// Decides from three separate short holds whether to write: the index must be dirty, and while
// work remains, kWriteSpacing must have passed since the last attempt. Once the queue is empty and
// no vectors are awaited, it writes without regard to the spacing.
void write_index_when_due(MonotonicTime& last_write, bool embedder_available) {
    bool dirty = false;
    bool waiting_vectors = false;
    {
        const SearchIndexRead r = read_search_index();
        if (r.index == nullptr) return;
        dirty = r.index->dirty;
        // Without an embedder missing vectors will not be filled in, so they do not count as work
        // worth waiting for.
        if (dirty && embedder_available) waiting_vectors = !chunks_without_vectors(*r.index).empty();
    }
    if (!dirty) return;
    bool due_empty = false;
    {
        SearchQueue& q = search_queue();
        std::lock_guard lock(q.mutex);
        due_empty = q.due.empty();
    }
    const MonotonicTime at = now();
    if ((!due_empty || waiting_vectors) && at - last_write < kWriteSpacing) return;

    std::uint64_t generation = 0;
    bool written = false;
    {
        const SearchIndexRead r = read_search_index();
        if (r.index == nullptr) return;
        generation = r.generation;
        written = write_search_index_file(*r.index).has_value();
    }
    std::function<void()> after;
    {
        // The hook is copied out and called with no lock held. It runs between the file write and
        // the clearing of dirty, so a change it makes to the index raises the generation and keeps
        // dirty set.
        std::lock_guard lock(g_after_write_mutex);
        after = g_after_write;
    }
    if (after) after();
    if (written) {
        auto w = write_search_index();
        // Only this hold came in between: nothing changed since the file was written.
        if (w.index() != nullptr && w.generation == generation + 1) w.index()->dirty = false;
    }
    // Also moved on after a failed write. The index then stays dirty, and while work remains the
    // next attempt keeps the same spacing.
    last_write = at;
}

}  // namespace

std::size_t SearchWorkerProbes::llm_jobs_running() const { return llm::active_generations(); }
std::string SearchWorkerProbes::current_model_task() const { return llm::llm_activity(); }
bool SearchWorkerProbes::dictation_recording() const { return platform::recording_active.load(); }
std::uint32_t SearchWorkerProbes::pending_finish_jobs() const { return platform::finish_jobs_running.load(); }
void SearchWorkerProbes::sleep_for(std::chrono::milliseconds duration) const { std::this_thread::sleep_for(duration); }

void set_search_worker_probes(std::shared_ptr<const SearchWorkerProbes> probes) {
    std::lock_guard lock(g_probes_mutex);
    g_probes = std::move(probes);
}

// The default probes are made on first use, and again after null was set. Callers hold a shared
// pointer, so replacing the probes does not pull them away from a running pass.
std::shared_ptr<const SearchWorkerProbes> search_worker_probes() {
    std::lock_guard lock(g_probes_mutex);
    if (!g_probes) g_probes = std::make_shared<const SearchWorkerProbes>();
    return g_probes;
}

bool search_worker_should_wait(const SearchWorkerProbes& probes) {
    return probes.llm_jobs_running() > 0 || probes.dictation_recording() || probes.pending_finish_jobs() > 0;
}

void emit_search_progress(std::size_t done, std::size_t total, std::string_view phase) {
    std::string payload;
    json::Writer<std::string> w(payload);
    w.begin_object();
    w.key("done");
    w.u64(done);
    w.key("total");
    w.u64(total);
    w.key("phase");
    w.string(phase);
    w.end_object();
    platform::emit_to_all_webviews("search-progress", payload);
}

// Does nothing while the app is locked or the index cannot be loaded; queued entries stay for a
// later pass. People come first because they add due entries for run_queue, and embedding follows
// the queue because indexing creates the chunks that need vectors.
void run_search_pass(MonotonicTime& last_write) {
    if (storage::is_app_locked()) return;
    if (!load_search_index()) return;
    const std::shared_ptr<const SearchWorkerProbes> probes = search_worker_probes();
    reindex_changed_people();
    run_queue(*probes);
    const std::shared_ptr<TextEmbedder> embedder = get_embedder();
    if (embedder) run_embedding(*embedder, *probes);
    write_index_when_due(last_write, embedder != nullptr);
}

void run_search_worker() {
    MonotonicTime last_write = now();
    SearchQueue& q = search_queue();
    bool handler_registered = false;
    for (;;) {
        if (worker_exiting()) park_forever();
        {
            std::unique_lock lock(q.mutex);
            std::chrono::nanoseconds wait = kLongestWait;
            if (!q.due.empty()) {
                MonotonicTime earliest = q.due.begin()->second;
                for (const auto& [id, at] : q.due) earliest = std::min(earliest, at);
                // An overdue entry would give a negative wait; it becomes zero and is then raised
                // to kShortestWait, so the loop does not spin on entries a pass had to leave
                // behind.
                const auto d = std::max<std::chrono::nanoseconds>(earliest - now(), std::chrono::nanoseconds(0));
                wait = std::clamp<std::chrono::nanoseconds>(d, kShortestWait, kLongestWait);
            }
            // No predicate is needed: a notification, a timeout and a spurious wakeup all lead to
            // a pass, and a pass with nothing to do ends quickly.
            q.wakeup.wait_for(lock, wait);
        }
        if (worker_exiting()) park_forever();
        try {
            run_search_pass(last_write);
        } catch (...) {
            // A fault inside one pass must not end the worker.
            search_worker_probes()->sleep_for(std::chrono::seconds(5));
        }
        // Registered once the statics of a pass exist, so that it runs before they go.
        if (!handler_registered) handler_registered = std::atexit(park_worker_at_exit) == 0;
    }
}

// The exchange lets one caller through and turns repeated calls into no-ops. If the thread cannot
// be created, the flag drops again so that a later call can retry.
void spawn_search_worker_thread() {
    if (worker_started().exchange(true)) return;
    try {
        std::thread thread([] { run_search_worker(); });
        // Named before this returns, so the name is there as soon as the thread is.
        ::pthread_setname_np(thread.native_handle(), "dovar-search");
        thread.detach();
    } catch (...) {
        worker_started().store(false);
    }
}

// Removes the file first, then the index in memory, so that the load that follows cannot bring the
// old contents back from disk. Marking the result dirty makes the worker write a file even if
// nothing gets indexed.
void rebuild_search_index() {
    std::error_code ec;
    std::filesystem::remove(search_index_path(), ec);
    {
        auto w = write_search_index();
        w.slot->reset();
    }
    {
        SearchQueue& q = search_queue();
        std::lock_guard lock(q.mutex);
        q.due.clear();
    }
    if (load_search_index()) {
        auto w = write_search_index();
        if (SearchIndex* index = w.index()) index->dirty = true;
    }
    // The worker flag has to be up before anything is queued again, since queue_search_reindex
    // ignores requests without it.
    spawn_search_worker_thread();
    wake_search_worker();
    search_index_emptied();
}

std::string compute_search_status() {
    const std::shared_ptr<TextEmbedder> embedder = get_embedder();
    const bool rerank_available = get_reranker() != nullptr;
    std::size_t queued = 0;
    {
        SearchQueue& q = search_queue();
        std::lock_guard lock(q.mutex);
        queued = q.due.size();
    }
    bool loaded = false;
    std::size_t chunks = 0;
    std::size_t sources = 0;
    std::size_t waiting = 0;
    std::optional<std::string> model;
    if (embedder) model = embedder->model_id();
    {
        const SearchIndexRead r = read_search_index();
        if (r.index != nullptr) {
            loaded = true;
            chunks = r.index->chunks.size();
            sources = r.index->sources.size();
            if (model) {
                // If the index was built with another model, or with none yet, all its chunks
                // count as waiting.
                waiting = r.index->modelId != model ? chunks : chunks_without_vectors(*r.index).size();
            }
        }
    }
    // Adds queued recordings and waiting chunks as plain counts: 2 recordings and 5 chunks give 7.
    const std::size_t pending = queued + waiting;
    const std::string mode = storage::get_current_settings().searchRerank;
    // "on" and "off" decide outright; any other setting turns reranking on once the index holds
    // kRerankAutoSources sources. Without a reranker it is off in each case.
    const bool rerank_active =
        rerank_available && (mode == "on" || (mode != "off" && sources >= kRerankAutoSources));
    const std::shared_ptr<const SearchWorkerProbes> probes = search_worker_probes();
    // The worker's own "embed" activity does not count as a pause, and with nothing pending paused
    // stays false.
    const bool paused =
        pending > 0 && (search_worker_should_wait(*probes) || probes->current_model_task() == "llm");

    std::string out;
    json::Writer<std::string> w(out);
    w.begin_object();
    w.key("enabled");
    w.boolean(embedder != nullptr);
    w.key("modelId");
    model ? w.string(*model) : w.null();
    w.key("chunks");
    w.u64(chunks);
    w.key("pending");
    w.u64(pending);
    w.key("ready");
    w.boolean(pending == 0 && loaded);
    w.key("sources");
    w.u64(sources);
    w.key("rerankAvailable");
    w.boolean(rerank_available);
    w.key("rerankActive");
    w.boolean(rerank_active);
    w.key("paused");
    w.boolean(paused);
    w.end_object();
    return out;
}

namespace testing {
void set_after_index_write(std::function<void()> hook) {
    std::lock_guard lock(g_after_write_mutex);
    g_after_write = std::move(hook);
}
}  // namespace testing

}  // namespace dovar::search
