/*
 * Writes the knowledge graph as linked Markdown notes, one per exported node, and keeps the target
 * folder in step on later runs. run_knowledge_export gathers graph, locked folders and notes, has
 * NoteBuilder render everything in memory, then writes what differs and removes notes that are no
 * longer produced. A stored record of paths and content hashes, together with the id line in a
 * note, decides which files on disk belong to the export. Text the user typed under the notes
 * heading is carried over. The command and the sync step both check the folder first and then go
 * through that same function.
 */
#include "dovar/knowledge/knowledge_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>

#include "../store/frame.h"
#include "dovar/common/blake3.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/knowledge/documents.hpp"
#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/export_folder.hpp"
#include "dovar/knowledge/extraction.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/graph_view.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/knowledge/worker.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/durable.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/text/display_name.hpp"
#include "dovar/text/transcript_lines.hpp"
#include "dovar/text/unicode.hpp"
#include "store_labels.h"

namespace dovar::knowledge {
namespace {

namespace fs = std::filesystem;

// The limit holds for one call of links(), so each list in a note has its own 30, not the note as
// a whole.
constexpr std::size_t kMaxLinks = 30;

std::string native(std::string_view key) { return tr(std::string("knowledge.native.") + std::string(key)); }
std::string heading(std::string_view key) { return "## " + native(key); }
// keep_user_notes searches the file on disk for exactly this line, so the text written and the
// text searched for have to come from here.
std::string notes_heading() { return heading("export.notes"); }

std::string trimmed(std::string_view s) { return std::string(text::trim_white_space(s)); }

// Labels come from model output and renames: a line break there would start
// a heading of its own and could move the user's notes section.
std::string one_line(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Each break becomes one space, so "\r\n" turns into two. The branches below do the same
        // for the UTF-8 forms of U+0085, U+2028 and U+2029, and skip their remaining bytes.
        if (c == '\r' || c == '\n') {
            out += ' ';
        } else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\x85') {
            out += ' ';
            ++i;
        } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
            out += ' ';
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Yields a double-quoted YAML string. Without the quotes, a link such as [[Anna]] would be read as
// a list inside a list.
std::string front_matter_text(std::string_view s) {
    std::string out = "\"";
    for (const char c : one_line(s)) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// Puts a break between lines and none after the last, so an empty entry in the middle shows up as
// a blank line.
std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

bool is_source_kind(NodeKind k) { return k == NodeKind::Recording || k == NodeKind::Document; }
// Relies on the declaration order of NodeKind: a kind placed before Topic is exported, one placed
// after it is not.
bool is_exported_kind(NodeKind k) { return k <= NodeKind::Topic; }

std::string transcript_time(double start) {
    SourceSection s;
    s.start = start;
    return format_section_time(s);
}

// What lies at a path, links not followed.
enum class Entry : std::uint8_t { Missing, Regular, Directory, Other, Error };

Entry entry_at(const fs::path& p) {
    struct stat st {};
    // Only ENOENT counts as missing. Other failures, such as a parent that is no folder, must not
    // lead the caller to create something here.
    if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? Entry::Missing : Entry::Error;
    if (S_ISREG(st.st_mode)) return Entry::Regular;
    if (S_ISDIR(st.st_mode)) return Entry::Directory;
    return Entry::Other;  // a symbolic link among them: never written through
}

// What one open of a note found: nothing there, a regular file and its
// bytes (none when it could not be read), or something else (a link, a
// folder), which the export never writes through or deletes.
struct ExistingFile {
    enum Kind : std::uint8_t { Missing, Regular, Other } kind = Missing;
    std::optional<std::string> bytes;
};

ExistingFile open_existing(const fs::path& p) {
    // O_NOFOLLOW makes the open fail on a link in the last path component, and O_NONBLOCK keeps a
    // named pipe from blocking the export. The type is then checked on the descriptor, so the
    // check and the reads concern the same object.
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {errno == ENOENT ? ExistingFile::Missing : ExistingFile::Other, std::nullopt};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {ExistingFile::Other, std::nullopt};
    }
    ExistingFile out{ExistingFile::Regular, std::string()};
    std::string& bytes = *out.bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    for (;;) {
        // The size from fstat is a first guess; end of file decides. For 100 bytes, the first read
        // fills the buffer, it grows to 4196, the next read returns 0, and the final resize brings
        // it back to 100. A file that grows meanwhile is still read to its end.
        if (got == bytes.size()) bytes.resize(bytes.size() + 4096);
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The kind stays Regular while the bytes are gone, so callers can tell an unreadable
            // file from a missing or an empty one.
            out.bytes.reset();
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (out.bytes) out.bytes->resize(got);
    return out;
}

// In a note written here the second line is "dovar-id: " and the node id, which makes it the mark
// by which an exported file is recognised. Text without a line break gives an empty view.
std::string_view second_line(std::string_view text) {
    const std::size_t first = text.find('\n');
    if (first == std::string_view::npos) return {};
    const std::size_t end = text.find('\n', first + 1);
    return text.substr(first + 1, end == std::string_view::npos ? std::string_view::npos : end - first - 1);
}

struct NoteName {
    std::string folder;
    std::string file;
};

struct ExportedNode {
    const GraphNode* node;
    std::string file;
};

// Renders the nodes handed to add() into files. It keeps references and node pointers, not copies,
// so the graph, contributions and notes have to outlive it and stay unchanged until build()
// returns.
class NoteBuilder {
public:
    NoteBuilder(const KnowledgeGraph& graph, const ContributionMap& contributions, const ExportNotes& notes)
        : graph_(graph), contributions_(contributions), notes_(notes) {}

    void add(const GraphNode& node) { order_.push_back(&node); }

    std::vector<ExportFile> build() {
        // Sources come first so that they get first pick of the names: if a document and a topic
        // are both called Budget, the topic becomes "Budget (2)".
        std::stable_partition(order_.begin(), order_.end(), [](const GraphNode* n) { return is_source_kind(n->kind); });
        // Every name has to be settled before the first note is rendered, because a link may point
        // to a node that comes later in the order.
        assign_names();
        std::vector<ExportFile> out;
        out.reserve(order_.size());
        for (const GraphNode* n : order_) {
            ExportFile f;
            f.preserve_notes = !is_source_kind(n->kind);
            std::vector<std::string> lines = f.preserve_notes ? entity_lines(*n) : source_lines(*n);
            std::string content = joined_lines(lines);
            // Whatever blank lines the sections left at the end shrink to a single line break, so
            // the closing bytes do not vary with the section that happens to come last.
            content.resize(text::trim_white_space_end(content).size());
            content += '\n';
            f.content = std::move(content);
            f.path = native(std::string("export.folders.") + std::string(node_kind_name(n->kind))) + "/" +
                     files_.at(n->id) + ".md";
            out.push_back(std::move(f));
        }
        return out;
    }

private:
    const GraphSource* graph_source(const GraphNode& n) const {
        const auto it = graph_.sources.find(n.id);
        return it == graph_.sources.end() ? nullptr : &it->second;
    }

    void assign_names() {
        // One set serves all kind folders, because a link carries the bare file name without its
        // folder and has to be unique across the export.
        absl::flat_hash_set<std::string> used;
        for (const GraphNode* n : order_) {
            std::string title = n->label;
            if (const GraphSource* s = graph_source(*n); s != nullptr && s->kind == SourceKind::Recording) {
                title = format_day_key(s->recordedMs) + " " + n->label;
            }
            for (char& c : title) {
                // These characters have a meaning of their own inside a [[...]] link and would
                // break or redirect it.
                if (c == '[' || c == ']' || c == '^' || c == '|' || c == '#') c = ' ';
            }
            const std::string base = text::sanitize_file_name(title);
            std::string candidate = base;
            // Compared in lower case, so that names differing only in case do not meet on a file
            // system that ignores case: after "Plan", a node called "plan" becomes "plan (2)", and
            // the next one "plan (3)".
            for (std::uint64_t k = 2; used.contains(utf8_lowercase(candidate)); ++k) {
                candidate = base + " (" + std::to_string(k) + ")";
            }
            used.insert(utf8_lowercase(candidate));
            files_.insert_or_assign(n->id, std::move(candidate));
        }
    }

    // Collects links to neighbours of the given kinds, heaviest edge first. A node without edges
    // gives an empty list, and callers then leave out the heading as well.
    std::vector<std::string> links(const GraphNode& node, std::span<const NodeKind> kinds) const {
        const auto adj = graph_.adjacency.find(hash_key(node.id));
        if (adj == graph_.adjacency.end()) return {};
        const bool with_similar = std::find(kinds.begin(), kinds.end(), NodeKind::Recording) != kinds.end();
        std::vector<std::pair<float, std::string>> items;
        for (const std::uint32_t index : adj->second) {
            if (index >= graph_.edges.size()) continue;
            const GraphEdge& e = graph_.edges[index];
            // Similarity edges count only in a list that asks for recordings, so they do not show
            // up among people, topics or organizations.
            if (e.kind == EdgeKind::Similar && !with_similar) continue;
            // Edges are followed from either end, so the neighbour is whichever end is not this
            // node.
            const std::string_view other = e.from == node.id ? e.to : e.from;
            const auto named = files_.find(hash_key(other));
            // A node that was not handed to add() has no file name. Skipping it keeps links to
            // locked or unexported nodes, and with them their titles, out of the notes.
            if (named == files_.end()) continue;
            const auto it = graph_.nodes.find(other);
            if (it == graph_.nodes.end()) continue;
            if (std::find(kinds.begin(), kinds.end(), it->second.kind) == kinds.end()) continue;
            items.emplace_back(e.weight, "[[" + named->second + "]]");
        }
        // Ties in weight are settled by the link text, so the order does not depend on how the
        // adjacency list is laid out and an unchanged graph does not cause rewrites. strong_order
        // ranks all float values, NaN included, which std::sort needs.
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
            const auto order = std::strong_order(a.first, b.first);
            if (order != 0) return order > 0;
            return a.second < b.second;
        });
        std::vector<std::string> out;
        for (std::size_t i = 0; i < items.size() && out.size() < kMaxLinks; ++i) {
            if (i > 0 && items[i].second == items[i - 1].second) continue;
            out.push_back(std::move(items[i].second));
        }
        return out;
    }

