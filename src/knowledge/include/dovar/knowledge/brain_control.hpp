#pragma once
// Switching the knowledge worker on and off, and its status.

#include <cstdint>
#include <string>
#include <vector>

#include "dovar/common/error.hpp"

namespace dovar::knowledge {

struct MissingModel {
    std::string id;
    std::string name;
    std::uint64_t sizeBytes = 0;
};

struct BrainStatus {
    bool enabled = false;
    bool ready = false;  // on and nothing pending; missing models do not count
    std::vector<MissingModel> missingModels;
    std::uint64_t sources = 0;  // ingest records that are no duplicates
    std::uint64_t pending = 0;  // queued jobs and waiting recordings; 0 while off
    std::uint64_t nodes = 0;    // nodes of the unfiltered graph view
    bool autoInclude = false;
};

// "brainEnabled" saved on, the linked folders watched, the worker thread
// running, every recording and usable document queued, "knowledge-changed",
// then the status. Stops at the first error (the settings save, reading the
// recording or documents index, queueing).
Result<BrainStatus> start_brain_worker();

// Every recording of the recording index queued once more for indexing, so
// that a change of the excluded folders or labels reaches what it touches;
// the error of reading the index or of queueing.
Status requeue_library_recordings();

// "brainEnabled" saved off, the watchers stopped and, when asked, every
// learned file deleted with its caches (the state, the documents, the
// conversations and the export record stay); then "knowledge-changed".
// Only the settings save can fail. The worker thread keeps running.
Status stop_brain_worker(bool delete_learned);

// The counts of the ingest ledger and the graph; a store that does not load
// answers its error rather than counting as empty.
Result<BrainStatus> compute_brain_status();

std::string write_brain_status_json(const BrainStatus& status);

}  // namespace dovar::knowledge
