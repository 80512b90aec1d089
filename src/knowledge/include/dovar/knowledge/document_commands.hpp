#pragma once
// The documents view's commands: importing Markdown files, listing the
// documents, and the knowledge state of one source.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/knowledge/documents.hpp"
#include "dovar/knowledge/source_status.hpp"

namespace dovar::knowledge {

// A file the import did not take, with the localised reason.
struct RejectedFile {
    std::string name;  // the last path component, ill-formed UTF-8 as U+FFFD
    std::string reason;
};

struct ImportResult {
    std::vector<DocumentListItem> imported;
    std::vector<RejectedFile> rejected;
};

// The paths expanded (a folder gives its Markdown files in name order), each
// file imported as a sealed document unless an imported document with the
// same content exists, which is then the file's result. Each file's
// duplicate check, sealed write and index save are one documents update.
// Per-file errors become rejections; only queueing for the knowledge worker
// (while it is on) fails the whole import. Emits "knowledge-changed".
Result<ImportResult> import_knowledge_files(std::span<const std::string> paths);

// One file of the import: the document it gave or found, or its error.
Result<DocumentMeta> import_knowledge_file(const std::string& path);

// {"imported": [...], "rejected": [{"name","reason"}]}.
std::string write_import_result_json(const ImportResult& result);

// Live documents, newest update first (ties in index order).
Result<std::vector<DocumentListItem>> list_knowledge_documents();

// The state of one recording or document; E-DATA-01 for an unknown id.
Result<SourceState> knowledge_source_state(std::string_view id);

// One row as a JSON object.
std::string write_knowledge_document_item(const DocumentListItem& item);

}  // namespace dovar::knowledge
