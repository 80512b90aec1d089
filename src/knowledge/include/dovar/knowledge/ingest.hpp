#pragma once
// The ingest ledger "eingang.bin" and the duplicate index "doppelte.bin" in
// one cache under the ingest lock, loaded and saved together.
//
// Take the lock, call load_knowledge_ingest, work on the cache, let go of
// the lock, then call save_knowledge_ingest (which takes the lock itself).

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/knowledge/duplicates.hpp"
#include "dovar/knowledge/store.hpp"

namespace dovar::knowledge {

enum class JobAction : std::uint8_t { Index, Remove, Extract };

constexpr auto json_enum(std::type_identity<JobAction>) {
    return json::enumeration<JobAction>(
        "JobAction", {{"index", JobAction::Index}, {"remove", JobAction::Remove}, {"extract", JobAction::Extract}});
}

struct Job {
    std::string sourceId;
    SourceKind kind = SourceKind::Recording;
    JobAction action = JobAction::Index;

    bool operator==(const Job&) const = default;
};

constexpr auto json_record(std::type_identity<Job>) {
    using namespace json;
    return record("Job", field("sourceId", &Job::sourceId), field("kind", &Job::kind), field("action", &Job::action));
}

// What the worker stored when it admitted a source.
struct Record {
    SourceKind kind = SourceKind::Recording;
    std::string fingerprint;
    std::vector<std::string> sections;
    std::uint64_t indexedMs = 0;
    std::optional<std::string> duplicateOf;

    bool operator==(const Record&) const = default;
};

constexpr auto json_record(std::type_identity<Record>) {
    using namespace json;
    return record("Record", field("kind", &Record::kind), field("fingerprint", &Record::fingerprint),
                  field("sections", &Record::sections, defaulted), field("indexedMs", &Record::indexedMs),
                  field("duplicateOf", &Record::duplicateOf, defaulted));
}

struct Ledger {
    std::deque<Job> queue;  // front first
    IdMap<Record> records;
    std::uint64_t done = 0;
};

constexpr auto json_record(std::type_identity<Ledger>) {
    using namespace json;
    return record("Ledger", field<ListOf<Codec<Job>>>("queue", &Ledger::queue, defaulted),
                  field<LastWins<Codec<Record>>>("records", &Ledger::records, defaulted),
                  field("done", &Ledger::done, defaulted));
}

struct IngestData {
    Ledger ledger;
    DuplicateIndex duplicates;
};

using IngestAccess = StoreAccess<IngestData>;

std::filesystem::path ingest_ledger_path();    // wissen/eingang.bin
std::filesystem::path duplicate_index_path();  // wissen/doppelte.bin

// Takes the ingest lock; the cache may still be not loaded.
IngestAccess lock_knowledge_ingest();

// Loads both files into the cache when it is not loaded: a missing file is
// empty; any error leaves the whole cache not loaded.
Status load_knowledge_ingest(IngestAccess& access);

// Takes the ingest lock itself. Not loaded: success, nothing written.
// Otherwise "eingang.bin", then "doppelte.bin"; when the first fails the
// second is not written.
Status save_knowledge_ingest();

// Drops the cache under the ingest lock; writes nothing.
void drop_knowledge_ingest_cache();

// True when the source has a record or a queued job of any kind and action.
bool check_ingest_has_source(const Ledger& ledger, std::string_view id);

// Adds one job by the queue rules: "index" replaces the source's queued
// "index" and "remove" jobs and goes to the back; "remove" replaces every job
// of the source and goes to the front; "extract" goes to the back unless one
// of the same source and kind is queued. Does not save.
void enqueue_ingest_job(Ledger& ledger, Job job);

// Adds the jobs, saves both files and wakes the worker; an empty list does
// nothing. Call it with no knowledge lock held.
Status enqueue_knowledge_ingest(std::span<const Job> jobs);

// One "index" job for a finished recording when "brainEnabled" and
// "brainAutoInclude" are on; failures are dropped.
void enqueue_recording_if_brain_enabled(std::string_view id);

// A copy of the source's record.
std::optional<Record> find_ingest_record(const Ledger& ledger, std::string_view id);
// Inserts or replaces the source's record.
void insert_ingest_record_entry(Ledger& ledger, std::string_view id, Record record);

}  // namespace dovar::knowledge