    std::vector<std::string> source_lines(const GraphNode& n) const {
        const GraphSource* s = graph_source(n);
        // The id has to stay on the second line: run_knowledge_export compares that line to
        // recognise its own files.
        std::vector<std::string> lines = {"---", "dovar-id: " + n.id,
                                          std::string("type: ") + std::string(node_kind_name(n.kind)),
                                          "date: " + format_day_key(s != nullptr ? s->recordedMs : 0)};
        const std::pair<const char*, NodeKind> lists[] = {
            {"people", NodeKind::Person}, {"topics", NodeKind::Topic}, {"organizations", NodeKind::Organization}};
        for (const auto& [name, kind] : lists) {
            const std::vector<std::string> found = links(n, std::span(&kind, 1));
            if (found.empty()) continue;
            lines.push_back(std::string(name) + ":");
            for (const std::string& link : found) lines.push_back("  - " + front_matter_text(link));
        }
        lines.push_back("---");
        lines.push_back("# " + one_line(n.label));
        lines.emplace_back();
        if (const auto body = source_note_body(n.id, n.kind == NodeKind::Document)) {
            lines.push_back(trimmed(*body));
            lines.emplace_back();
        }
        if (const auto c = contributions_.find(n.id); c != contributions_.end()) {
            const std::pair<NodeKind, const char*> groups[] = {{NodeKind::Decision, "dossier.decisions"},
                                                               {NodeKind::Task, "dossier.tasks"}};
            for (const auto& [kind, key] : groups) {
                bool any = false;
                for (const Mention& m : c->second.mentions) {
                    if (m.kind != kind) continue;
                    // The heading is written with the first matching mention, so a source without
                    // decisions or tasks gets no empty section.
                    if (!any) lines.push_back(heading(key));
                    any = true;
                    lines.push_back("- " + one_line(m.label));
                }
                if (any) lines.emplace_back();
            }
        }
        return lines;
    }

