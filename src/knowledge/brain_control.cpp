/*
 * Switches the knowledge worker on and off and reports how far it has got. Starting saves the
 * setting first, then starts the folder watchers and the thread, and finally queues index jobs for
 * recordings and usable documents. Stopping saves the setting, ends the watchers and, on request,
 * erases what was learned. The status is computed afresh on each call from the settings, the
 * ingest ledger, the pending recordings, the graph and the model selection, and a separate writer
 * turns it into JSON.
 */
#include "dovar/knowledge/brain_control.hpp"

#include <filesystem>
#include <set>
#include <span>
#include <system_error>
#include <utility>

#include "dovar/common/json_writer.hpp"
#include "dovar/knowledge/documents.hpp"
#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/graph_browse.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/knowledge/linked_folders.hpp"
#include "dovar/knowledge/signals.hpp"
#include "dovar/knowledge/vectors.hpp"
#include "dovar/knowledge/worker.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/index.hpp"
#include "dovar/llm/embed.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/search/index.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::knowledge {
namespace {

// The error_code overload reports a failure through ec, which is dropped here, so a file that is
// absent or cannot be removed does not stop the deletions after it.
void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// Union of the ids in the ingest ledger and in the graph; the set keeps an id found in both only
// once. A store that fails to load adds nothing instead of ending the collection. Each lock is
// released at the end of its block, so the two are not held together.
std::set<std::string> learned_source_ids() {
    std::set<std::string> ids;
    {
        IngestAccess access = lock_knowledge_ingest();
        if (load_knowledge_ingest(access)) {
            for (const auto& [id, record] : access->ledger.records) ids.insert(id);
        }
    }
    {
        GraphAccess access = lock_knowledge_graph_store();
        if (load_knowledge_graph_store(access)) {
            for (const auto& [id, contribution] : access.store().contributions) ids.insert(id);
        }
    }
    return ids;
}

// Each file goes under its store's lock together with the cache, so no
// writer puts back what was there; a cycle that began earlier skips its
// saves because the generation was raised first.
void delete_learned_files() {
    {
        IngestAccess access = lock_knowledge_ingest();
        access.slot().reset();
        remove_quietly(ingest_ledger_path());
        remove_quietly(duplicate_index_path());
    }
    clear_pending_brain_recordings();
    {
        GraphAccess access = lock_knowledge_graph_store();
        access.clear();
        remove_quietly(knowledge_graph_path());
    }
    {
        VectorAccess access = lock_knowledge_vectors();
        access.slot().reset();
        remove_quietly(knowledge_vectors_path());
    }
    {
        DossierAccess access = lock_knowledge_dossiers();
        access.slot().reset();
        remove_quietly(knowledge_dossiers_path());
    }
}

// The result is empty only for an empty input, so a caller that has checked its model may
// dereference it directly.
std::optional<MissingModel> missing(const std::optional<models::CatalogModel>& model) {
    if (!model) return std::nullopt;
    return MissingModel{model->id, model->name, model->sizeBytes};
}

// One index job per recording of the library.
void add_recording_jobs(std::span<const IndexEntry> index, std::vector<Job>& jobs) {
    for (const IndexEntry& e : index) jobs.push_back(Job{e.id, SourceKind::Recording, JobAction::Index});
}

}  // namespace

Result<BrainStatus> start_brain_worker() {
    // The setting is saved before anything is started: if that fails, neither the watchers nor the
    // thread have been touched.
    auto saved = storage::update_settings([](storage::Settings& s) { s.brainEnabled = true; });
    if (!saved) return std::unexpected(std::move(saved.error()));
    watch_linked_folders();
    ensure_brain_thread();

    auto index = load_index();
    if (!index) return std::unexpected(std::move(index.error()));
    auto documents = load_knowledge_documents();
    if (!documents) return std::unexpected(std::move(documents.error()));
    std::vector<Job> jobs;
    jobs.reserve(index->size() + documents->size());
    add_recording_jobs(*index, jobs);
    for (const DocumentMeta& d : *documents) {
        // Entries marked deleted and entries carrying an error get no index job.
        if (!d.deleted && !d.error) jobs.push_back(Job{d.id, SourceKind::Document, JobAction::Index});
    }
    if (auto queued = enqueue_knowledge_ingest(jobs); !queued) return std::unexpected(std::move(queued.error()));
    emit_knowledge_changed();
    return compute_brain_status();
}

