#pragma once
// The knowledge worker "dovar-brain": the requests other parts of the program
// leave for it, one cycle of its work, its progress event and its thread.
//
// Each map here has its own short lock that is never held while another lock
// is taken; jobs go to the ingest queue after the map's lock is released.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/knowledge/signals.hpp"

namespace dovar::knowledge {

// ---- Requests -----------------------------------------------------------------------

// A saved recording: recorded with now (replacing an earlier instant) and the
// worker woken, while "brainEnabled" is on; nothing otherwise.
void queue_brain_source(std::string_view id);

// A linked folder changed on disk: recorded with now and the worker woken.
void note_changed_linked_folder(std::string_view root);

// The same, dated 2 s back so that the next cycle refreshes it at once.
void backdate_changed_linked_folder(std::string_view root);

// A job another device holds: kept with now, replacing an earlier one, and
// queued again 30 s later.
void defer_brain_job(Job job);

// Sync delivered the source's knowledge first: its deferred job goes.
void drop_deferred_brain_job(std::string_view id);

// The switch-off command and the watchers' stop empty these.
void clear_pending_brain_recordings();
void clear_changed_linked_folders();

// Copies for status and tests.
std::vector<std::string> pending_brain_recording_ids();
std::vector<std::string> changed_linked_folder_roots();
std::vector<Job> deferred_brain_job_list();

// ---- Steps --------------------------------------------------------------------------

enum class DossierOutcome : std::uint8_t { Failed, Wrote, NothingToDo };

// The ids a folder refresh found: to index, then to remove.
struct FolderRefresh {
    std::vector<std::string> indexed;
    std::vector<std::string> removed;
};

// The steps a cycle calls. An empty member uses its default: the extraction
// job is dropped (as without a model), a folder refresh fails, dossiers,
// cluster names and the export have nothing to do, and batches go to
// update_knowledge_sources.
struct BrainSteps {
    std::function<void(std::span<const Job>)> update_knowledge_sources;
    std::function<void(const Job&)> run_extraction_job;
    std::function<Result<FolderRefresh>(std::string_view root)> refresh_linked_folder_documents;
    std::function<DossierOutcome()> refresh_dossiers;
    std::function<bool()> name_next_cluster;  // true when it stored a name
    std::function<Status()> sync_knowledge_export;
};

// Replaces the whole table; {} restores every default.
void set_brain_steps(BrainSteps steps);
BrainSteps brain_steps();

// What a cycle reads of the world; an empty member uses the real one.
struct BrainEnvironment {
    const Clock* clock = nullptr;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<bool(std::chrono::seconds)> wait;  // wait_for_brain_wake
    std::function<bool()> app_locked;
    // A model in use (waiting users included), a dictation recorded, a
    // processing chain or finish job running.
    std::function<bool()> model_busy;
    std::function<bool()> dictation_busy;
    std::function<bool()> processing_busy;
    std::function<void(std::string_view event, std::string_view payload)> emit;
};

void set_brain_environment(BrainEnvironment environment);

// ---- The cycle ----------------------------------------------------------------------

// Batch limit for a queue of n jobs: n / 8, within 16 and 64.
std::size_t brain_batch_limit(std::size_t queue_length) noexcept;

// One cycle; every failure stays inside it except an exception.
void run_brain_worker();

// "brain-progress" {"done", "total", "phase"} from the ledger; both 0 when
// it cannot be loaded.
void emit_brain_progress(std::string_view phase);

// One turn of the thread body: a cycle, and after one that throws a wait of
// at most 2 s.
void run_brain_cycle_guarded();

// The thread body: cycles forever; a cycle that throws is followed by a wait
// of at most 2 s.
[[noreturn]] void brain_thread_main();

// Starts "dovar-brain" (detached, 2 MiB stack) the first time; later calls
// only wake it. False when the thread could not be started (a later call
// tries again).
bool ensure_brain_thread();

namespace testing {
// Empties the three maps.
void reset_brain_requests();
}  // namespace testing

}  // namespace dovar::knowledge