    std::vector<std::string> entity_lines(const GraphNode& n) const {
        std::vector<std::string> lines = {"---", "dovar-id: " + n.id,
                                          std::string("type: ") + std::string(node_kind_name(n.kind)),
                                          "sources: " + std::to_string(n.sourceIds.size()), "---",
                                          "# " + one_line(n.label), ""};
        if (const auto dossier = get_node_dossier_text(n.id)) {
            lines.push_back(trimmed(*dossier));
            lines.emplace_back();
        }
        // Written even when there is no note yet, so the user has a place to type and
        // keep_user_notes finds the section on the next run. The sections after it begin with "##
        // " headings, which end the notes.
        lines.push_back(notes_heading());
        const auto note = notes_.find(n.id);
        lines.push_back(note == notes_.end() ? std::string() : trimmed(note->second));
        lines.emplace_back();
        const std::pair<const char*, std::vector<NodeKind>> groups[] = {
            {"export.sources", {NodeKind::Recording, NodeKind::Document}},
            {"export.related", {NodeKind::Person, NodeKind::Topic, NodeKind::Organization}},
        };
        for (const auto& [key, kinds] : groups) {
            const std::vector<std::string> found = links(n, kinds);
            if (found.empty()) continue;
            lines.push_back(heading(key));
            for (const std::string& link : found) lines.push_back("- " + link);
            lines.emplace_back();
        }
        return lines;
    }