// Queues the same recording jobs as a start, but leaves the setting, the watchers and the thread
// alone and sends no change notice.
Status requeue_library_recordings() {
    auto index = load_index();
    if (!index) return std::unexpected(std::move(index.error()));
    std::vector<Job> jobs;
    jobs.reserve(index->size());
    add_recording_jobs(*index, jobs);
    return enqueue_knowledge_ingest(jobs);
}

Status stop_brain_worker(bool delete_learned) {
    auto saved = storage::update_settings([](storage::Settings& s) { s.brainEnabled = false; });
    if (!saved) return std::unexpected(std::move(saved.error()));
    stop_linked_folder_watchers();
    if (delete_learned) {
        raise_knowledge_generation();
        // The ids have to be collected before the files go, because the ledger and the graph that
        // name them are removed by the next call.
        for (const std::string& id : learned_source_ids()) search::search_forget_recording(id);
        delete_learned_files();
    }
    emit_knowledge_changed();
    return {};
}

Result<BrainStatus> compute_brain_status() {
    const storage::Settings settings = storage::get_current_settings();
    BrainStatus status;
    status.enabled = settings.brainEnabled;
    status.autoInclude = settings.brainAutoInclude;
    {
        IngestAccess access = lock_knowledge_ingest();
        if (auto loaded = load_knowledge_ingest(access); !loaded) return std::unexpected(std::move(loaded.error()));
        // The queue counts only while the worker is enabled, so a disabled one reports nothing
        // pending, while its sources are still counted.
        if (status.enabled) status.pending = access->ledger.queue.size();
        for (const auto& [id, record] : access->ledger.records) {
            // A duplicate is not a source of its own: three records, one of them with duplicateOf
            // set, give two sources.
            if (!record.duplicateOf) ++status.sources;
        }
    }
    if (status.enabled) status.pending += pending_brain_recording_ids().size();

    const LockedFolders locked = locked_folder_ids();
    auto graph = get_knowledge_graph();
    if (!graph) return std::unexpected(std::move(graph.error()));
    // Counts the nodes of the assembled view, with a default filter and the locked folders
    // applied, not those of the raw graph.
    status.nodes = assemble_graph_view(**graph, GraphFilter{}, locked).nodes.size();

    if (!models::llm_available()) {
        // The fast model is asked for only when no quality model could be selected, so at most one
        // language model is listed as missing.
        auto chosen = models::select_model_for_role("llm-quality");
        if (!chosen) chosen = models::select_model_for_role("llm-fast");
        if (auto m = missing(chosen)) status.missingModels.push_back(std::move(*m));
    }
    if (!llm::get_embedder()) {
        const auto embed = models::select_model_for_role("embed");
        // The installed check keeps a model that is present, but has no embedder at the moment,
        // out of the missing list. The dereference holds because embed was just tested.
        if (embed && !models::is_model_installed(embed->id)) status.missingModels.push_back(*missing(embed));
    }
    // With two queued jobs and one pending recording the count is three and ready stays false;
    // missing models do not enter into it.
    status.ready = status.enabled && status.pending == 0;
    return status;
}

std::string write_brain_status_json(const BrainStatus& status) {
    std::string out;
    json::Writer<std::string> w(out);
    w.begin_object();
    w.key("enabled");
    w.boolean(status.enabled);
    w.key("ready");
    w.boolean(status.ready);
    w.key("missingModels");
    w.begin_array();
    for (const MissingModel& m : status.missingModels) {
        w.begin_object();
        w.key("id");
        w.string(m.id);
        w.key("name");
        w.string(m.name);
        w.key("sizeBytes");
        w.u64(m.sizeBytes);
        w.end_object();
    }
    w.end_array();
    w.key("sources");
    w.u64(status.sources);
    w.key("pending");
    w.u64(status.pending);
    w.key("nodes");
    w.u64(status.nodes);
    w.key("autoInclude");
    w.boolean(status.autoInclude);
    w.end_object();
    return out;
}

}  // namespace dovar::knowledge
