#pragma once
// The documents index "wissen/dokumente/index.bin" with its cache, the sealed
// texts of imported documents "<id>.bin" beside it, and the reading of linked
// Markdown files.
//
// Every read-change-save of the index goes through update_knowledge_documents,
// which holds the one documents-writer lock across it. That lock is taken with
// no other knowledge lock held and takes none inside; the cache lock is short
// and separate, so readers never wait for a save.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/knowledge/store.hpp"

namespace dovar::knowledge {

struct DocumentMeta {
    std::string id;
    std::string title;
    std::optional<std::string> path;
    std::optional<std::string> linkedRoot;  // null: imported, the text is sealed in the data folder
    std::uint64_t sizeBytes = 0;
    std::uint64_t modifiedMs = 0;
    std::uint64_t createdMs = 0;
    std::uint64_t updatedMs = 0;
    std::uint64_t recordedMs = 0;
    std::string contentHash;
    std::optional<std::string> error;
    bool deleted = false;

    bool operator==(const DocumentMeta&) const = default;
};

constexpr auto json_record(std::type_identity<DocumentMeta>) {
    using namespace json;
    return record(
        "DocumentMeta", field("id", &DocumentMeta::id), field("title", &DocumentMeta::title),
        field("path", &DocumentMeta::path, optional_none),
        field("linkedRoot", &DocumentMeta::linkedRoot, optional_none), field("sizeBytes", &DocumentMeta::sizeBytes),
        field("modifiedMs", &DocumentMeta::modifiedMs, defaulted), field("createdMs", &DocumentMeta::createdMs),
        field("updatedMs", &DocumentMeta::updatedMs), field("recordedMs", &DocumentMeta::recordedMs),
        field("contentHash", &DocumentMeta::contentHash), field("error", &DocumentMeta::error, defaulted),
        field("deleted", &DocumentMeta::deleted, defaulted));
}

// Linked Markdown files are read up to this size (5 MiB, inclusive).
inline constexpr std::uint64_t kMaxDocumentBytes = 5'242'880;

std::filesystem::path documents_folder();            // wissen/dokumente
std::filesystem::path build_documents_index_path();  // wissen/dokumente/index.bin
// "<id>.bin" with the id as given; "E-DATA-01" unless it is a UUID in one of
// the standard text forms, which keeps it inside the folder.
Result<std::filesystem::path> build_document_path(std::string_view id);

// Every entry, deleted ones included, in index order; a copy of the cache.
// A missing index is an empty list (and cached); an unreadable one is the
// sealed reader's error or "E-APP-03", and nothing is cached.
Result<std::vector<DocumentMeta>> load_knowledge_documents();

// The cached list itself, read-only and without a copy; loaded like
// load_knowledge_documents when there is none yet.
Result<std::shared_ptr<const std::vector<DocumentMeta>>> share_knowledge_documents();

// Writes the index; leaves the cache alone.
Status save_knowledge_documents(const std::filesystem::path& path, std::span<const DocumentMeta> entries);

// The change gets the freshly loaded list and may do other work inside (an
// import writes its sealed file there); true means the list is to be saved.
using DocumentsChange = std::function<Result<bool>(std::vector<DocumentMeta>& entries)>;

enum class DocumentsJournal : bool { Record, Skip };

// Load, change, save and cache replacement under the documents-writer lock.
// After a save the lock is let go and one "document" change is journaled
// (unless `journal` says Skip, as for changes that came in from sync).
// Result: whether the index was saved.
Result<bool> update_knowledge_documents(const DocumentsChange& change,
                                        DocumentsJournal journal = DocumentsJournal::Record);

// Saves the cached list as it stands, under the same lock and with the same
// journal entry as an update whose change keeps every entry; the text this
// process last saved of that list is written again without serialising it.
Status save_knowledge_documents_unchanged(DocumentsJournal journal = DocumentsJournal::Record);

// The first live entry with exactly this id, or "E-DATA-01".
Result<DocumentMeta> find_knowledge_document(std::string_view id);

inline DocumentMeta clone_document_meta(const DocumentMeta& entry) { return entry; }

// The text of a document. Imported: its sealed file. Linked: the user's file,
// read only when `linkedRoot` is one of `linked_roots`, `path` lies below it
// by whole components and no component below the root is a symbolic link;
// otherwise "E-DATA-01" and the file is not opened.
Result<std::string> read_knowledge_document(const DocumentMeta& entry, std::span<const std::string> linked_roots);
// The same with the linked folders of the current knowledge state (takes the
// state lock briefly: call it outside the documents-writer lock).
Result<std::string> read_knowledge_document(const DocumentMeta& entry);

// Seals an imported document's text as "<id>.bin".
Status write_document_file(std::string_view id, std::string_view text);

// A Markdown file's text: "E-BRAIN-03" by name, "E-APP-02" for I/O,
// "E-BRAIN-01" over 5 MiB (checked before the file is opened and again on
// the open file), "E-BRAIN-02" when not UTF-8.
Result<std::string> load_document_source_text(const std::filesystem::path& path);

// The last component ends in ".md", ".mkd", ".mdown" or ".markdown", any
// ASCII case; a name whose only "." is its first character has no extension.
bool is_markdown_path(const std::filesystem::path& path);
// The same for a bare file name.
bool is_markdown_name(std::string_view name) noexcept;

// Empties the cache under its lock; the next load reads the file.
void drop_knowledge_documents_cache();

namespace testing {
// How often the index file was looked at on disk, and how often a Markdown
// file was opened for reading, since the process started.
std::uint64_t documents_index_disk_reads() noexcept;
std::uint64_t markdown_file_opens() noexcept;
}  // namespace testing

}  // namespace dovar::knowledge