    const KnowledgeGraph& graph_;
    const ContributionMap& contributions_;
    const ExportNotes& notes_;
    std::vector<const GraphNode*> order_;
    absl::flat_hash_map<std::string, std::string> files_;  // node id → file name
};

// The user's text under the notes heading of the note on disk takes the
// place of the app's note, unless it is blank.
std::string keep_user_notes(std::string text, std::string_view existing) {
    const std::string h = notes_heading();
    const auto old_body = find_section_body(existing, h);
    if (!old_body) return text;
    const std::string_view old_text = existing.substr(old_body->first, old_body->second - old_body->first);
    if (text::trim_white_space(old_text).empty()) return text;
    const auto new_body = find_section_body(text, h);
    if (!new_body) return text;
    // Swaps only the section body: everything before and after it comes from the new rendering,
    // while the old bytes go in untrimmed, just as the user left them.
    return text.substr(0, new_body->first) + std::string(old_text) + text.substr(new_body->second);
}

Status make_kind_folder(const fs::path& folder, bool& usable) {
    usable = false;
    switch (entry_at(folder)) {
    case Entry::Directory: usable = true; return {};
    case Entry::Missing: break;
    default: return {};  // a link or a file in its place: its notes are skipped
    }
    // EEXIST is no error, since something may have appeared after the check above. What appeared
    // is looked at again below, because it could be a link or a file.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(app_error_from_errno());
    usable = entry_at(folder) == Entry::Directory;
    return {};
}

bool same_target(const ExportManifest& previous, std::string_view target_text) {
    return previous.target == target_text;
}

}  // namespace

fs::path knowledge_export_record_path() { return knowledge_file_path("export.bin"); }

ExportManifest read_export_manifest() {
    // A missing or unreadable record yields an empty one. Its target then matches no folder, so
    // nothing is removed on its strength.
    auto read = detail::read_store_record<ExportManifest>(knowledge_export_record_path(),
                                                          storage::labels::kKnowledgeExport);
    if (!read) return {};
    return std::move(*read);
}

// Copies the texts out, so the state lock is released on return and not held while notes are
// rendered and written.
ExportNotes collect_export_notes() {
    ExportNotes out;
    auto access = lock_knowledge_state();
    if (!access) return out;
    for (const auto& [id, note] : (**access).notes) out.insert_or_assign(id, note.text);
    return out;
}

