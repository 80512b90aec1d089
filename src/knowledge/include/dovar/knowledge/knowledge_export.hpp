#pragma once
// The knowledge base as a folder of Markdown notes with wiki links, written
// incrementally: unchanged notes are not written again, the user's text under
// the notes heading survives, and only notes an earlier export to the same
// folder wrote, still as written, are ever deleted. "wissen/export.bin"
// remembers that export's folder and a hash of every note it wrote.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/knowledge/contribution.hpp"
#include "dovar/knowledge/graph.hpp"
#include "dovar/library/folder_lock.hpp"

namespace dovar::knowledge {

struct ExportSummary {
    std::uint64_t files = 0;
    std::uint64_t written = 0;
    std::uint64_t removed = 0;

    bool operator==(const ExportSummary&) const = default;
};

// One note: "<kind folder>/<file name>.md" below the target.
struct ExportFile {
    std::string path;
    std::string content;
    bool preserve_notes = false;  // person, organization and topic notes
};

// The export record of "wissen/export.bin".
struct ExportManifest {
    std::string target;
    IdMap<std::string> files;  // relative path → lowercase hex BLAKE3 of the note

    bool operator==(const ExportManifest&) const = default;
};

constexpr auto json_record(std::type_identity<ExportManifest>) {
    using namespace json;
    return record("ExportManifest", field("target", &ExportManifest::target, defaulted),
                  field<LastWins<Codec<std::string>>>("files", &ExportManifest::files, defaulted));
}

std::filesystem::path knowledge_export_record_path();  // wissen/export.bin

// The record as stored; the empty record when it is missing, not a regular
// file, or does not open or parse.
ExportManifest read_export_manifest();

// Node id → the user's note text.
using ExportNotes = std::map<std::string, std::string, std::less<>>;

// A copy of the user notes of the knowledge state; empty when it cannot be loaded.
ExportNotes collect_export_notes();

// The notes of every visible recording, document, person, organization and
// topic, in export order. Reads recordings, documents and dossiers: call it
// with the graph-store lock held and no other knowledge lock.
std::vector<ExportFile> build_export_files(const KnowledgeGraph& graph, const ContributionMap& contributions,
                                           const LockedFolders& locked, const ExportNotes& notes);

// The body of a recording or document note; none when the source cannot be read.
std::optional<std::string> source_note_body(std::string_view source_id, bool document);

// The body of the section under `heading` (a whole heading line without its
// line feed) as [begin, end) in `text`: from after the heading's line feed to
// just after the line feed that begins the next "## " heading, or to the end.
std::optional<std::pair<std::size_t, std::size_t>> find_section_body(std::string_view text, std::string_view heading);

// "<folder>/<name>.md" with one slash, no empty, "." or ".." part and no NUL:
// the only keys the export writes, and the only ones it deletes.
bool is_export_note_key(std::string_view key) noexcept;

// One complete export into `target`, a folder that passed check_export_folder.
Result<ExportSummary> run_knowledge_export(const std::filesystem::path& target);

// The worker's export into the stored target while its "sync" is on. Skipped
// silently when the state cannot be loaded, the target does not pass the
// folder check, or this device's own record names another folder: the target
// comes from the synced state, which another device may have written.
Status sync_knowledge_export();

// The command's body: checks the granted folder (E-BRAIN-04), exports into it
// and stores it as the target with `sync`; journals "knowledge-state" and
// logs the "export" event. Sends no "knowledge-changed".
Result<ExportSummary> run_knowledge_export_command(std::string_view path, bool sync,
                                                   const Clock& clock = system_clock());

// {"files":n,"written":n,"removed":n}
std::string write_export_summary_json(const ExportSummary& summary);

// The worker's export step.
void install_knowledge_export_step();

}  // namespace dovar::knowledge
