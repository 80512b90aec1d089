/*
 * Brings Markdown files into the document store and lists what it holds. A batch import expands
 * folders into files, imports them one by one, sorts the outcomes into imported and rejected, and
 * queues index jobs if the worker is enabled. List rows and source states are built against a
 * snapshot of the knowledge scope, and the writers turn the results into JSON.
 */
#include "dovar/knowledge/document_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "dovar/audio/intake.hpp"
#include "dovar/common/blake3.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/knowledge/folder_walk.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/library/library_overview.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::knowledge {
namespace {

using TextWriter = json::Writer<std::string>;

// A path that is not a folder, even one that does not exist, is passed on unchanged, so that its
// import fails and it shows up among the rejected files instead of vanishing.
void expand_path(const std::string& raw, std::vector<std::string>& out) {
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::path(raw), ec)) {
        walk_linked_folder(raw, 0, out);
        return;
    }
    out.push_back(raw);
}

// The failed metadata read gives no reason, so the path is queried again to obtain one. If that
// query now succeeds, a general I/O error takes its place.
AppError metadata_error(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (!ec) ec = std::make_error_code(std::errc::io_error);
    return app_error_from_io(ec);
}

}  // namespace

Result<DocumentMeta> import_knowledge_file(const std::string& raw) {
    const std::filesystem::path path(raw);
    auto text = load_document_source_text(path);
    if (!text) return std::unexpected(std::move(text.error()));
    const auto metadata = read_file_metadata(path);
    if (!metadata) return std::unexpected(metadata_error(path));
    // The hash covers the text alone, so the same content under two file names counts as one
    // document.
    const std::string hash = blake3_hex(*text);

    std::optional<DocumentMeta> result;
    // The duplicate search and the append run inside one index update, so two imports of the same
    // text at once cannot both add an entry. Returning false leaves the index file unwritten.
    auto updated = update_knowledge_documents([&](std::vector<DocumentMeta>& entries) -> Result<bool> {
        for (const DocumentMeta& e : entries) {
            // Deleted entries and entries from linked folders do not count as duplicates; the file
            // then gets an entry of its own.
            if (!e.deleted && !e.linkedRoot && e.contentHash == hash) {
                result = e;
                return false;
            }
        }
        DocumentMeta fresh = collect_folder_document(path, *text, *metadata, std::nullopt);
        auto file = build_document_path(fresh.id);
        if (!file) return std::unexpected(std::move(file.error()));
        // The text is stored before the entry is added, so a failed write leaves no index entry
        // without its document.
        if (auto written = write_document_file(fresh.id, *text); !written) {
            return std::unexpected(std::move(written.error()));
        }
        entries.push_back(fresh);
        result = std::move(fresh);
        return true;
    });
    if (!updated) return std::unexpected(std::move(updated.error()));
    // Both ways through the callback that succeed have set result, so it holds a value here.
    return std::move(*result);
}

Result<ImportResult> import_knowledge_files(std::span<const std::string> paths) {
    std::vector<std::string> files;
    for (const std::string& p : paths) expand_path(p, files);

    // The pointers refer to elements of files, which must not grow or be reordered while outcomes
    // is in use.
    std::vector<std::pair<const std::string*, Result<DocumentMeta>>> outcomes;
    outcomes.reserve(files.size());
    for (const std::string& f : files) outcomes.emplace_back(&f, import_knowledge_file(f));

    const KnowledgeScope scope = knowledge_scope_snapshot();
    ImportResult out;
    std::vector<Job> jobs;
    for (auto& [file, outcome] : outcomes) {
        if (outcome) {
            // A file recognised as a duplicate also arrives here as a success, and its existing
            // document is queued again.
            jobs.push_back(Job{outcome->id, SourceKind::Document, JobAction::Index});
            out.imported.push_back(build_document_list_item(*outcome, scope));
        } else {
            out.rejected.push_back(RejectedFile{intake_display_name(*file), outcome.error().message});
        }
    }
    // With the worker disabled the documents are still imported; start_brain_worker queues them
    // later.
    if (storage::get_current_settings().brainEnabled) {
        if (auto queued = enqueue_knowledge_ingest(jobs); !queued) return std::unexpected(std::move(queued.error()));
    }
    emit_knowledge_changed();
    return out;
}

std::string write_import_result_json(const ImportResult& result) {
    std::string out;
    TextWriter w(out);
    w.begin_object();
    w.key("imported");
    // The list is finished JSON already, so it goes in raw; written as a string it would be quoted
    // and escaped.
    w.raw(write_document_list_json(result.imported));
    w.key("rejected");
    w.begin_array();
    for (const RejectedFile& r : result.rejected) {
        w.begin_object();
        w.key("name");
        w.string(r.name);
        w.key("reason");
        w.string(r.reason);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

Result<std::vector<DocumentListItem>> list_knowledge_documents() {
    const KnowledgeScope scope = knowledge_scope_snapshot();
    auto entries = load_knowledge_documents();
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::vector<DocumentListItem> items;
    for (const DocumentMeta& e : *entries) {
        if (!e.deleted) items.push_back(build_document_list_item(e, scope));
    }
    // Newest first, with equal times kept in index order: times 5, 9, 5 become 9, the first 5, the
    // second 5.
    std::stable_sort(items.begin(), items.end(),
                     [](const DocumentListItem& a, const DocumentListItem& b) { return a.updatedMs > b.updatedMs; });
    return items;
}

Result<SourceState> knowledge_source_state(std::string_view id) {
    auto source = find_knowledge_source(id);
    if (!source) return std::unexpected(std::move(source.error()));
    const KnowledgeScope scope = knowledge_scope_snapshot();
    return knowledge_source_status(id, source->kind == SourceKind::Document, *source, scope);
}

std::string write_knowledge_document_item(const DocumentListItem& item) {
    // The list writer's one row, without the brackets around it.
    const std::string list = write_document_list_json(std::span<const DocumentListItem>(&item, 1));
    // A list text of `[{}]` is four characters long, so two are kept from position one, giving
    // `{}`.
    return list.substr(1, list.size() - 2);
}

}  // namespace dovar::knowledge