// Returns the body as begin and end offsets, the end lying just after the line break before the
// next "## " heading. In "## N\nabc\n## S\n" the heading "## N" gives 5 and 9, which is "abc\n".
// Without a further heading the body runs to the end of the text.
std::optional<std::pair<std::size_t, std::size_t>> find_section_body(std::string_view text, std::string_view heading) {
    const std::string line = std::string(heading) + "\n";
    const std::size_t at = text.find(line);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t begin = at + line.size();
    const std::size_t next = text.find("\n## ", begin);
    return std::pair{begin, next == std::string_view::npos ? text.size() : next + 1};
}

// Accepts exactly one folder and one .md file below it, as in People/Anna.md. Keys are joined to
// the target path for writing and deleting, so a/b/c.md, ../x.md, /x.md and a bare People/.md are
// refused. The test for ".." is broad and also turns down a name like a..b.md.
bool is_export_note_key(std::string_view key) noexcept {
    if (key.find('\0') != std::string_view::npos) return false;
    const std::size_t slash = key.find('/');
    if (slash == std::string_view::npos || key.find('/', slash + 1) != std::string_view::npos) return false;
    const std::string_view folder = key.substr(0, slash);
    const std::string_view file = key.substr(slash + 1);
    if (folder.empty() || folder == "." || folder == "..") return false;
    if (file.size() <= 3 || !file.ends_with(".md")) return false;
    return file.find("..") == std::string_view::npos && folder.find("..") == std::string_view::npos;
}

std::optional<std::string> source_note_body(std::string_view source_id, bool document) {
    if (document) {
        const auto entry = find_knowledge_document(source_id);
        if (!entry) return std::nullopt;
        auto text = read_knowledge_document(*entry);
        if (!text) return std::nullopt;
        if (text->starts_with("---")) {
            // The note gets front matter of its own, so the document's block is cut: in "---\na:
            // 1\n---\nText" the match covers the closing marker with both line breaks, and 5 bytes
            // further on "Text" begins. Without a closing marker the text is kept whole.
            if (const std::size_t end = text->find("\n---\n"); end != std::string::npos) return text->substr(end + 5);
        }
        return std::move(*text);
    }
    const auto v = load_vorgang(source_id);
    if (!v) return std::nullopt;
    auto people = load_people();
    const std::vector<Person> none;
    // The span points into people or none, so both have to live until the transcript lines are
    // built. If the people cannot be loaded, the transcript is still exported, without known
    // persons to name.
    const std::span<const Person> known = people ? std::span<const Person>(*people) : std::span<const Person>(none);
    std::vector<std::string> lines;
    if (v->summary && !text::trim_white_space(v->summary->summary).empty()) {
        lines.push_back(heading("export.summary"));
        lines.push_back(trimmed(v->summary->summary));
        lines.emplace_back();
    }
    lines.push_back(heading("export.transcript"));
    const auto transcript = text::transcript_lines(v->segments, known);
    for (const text::TranscriptLine& line : transcript) {
        std::string speaker = line.label ? " " + *line.label + ":" : std::string();
        lines.push_back("**[" + transcript_time(line.start) + "]" + speaker + "** " + line.text);
        lines.emplace_back();
    }
    // Without transcript lines the record's plain text stands in, so the section is not lost.
    if (transcript.empty()) lines.push_back(v->text);
    return joined_lines(lines);
}

std::vector<ExportFile> build_export_files(const KnowledgeGraph& graph, const ContributionMap& contributions,
                                           const LockedFolders& locked, const ExportNotes& notes) {
    NoteBuilder builder(graph, contributions, notes);
    for (const auto& [id, node] : graph.nodes) {
        if (!is_exported_kind(node.kind)) continue;
        // The lookup takes the locked folders into account. A node it does not return gets no note
        // and, having no file name, no links from other notes either.
        if (!find_graph_node(graph, id, locked)) continue;
        builder.add(node);
    }
    return builder.build();
}

