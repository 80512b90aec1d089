/*
 * Keeps the ledger of ingested sources with its job queue, and the duplicate index, in one cache
 * behind one lock. Callers lock, load, change the data in place and release the lock;
 * save_knowledge_ingest then takes it again and writes both files. Queued jobs follow rules that
 * keep repeated requests for a source from piling up, and the worker is woken only after they are
 * saved. Records are looked up, inserted and replaced on a ledger the caller has in hand.
 */
#include "dovar/knowledge/ingest.hpp"

#include <algorithm>
#include <mutex>

#include "dovar/common/blake3.hpp"
#include "dovar/knowledge/signals.hpp"
#include "dovar/storage/settings.hpp"
#include "store/frame.h"
#include "store_labels.h"

namespace dovar::knowledge {
namespace {

// "doppelte.bin" as this process last wrote it.
struct WrittenDuplicates {
    std::string hash;  // of the plaintext
    // Taken after the write, so a later change to the file by anyone shows as a different stamp.
    detail::FileStamp stamp;
};

struct IngestCache {
    std::mutex mutex;
    std::optional<IngestData> data;
    // An unchanged re-index changes the ledger's times only: while the file
    // is still the one written of the same duplicate index, it is not written again.
    std::optional<WrittenDuplicates> duplicates_written;
};

IngestCache& ingest_cache() {
    static IngestCache c;
    return c;
}

}  // namespace

std::filesystem::path ingest_ledger_path() { return knowledge_file_path("eingang.bin"); }
std::filesystem::path duplicate_index_path() { return knowledge_file_path("doppelte.bin"); }

IngestAccess lock_knowledge_ingest() {
    auto& c = ingest_cache();
    return IngestAccess(std::unique_lock(c.mutex), c.data);
}

// Both files must be read before the cache is filled: if the second fails, nothing is kept and the
// next call starts over.
Status load_knowledge_ingest(IngestAccess& access) {
    if (access.loaded()) return {};
    auto ledger = detail::read_store_file<Ledger>(ingest_ledger_path(), storage::labels::kKnowledgeIngest);
    if (!ledger) return std::unexpected(std::move(ledger.error()));
    auto duplicates =
        detail::read_store_file<DuplicateIndex>(duplicate_index_path(), storage::labels::kKnowledgeDuplicates);
    if (!duplicates) return std::unexpected(std::move(duplicates.error()));
    rebuild_duplicate_tables(*duplicates);
    access.slot().emplace(IngestData{std::move(*ledger), std::move(*duplicates)});
    return {};
}

// Takes the ingest lock itself, so it must not be called while an IngestAccess is alive. With
// nothing loaded there is nothing to write, and that counts as success.
Status save_knowledge_ingest() {
    IngestAccess access = lock_knowledge_ingest();
    if (!access.loaded()) return {};
    // A worker cycle that began before its learning was deleted writes nothing.
    if (!knowledge_cycle_current()) return {};
    if (auto s = detail::write_store_file(ingest_ledger_path(), storage::labels::kKnowledgeIngest, access->ledger);
        !s) {
        return s;
    }
    auto text = detail::store_record_text(access->duplicates);
    if (!text) return std::unexpected(std::move(text.error()));
    std::string hash = blake3_hex(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    auto& written = ingest_cache().duplicates_written;  // under the ingest lock
    const auto path = duplicate_index_path();
    // Skipped only if the content and the file on disk both match the last write. A missing file
    // has no stamp, never equals the stored one and is written again.
    if (written && written->hash == hash && detail::file_stamp(path) == written->stamp) return {};
    // Forgotten before the write, so that after a failure the next save cannot skip the file.
    written.reset();
    if (auto made = detail::make_store_folder(path); !made) return made;
    if (auto s = storage::write_sealed_file(path, *text, storage::labels::kKnowledgeDuplicates); !s) return s;
    if (const auto stamp = detail::file_stamp(path)) written = WrittenDuplicates{std::move(hash), *stamp};
    return {};
}

void drop_knowledge_ingest_cache() {
    IngestAccess access = lock_knowledge_ingest();
    access.slot().reset();
    ingest_cache().duplicates_written.reset();
}

bool check_ingest_has_source(const Ledger& ledger, std::string_view id) {
    if (ledger.records.contains(id)) return true;
    return std::any_of(ledger.queue.begin(), ledger.queue.end(), [&](const Job& j) { return j.sourceId == id; });
}

void enqueue_ingest_job(Ledger& ledger, Job job) {
    auto& q = ledger.queue;
    switch (job.action) {
    case JobAction::Index:
        // An index job replaces waiting index and remove jobs of its source but leaves extracts:
        // Extract x, Index x, Index y plus Index x gives Extract x, Index y, Index x.
        std::erase_if(q, [&](const Job& j) { return j.sourceId == job.sourceId && j.action != JobAction::Extract; });
        q.push_back(std::move(job));
        return;
    case JobAction::Remove:
        std::erase_if(q, [&](const Job& j) { return j.sourceId == job.sourceId; });
        // A removal makes all other jobs of the source pointless and goes ahead of the whole
        // queue: the same three jobs plus Remove x give Remove x, Index y.
        q.push_front(std::move(job));
        return;
    case JobAction::Extract:
        // An equal extract that is already waiting keeps its place, and the new one is dropped.
        // The kind counts too, so two kinds of one source can both wait.
        if (std::any_of(q.begin(), q.end(), [&](const Job& j) {
                return j.action == JobAction::Extract && j.sourceId == job.sourceId && j.kind == job.kind;
            })) {
            return;
        }
        q.push_back(std::move(job));
        return;
    }
}

// The inner block ends before the save, which locks the same mutex again.
Status enqueue_knowledge_ingest(std::span<const Job> jobs) {
    if (jobs.empty()) return {};
    {
        IngestAccess access = lock_knowledge_ingest();
        if (auto loaded = load_knowledge_ingest(access); !loaded) return loaded;
        if (!access.loaded()) return fail(ErrorCode::E_APP_01);
        for (const Job& job : jobs) enqueue_ingest_job(access->ledger, job);
    }
    // The jobs stay in the cache when the save fails; the next save writes them.
    if (auto saved = save_knowledge_ingest(); !saved) return saved;
    wake_brain_worker();
    return {};
}

void enqueue_recording_if_brain_enabled(std::string_view id) {
    if (!storage::get_current_settings().brainEnabled) return;
    if (!storage::get_current_settings().brainAutoInclude) return;
    try {
        const Job job{std::string(id), SourceKind::Recording, JobAction::Index};
        (void)enqueue_knowledge_ingest(std::span(&job, 1));
    } catch (...) {
        // Queueing a recording never fails towards the one who saved it.
    }
}

// Returns a copy, which stays valid after the ledger changes or its lock is released.
std::optional<Record> find_ingest_record(const Ledger& ledger, std::string_view id) {
    const auto it = ledger.records.find(id);
    if (it == ledger.records.end()) return std::nullopt;
    return it->second;
}

void insert_ingest_record_entry(Ledger& ledger, std::string_view id, Record record) {
    // A known source keeps its key: a re-index mostly replaces a record.
    if (const auto it = ledger.records.find(id); it != ledger.records.end()) {
        it->second = std::move(record);
        return;
    }
    ledger.records.emplace(std::string(id), std::move(record));
}

}  // namespace dovar::knowledge
