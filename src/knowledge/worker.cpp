/*
 * Runs the background thread that brings changed recordings and folders into the knowledge. Other
 * threads only note requests in small locked maps and wake the worker. Each cycle waits until the
 * app is not busy, moves requests that are old enough into the ingest queue, works on one slice of
 * it and takes that slice out afterwards. With no slice to take, the idle chain refreshes
 * dossiers, names clusters and exports. Steps and environment are copied at the start of a cycle,
 * and hooks set there replace the real clock, waits, events and busy checks.
 */
#include "dovar/knowledge/worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "dovar/common/json_writer.hpp"
#include "dovar/knowledge/admission.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::knowledge {
namespace {

constexpr std::chrono::seconds kRequestAge{2};
constexpr std::chrono::seconds kDeferredAge{30};
constexpr std::chrono::seconds kExportAge{10};
constexpr std::chrono::seconds kIdleWait{2};
constexpr std::chrono::seconds kOffWait{10};
constexpr std::chrono::milliseconds kGiveWayStep{250};
constexpr std::size_t kBrainStackBytes = 2 * 1024 * 1024;

// Holds one entry per key, so repeated requests for the same id collapse into one. A new request
// also replaces the stored time and so starts the age again.
template <class V>
struct RequestMap {
    std::mutex mutex;
    std::map<std::string, V, std::less<>> entries;
};

// The detached thread may still run a cycle while the process exits: what it
// touches here is never destroyed.
RequestMap<MonotonicTime>& pending_recordings() {
    static auto* m = new RequestMap<MonotonicTime>;
    return *m;
}

RequestMap<MonotonicTime>& pending_folders() {
    static auto* m = new RequestMap<MonotonicTime>;
    return *m;
}

RequestMap<std::pair<Job, MonotonicTime>>& deferred_jobs() {
    static auto* m = new RequestMap<std::pair<Job, MonotonicTime>>;
    return *m;
}

// Read only by copying under the mutex. Hooks therefore run without this lock and may call the
// setters, and a replacement takes effect from the next copy on.
struct StepTable {
    std::mutex mutex;
    BrainSteps steps;
    BrainEnvironment environment;
};

StepTable& step_table() {
    static auto* t = new StepTable;
    return *t;
}

BrainEnvironment environment() {
    auto& t = step_table();
    std::lock_guard lock(t.mutex);
    return t.environment;
}

const Clock& clock_of(const BrainEnvironment& env) { return env.clock != nullptr ? *env.clock : system_clock(); }

const Clock& worker_clock() { return clock_of(environment()); }

// Whole seconds between the two instants; a later `at` counts as 0.
bool at_least(MonotonicTime now, MonotonicTime at, std::chrono::seconds age) {
    // The cast cuts fractions off: for an age of 2 s, a difference of 1999 ms counts as 1 and is
    // not yet due, while 2000 ms is.
    return now >= at && std::chrono::duration_cast<std::chrono::seconds>(now - at) >= age;
}

// Moves the entries that are old enough out of the map and leaves the younger ones. This happens
// under one lock, so a request noted for the same id afterwards becomes a new entry and is not
// lost. `instant_of` finds the time within the value, which lets plain times and job pairs share
// this code.
template <class V, class Age>
std::vector<std::pair<std::string, V>> take_older(RequestMap<V>& map, MonotonicTime now, std::chrono::seconds age,
                                                  Age instant_of) {
    std::vector<std::pair<std::string, V>> taken;
    std::lock_guard lock(map.mutex);
    for (auto it = map.entries.begin(); it != map.entries.end();) {
        if (at_least(now, instant_of(it->second), age)) {
            taken.emplace_back(it->first, std::move(it->second));
            // erase returns the following element; the iterator of the erased one is no longer
            // valid.
            it = map.entries.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

template <class V>
std::vector<std::string> keys_of(RequestMap<V>& map) {
    std::lock_guard lock(map.mutex);
    std::vector<std::string> out;
    for (const auto& [k, v] : map.entries) out.push_back(k);
    return out;
}

void wait_seconds(const BrainEnvironment& env, std::chrono::seconds s) {
    // The wait from the environment takes the place of the wake flag; with the default,
    // wake_brain_worker ends the wait early.
    if (env.wait) {
        (void)env.wait(s);
    } else {
        (void)wait_for_brain_wake(s);
    }
}

void emit(const BrainEnvironment& env, std::string_view event, std::string_view payload) {
    try {
        if (env.emit) {
            env.emit(event, payload);
        } else {
            platform::emit_to_all_webviews(event, payload);
        }
    } catch (...) {
        // A failed send is ignored.
    }
}

// Marks the knowledge dirty as well as sending the event, so the next idle cycle goes through the
// chain again.
void announce_change(const BrainEnvironment& env) {
    mark_knowledge_changed(clock_of(env));
    if (env.emit) {
        emit(env, "knowledge-changed", "null");
    } else {
        emit_knowledge_changed();
    }
}

// Three sources count as busy: a running generation, an active dictation, and processing or
// finishing jobs. A hook replaces just its own source, and the others still read the real
// counters.
bool busy(const BrainEnvironment& env) {
    const bool model = env.model_busy ? env.model_busy() : llm::active_generations() > 0;
    const bool dictation =
        env.dictation_busy ? env.dictation_busy() : platform::recording_active.load(std::memory_order_acquire);
    const bool processing = env.processing_busy
                                ? env.processing_busy()
                                : platform::processing_chains_running.load(std::memory_order_acquire) > 0 ||
                                      platform::finish_jobs_running.load(std::memory_order_acquire) > 0;
    return model || dictation || processing;
}

void send_progress(const BrainEnvironment& env, std::string_view phase) {
    std::uint64_t done = 0;
    std::uint64_t queued = 0;
    {
        IngestAccess access = lock_knowledge_ingest();
        // When the ledger cannot be loaded, the event still goes out, with both counts at 0.
        if (load_knowledge_ingest(access) && access.loaded()) {
            done = access->ledger.done;
            queued = access->ledger.queue.size();
        }
    }
    std::string payload;
    json::Writer<std::string> w(payload);
    w.begin_object();
    w.key("done");
    w.u64(done);
    w.key("total");
    // The total is built from what is finished and what still waits: 3 done and 5 queued give 3 of
    // 8. It grows when new jobs arrive during a run.
    w.u64(done + queued);
    w.key("phase");
    w.string(phase);
    w.end_object();
    emit(env, "brain-progress", payload);
}

// Step 3: recordings whose last save is at least 2 s old.
void queue_changed_recordings(MonotonicTime now, bool auto_include) {
    // The entries leave the pending map before the choice below, so a recording that is not kept
    // is considered again only after its next save.
    auto taken = take_older(pending_recordings(), now, kRequestAge, [](const MonotonicTime& t) { return t; });
    if (taken.empty()) return;
    std::vector<Job> jobs;
    if (auto_include) {
        for (auto& [id, at] : taken) jobs.push_back(Job{id, SourceKind::Recording, JobAction::Index});
    } else {
        // Without automatic inclusion, a recording is indexed only if the ledger already has it as
        // a source or the user has a live include mark on it. The two locks are taken one after
        // the other and never held together.
        std::vector<bool> keep(taken.size(), false);
        {
            IngestAccess access = lock_knowledge_ingest();
            if (load_knowledge_ingest(access) && access.loaded()) {
                for (std::size_t i = 0; i < taken.size(); ++i)
                    keep[i] = check_ingest_has_source(access->ledger, taken[i].first);
            }
        }
        // If the state cannot be loaded, the answers from the ledger stand alone.
        if (auto state = lock_knowledge_state()) {
            const auto& included = (*state)->included;
            for (std::size_t i = 0; i < taken.size(); ++i) {
                const auto it = included.find(taken[i].first);
                if (it != included.end() && !it->second.deleted) keep[i] = true;
            }
        }
        for (std::size_t i = 0; i < taken.size(); ++i) {
            if (keep[i]) jobs.push_back(Job{taken[i].first, SourceKind::Recording, JobAction::Index});
        }
    }
    (void)enqueue_knowledge_ingest(jobs);
}

// Step 4: each folder whose last change is at least 2 s old, one after another.
void refresh_changed_folders(const BrainSteps& steps, MonotonicTime now) {
    auto taken = take_older(pending_folders(), now, kRequestAge, [](const MonotonicTime& t) { return t; });
    for (auto& [root, at] : taken) {
        if (!steps.refresh_linked_folder_documents) continue;  // no refresh yet: the root is skipped
        // No map lock is held during the refresh, so further folder changes can be noted while it
        // runs.
        auto found = steps.refresh_linked_folder_documents(root);
        if (!found) continue;
        std::vector<Job> jobs;
        for (auto& id : found->indexed) jobs.push_back(Job{std::move(id), SourceKind::Document, JobAction::Index});
        for (auto& id : found->removed) jobs.push_back(Job{std::move(id), SourceKind::Document, JobAction::Remove});
        (void)enqueue_knowledge_ingest(jobs);
    }
}

// Step 5: deferred jobs at least 30 s old, unchanged.
void requeue_deferred(MonotonicTime now) {
    auto taken = take_older(deferred_jobs(), now, kDeferredAge,
                            [](const std::pair<Job, MonotonicTime>& e) { return e.second; });
    std::vector<Job> jobs;
    for (auto& [id, entry] : taken) jobs.push_back(std::move(entry.first));
    (void)enqueue_knowledge_ingest(jobs);
}

// Step 6: a copy of the slice; the cached queue keeps it until step 8, so a
// save by another writer meanwhile still has it in "eingang.bin".
std::vector<Job> take_slice() {
    std::vector<Job> batch;
    IngestAccess access = lock_knowledge_ingest();
    if (!load_knowledge_ingest(access) || !access.loaded()) return batch;
    const auto& queue = access->ledger.queue;
    const std::size_t limit = brain_batch_limit(queue.size());
    for (const Job& j : queue) {
        // Jobs other than Extract go first, in queue order. A queue of Extract a, Index b, Index c
        // gives b and c; a is left for a later cycle.
        if (batch.size() >= limit) break;
        if (j.action != JobAction::Extract) batch.push_back(j);
    }
    // An extraction is taken only when no other kind of job waits, and then just one. It therefore
    // always forms a batch of its own, which run_brain_worker relies on.
    if (batch.empty()) {
        const auto it = std::find_if(queue.begin(), queue.end(),
                                     [](const Job& j) { return j.action == JobAction::Extract; });
        if (it != queue.end()) batch.push_back(*it);
    }
    return batch;
}

// Step 8: the taken jobs leave the cached queue just before the save.
void account_slice(const BrainEnvironment& env, const std::vector<Job>& batch, bool extraction) {
    {
        IngestAccess access = lock_knowledge_ingest();
        if (load_knowledge_ingest(access) && access.loaded()) {
            auto& queue = access->ledger.queue;
            for (const Job& j : batch) {
                // Searches by value, because the queue may have changed since the slice was
                // copied. At most one equal job is erased for each one taken, and a job that has
                // already gone is passed over.
                if (const auto it = std::find(queue.begin(), queue.end(), j); it != queue.end()) queue.erase(it);
            }
            // Counts the whole batch, including jobs that were no longer in the queue.
            access->ledger.done += batch.size();
        }
    }
    (void)save_knowledge_ingest();
    send_progress(env, extraction ? "extract" : "read");
}

// Step 9: the queue is empty.
void idle_chain(const BrainEnvironment& env, const BrainSteps& steps) {
    std::uint64_t done = 0;
    {
        IngestAccess access = lock_knowledge_ingest();
        if (load_knowledge_ingest(access) && access.loaded()) {
            done = access->ledger.done;
            // Starts the count of the next run at 0. Since the block below needs a count other
            // than 0, the idle event is sent once after a run and not in each idle cycle.
            access->ledger.done = 0;
        }
    }
    if (done != 0) {
        (void)save_knowledge_ingest();
        send_progress(env, "idle");
    }

    // Tested and cleared at once: a change during the chain sets it again.
    if (!knowledge_dirty().exchange(false, std::memory_order_acq_rel)) {
        wait_seconds(env, kIdleWait);
        return;
    }

    const DossierOutcome dossiers = steps.refresh_dossiers ? steps.refresh_dossiers() : DossierOutcome::NothingToDo;
    if (dossiers == DossierOutcome::Failed) {
        wait_seconds(env, kIdleWait);
        return;
    }
    if (dossiers == DossierOutcome::Wrote) {
        // The dirty flag was cleared above and is set again here. The next idle cycle can then
        // find the dossiers finished and move on to the clusters.
        announce_change(env);
        return;
    }

    // Needs an available model and an existing graph. One cluster is named per cycle; when the
    // step returns false, the chain goes on to the export.
    if (steps.name_next_cluster && llm_available() && get_knowledge_graph()) {
        if (steps.name_next_cluster()) {
            announce_change(env);
            return;
        }
    }

    const MonotonicTime now = clock_of(env).monotonic();
    bool export_due = false;
    {
        auto& change = last_knowledge_change();
        std::lock_guard lock(change.mutex);
        // The export waits until the last change is 10 s old. With a change at 100, an idle cycle
        // at 104 sets the dirty flag again and waits, and one at 110 exports. A further change at
        // 108 moves the earliest export to 118.
        if (change.at && at_least(now, *change.at, kExportAge)) {
            // Reset before the export starts, so a change during the export stores a new time and
            // leads to another one.
            change.at.reset();
            export_due = true;
        } else if (change.at) {
            // Still young: keep the mark so that a later idle cycle exports.
            knowledge_dirty().store(true, std::memory_order_release);
        }
    }
    if (!export_due) {
        wait_seconds(env, kIdleWait);
        return;
    }
    storage::DiagStepTimer step = storage::start_diag_step("knowledge", "knowledge", "export_sync", clock_of(env));
    step.add_metric("sync", 1);
    // Without an export step, an empty status is logged as success.
    const Status exported = steps.sync_knowledge_export ? steps.sync_knowledge_export() : Status{};
    storage::finish_diag_step(std::move(step), exported);
}

// Needs no return value, because brain_thread_main loops forever.
void* brain_thread_entry(void*) {
    ::pthread_setname_np(::pthread_self(), "dovar-brain");
    brain_thread_main();
}

std::atomic<bool>& brain_thread_started() {
    static std::atomic<bool> started{false};
    return started;
}

}  // namespace

void queue_brain_source(std::string_view id) {
    // While the feature is off, the request is not even noted. Folder changes below are noted
    // regardless and wait in their map.
    if (!storage::get_current_settings().brainEnabled) return;
    const MonotonicTime now = worker_clock().monotonic();
    {
        auto& m = pending_recordings();
        std::lock_guard lock(m.mutex);
        // Another save starts the waiting time again: saves at 0 s and 1 s make the recording due
        // at 3 s.
        m.entries.insert_or_assign(std::string(id), now);
    }
    // Sent after the map lock is released, so the woken worker does not run into it.
    wake_brain_worker();
}

void note_changed_linked_folder(std::string_view root) {
    const MonotonicTime now = worker_clock().monotonic();
    {
        auto& m = pending_folders();
        std::lock_guard lock(m.mutex);
        m.entries.insert_or_assign(std::string(root), now);
    }
    wake_brain_worker();
}

// Notes a folder as if it had changed 2 s ago, so that the next cycle takes it without the usual
// delay.
void backdate_changed_linked_folder(std::string_view root) {
    const MonotonicTime now = worker_clock().monotonic();
    // Has to match kRequestAge; a smaller value would leave the folder waiting for the rest of
    // that age.
    const auto settle = std::chrono::seconds(2);
    // At 50 s this stores 48 s. Less than 2 s after the start of the clock, the subtraction would
    // go below zero, so the present time is stored and the normal delay applies.
    const MonotonicTime at = now.time_since_epoch() >= settle ? now - settle : now;
    {
        auto& m = pending_folders();
        std::lock_guard lock(m.mutex);
        m.entries.insert_or_assign(std::string(root), at);
    }
    wake_brain_worker();
}

// Keeps one deferred job per source; a later one replaces it and starts the 30 s again. The worker
// is not woken, as the job cannot be due yet.
void defer_brain_job(Job job) {
    const MonotonicTime now = worker_clock().monotonic();
    auto& m = deferred_jobs();
    std::lock_guard lock(m.mutex);
    // Copied before the job is moved into the pair, since the key is still needed.
    std::string id = job.sourceId;
    m.entries.insert_or_assign(std::move(id), std::pair{std::move(job), now});
}

void drop_deferred_brain_job(std::string_view id) {
    auto& m = deferred_jobs();
    std::lock_guard lock(m.mutex);
    if (const auto it = m.entries.find(id); it != m.entries.end()) m.entries.erase(it);
}

void clear_pending_brain_recordings() {
    auto& m = pending_recordings();
    std::lock_guard lock(m.mutex);
    m.entries.clear();
}

void clear_changed_linked_folders() {
    auto& m = pending_folders();
    std::lock_guard lock(m.mutex);
    m.entries.clear();
}

std::vector<std::string> pending_brain_recording_ids() { return keys_of(pending_recordings()); }
std::vector<std::string> changed_linked_folder_roots() { return keys_of(pending_folders()); }

std::vector<Job> deferred_brain_job_list() {
    auto& m = deferred_jobs();
    std::lock_guard lock(m.mutex);
    std::vector<Job> out;
    for (const auto& [id, entry] : m.entries) out.push_back(entry.first);
    return out;
}

// A cycle already running keeps its own copy; the new steps count from the next one.
void set_brain_steps(BrainSteps steps) {
    auto& t = step_table();
    std::lock_guard lock(t.mutex);
    t.steps = std::move(steps);
}

BrainSteps brain_steps() {
    auto& t = step_table();
    std::lock_guard lock(t.mutex);
    return t.steps;
}

void set_brain_environment(BrainEnvironment env) {
    auto& t = step_table();
    std::lock_guard lock(t.mutex);
    t.environment = std::move(env);
}

std::size_t brain_batch_limit(std::size_t queue_length) noexcept {
    // Takes an eighth of the queue, within 16 and 64: a length of 40 gives 5 and is raised to 16,
    // 200 gives 25, and 1000 gives 125 and is cut to 64.
    return std::clamp<std::size_t>(queue_length / 8, 16, 64);
}

void emit_brain_progress(std::string_view phase) { send_progress(environment(), phase); }

// Performs a single cycle, with these phases in order: check the settings and the lock, give way,
// collect requests, take a slice, work on it, account for it. An exception may leave it at any
// point; run_brain_cycle_guarded catches it.
void run_brain_worker() {
    // Saves of this cycle are skipped once its learning is deleted.
    const KnowledgeCycleScope cycle;
    const BrainEnvironment env = environment();
    const BrainSteps steps = brain_steps();

    const storage::Settings settings = storage::get_current_settings();
    const bool locked = env.app_locked ? env.app_locked() : storage::is_app_locked();
    // Requests already noted stay in their maps and are handled once the feature is on and the app
    // unlocked.
    if (!settings.brainEnabled || locked) {
        wait_seconds(env, kOffWait);
        return;
    }

    // Checked only before the work starts; a slice in progress is not interrupted. This is a plain
    // sleep and not the wake wait, so a wake sent meanwhile stays set for the next real wait.
    while (busy(env)) {
        if (env.sleep) {
            env.sleep(kGiveWayStep);
        } else {
            std::this_thread::sleep_for(kGiveWayStep);
        }
    }

    // Read after giving way, so the time spent there counts towards the age of the requests.
    const MonotonicTime now = clock_of(env).monotonic();
    queue_changed_recordings(now, settings.brainAutoInclude);
    refresh_changed_folders(steps, now);
    requeue_deferred(now);

    const std::vector<Job> batch = take_slice();
    if (batch.empty()) {
        idle_chain(env, steps);
        return;
    }
    // Looking at the first job is enough, because take_slice never mixes an extraction with other
    // jobs.
    const bool extraction = batch.size() == 1 && batch.front().action == JobAction::Extract;
    if (extraction) {
        // Without the extraction step the job is dropped and counted.
        if (steps.run_extraction_job) steps.run_extraction_job(batch.front());
    } else if (steps.update_knowledge_sources) {
        steps.update_knowledge_sources(batch);
    } else {
        update_knowledge_sources(batch);
    }
    // An exception from a step skips this call. The jobs then stay in the queue, and a later cycle
    // can take them again.
    account_slice(env, batch, extraction);
}

void run_brain_cycle_guarded() {
    try {
        run_brain_worker();
    } catch (...) {
        try {
            // Keeps a cycle that fails each time from spinning. The wait can throw as well, as it
            // may be a hook, hence the inner try; an exception leaving the thread would end the
            // process.
            wait_seconds(environment(), kIdleWait);
        } catch (...) {
            // Nothing more to do: the next cycle follows.
        }
    }
}

void brain_thread_main() {
    for (;;) run_brain_cycle_guarded();
}

// May be called repeatedly: the exchange lets one caller create the thread, and later callers just
// wake it.
bool ensure_brain_thread() {
    auto& started = brain_thread_started();
    if (started.exchange(true, std::memory_order_acq_rel)) {
        wake_brain_worker();
        return true;
    }
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) {
        started.store(false, std::memory_order_release);
        return false;
    }
    // Stops at the first call that fails, so the thread is created only with the chosen stack size
    // and already detached; nobody joins it.
    bool ok = ::pthread_attr_setstacksize(&attr, kBrainStackBytes) == 0 &&
              ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
    pthread_t thread;
    ok = ok && ::pthread_create(&thread, &attr, brain_thread_entry, nullptr) == 0;
    ::pthread_attr_destroy(&attr);
    // Lets a later call try again.
    if (!ok) started.store(false, std::memory_order_release);
    return ok;
}

namespace testing {
// Empties the three request maps; the steps and the environment stay as they are set.
void reset_brain_requests() {
    clear_pending_brain_recordings();
    clear_changed_linked_folders();
    auto& m = deferred_jobs();
    std::lock_guard lock(m.mutex);
    m.entries.clear();
}
}  // namespace testing

}  // namespace dovar::knowledge