Result<ExportSummary> run_knowledge_export(const fs::path& target) {
    const auto graph = get_knowledge_graph();
    if (!graph) return std::unexpected(std::move(graph.error()));
    const LockedFolders locked = locked_folder_ids();
    // Gathered before the graph store is locked, so the state lock is not taken inside that one.
    const ExportNotes notes = collect_export_notes();

    std::vector<ExportFile> files;
    {
        GraphAccess access = lock_knowledge_graph_store();
        if (!access.loaded()) {
            if (auto loaded = load_knowledge_graph_store(access); !loaded) return std::unexpected(loaded.error());
        }
        static const KnowledgeGraph empty;
        // Rendering happens under the graph store lock because it reads the contributions in
        // place. The files own their text, so the lock is gone before the slower disk work starts.
        files = build_export_files(*graph ? **graph : empty, access.store().contributions, locked, notes);
    }

    // The record says which files are this export's. A damaged one is kept
    // aside before it is written anew; one that cannot be read now refuses
    // the export, which would otherwise take every file for the user's.
    if (auto kept = storage::set_aside_before_write(
            knowledge_export_record_path(), storage::labels::kKnowledgeExport, "knowledge_export",
            [](std::span<const std::uint8_t> plain) {
                return json::from_text<ExportManifest>(as_text(plain)).has_value();
            });
        !kept) {
        return std::unexpected(std::move(kept.error()));
    }
    const ExportManifest previous = read_export_manifest();

    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec || entry_at(target) != Entry::Directory) return fail(ErrorCode::E_EXPORT_01);

    const std::string target_text = utf8_lossy(target.string());
    // Paths in the record are relative, so they say something about this folder only if it was the
    // target last time. Both the ownership test and the removal below depend on this.
    const bool same = same_target(previous, target_text);
    ExportSummary summary;
    // Counts the notes rendered, including those skipped below because something else occupies
    // their place.
    summary.files = files.size();
    ExportManifest next;
    next.target = target_text;
    std::map<std::string, bool> folders;  // kind folder → a real folder to write into

    for (const ExportFile& f : files) {
        if (!is_export_note_key(f.path)) continue;
        const std::size_t slash = f.path.find('/');
        const fs::path folder = target / f.path.substr(0, slash);
        const std::string name = f.path.substr(slash + 1);
        const fs::path full = folder / name;
        auto usable = folders.find(folder.native());
        if (usable == folders.end()) {
            bool ok = false;
            if (auto made = make_kind_folder(folder, ok); !made) return std::unexpected(made.error());
            // The answer is kept per folder, so each kind folder is checked and created once per
            // run.
            usable = folders.emplace(folder.native(), ok).first;
        }
        if (!usable->second) continue;

        std::optional<std::string> existing;
        ExistingFile found = open_existing(full);
        if (found.kind == ExistingFile::Other) continue;
        if (found.kind == ExistingFile::Regular) {
            // A file of the same name that this export did not write is the user's.
            const bool ours = (same && previous.files.contains(f.path)) ||
                              (found.bytes && second_line(*found.bytes) == second_line(f.content));
            // Either the record or a matching id line is enough; the second lets an export
            // recognise its notes after the record was lost. A skipped file does not enter the new
            // record, so later runs do not delete it.
            if (!ours) continue;
            if (found.bytes && utf8_valid(*found.bytes)) existing = std::move(found.bytes);
        }

        std::string text = f.content;
        if (existing && f.preserve_notes) text = keep_user_notes(std::move(text), *existing);
        // Unchanged notes are not rewritten, which keeps their modification time and leaves the
        // written count at 0 for a run without changes.
        if (!existing || *existing != text) {
            const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
            if (auto written = storage::write_file_durably(full, folder / ("." + name + ".tmp"), bytes); !written) {
                return std::unexpected(written.error());
            }
            ++summary.written;
        }
        // The hash covers the final text with the user's notes merged in. Any later edit makes the
        // file differ from it.
        next.files.insert_or_assign(f.path, blake3_hex(text));
    }

    if (same) {
        for (const auto& [key, hash] : previous.files) {
            if (next.files.contains(key) || !is_export_note_key(key)) continue;
            const std::size_t slash = key.find('/');
            const fs::path folder = target / key.substr(0, slash);
            if (entry_at(folder) != Entry::Directory) continue;
            const fs::path full = folder / key.substr(slash + 1);
            const ExistingFile found = open_existing(full);
            // A note that is no longer produced is deleted only if it still has the bytes last
            // written. One edited since then stays on disk, drops out of the record and is left to
            // the user.
            if (found.kind != ExistingFile::Regular || !found.bytes || blake3_hex(*found.bytes) != hash) continue;
            if (::unlink(full.c_str()) == 0) ++summary.removed;
        }
    }

    // An export that changed nothing leaves its record as it was.
    if (next == previous) return summary;
    // Saved after the files. If a write fails earlier, the old record remains, and notes already
    // written are recognised by their id line on the next run.
    if (auto saved = detail::write_store_file(knowledge_export_record_path(), storage::labels::kKnowledgeExport, next);
        !saved) {
        return std::unexpected(saved.error());
    }
    return summary;
}

Status sync_knowledge_export() {
    std::optional<std::string> path;
    {
        auto access = lock_knowledge_state();
        if (!access) return {};
        const auto& target = (**access).exportTarget;
        // The path is copied so that the state lock can be released first; run_knowledge_export
        // takes that lock again to collect the notes.
        if (target && target->sync) path = target->path;
    }
    if (!path) return {};
    // Refusals are errors, so that the worker's diagnostics step tells why
    // the folder stayed as it was.
    const auto checked = check_export_folder(*path, ExportGrant::NotAsked);
    if (!checked) return std::unexpected(app_error_with_detail(ErrorCode::E_BRAIN_04, "export folder refused"));
    // A record of another folder: the stored one is not where this device
    // last exported to, so its files are left alone. A missing or unreadable
    // record is rebuilt by the export.
    const std::string recorded = read_export_manifest().target;
    // An empty target means there was no readable record, and the export goes ahead. A different
    // one stops it before any file is touched.
    if (!recorded.empty() && recorded != utf8_lossy(checked->string())) {
        return std::unexpected(app_error_with_detail(ErrorCode::E_BRAIN_04, "export record names another folder"));
    }
    auto done = run_knowledge_export(*checked);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

Result<ExportSummary> run_knowledge_export_command(std::string_view path, bool sync, const Clock& clock) {
    const auto checked = check_export_folder(path, ExportGrant::Required);
    if (!checked) return std::unexpected(checked.error());
    std::error_code ec;
    // The stored path is the canonical one where it can be resolved. For a folder that does not
    // exist yet, the path is stored as it was received.
    const fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
    const std::string stored = utf8_lossy(ec ? std::string(path) : canonical.string());

    // Runs before the state is locked, because it locks the state itself. The target is stored
    // only after success, so a failed export does not become the folder that sync uses.
    auto summary = run_knowledge_export(*checked);
    if (!summary) return summary;
    {
        auto access = lock_knowledge_state();
        if (!access) return std::unexpected(std::move(access.error()));
        set_export_target(**access, stored, sync, clock.now_ms());
        if (auto saved = save_knowledge_state(knowledge_state_path(), *access); !saved) {
            return std::unexpected(saved.error());
        }
        // Reached only once the state is saved, so no change is announced that is not on disk.
        storage::record_sync_change(storage::ObjectKind::KnowledgeState);
    }
    (void)storage::log_diagnostic_event(storage::ExportEvent{"obsidian"}, clock);
    return summary;
}

std::string write_export_summary_json(const ExportSummary& summary) {
    std::string out;
    json::Writer<std::string> w(out);
    w.begin_object();
    w.key("files");
    w.u64(summary.files);
    w.key("written");
    w.u64(summary.written);
    w.key("removed");
    w.u64(summary.removed);
    w.end_object();
    return out;
}

void install_knowledge_export_step() {
    // Starts from the steps already installed and replaces one, so the others stay in force.
    BrainSteps steps = brain_steps();
    steps.sync_knowledge_export = [] { return sync_knowledge_export(); };
    set_brain_steps(std::move(steps));
}

}  // namespace dovar::knowledge
