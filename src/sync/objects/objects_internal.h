#pragma once
// The knowledge-source object, which spans several knowledge stores, and
// the object values that both the reads and the checked writes build.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/json_record.hpp"
#include "dovar/knowledge/documents.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/labels.hpp"
#include "dovar/llm/templates.hpp"

#include "dovar/common/error.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/sync/objects.hpp"

namespace dovar::sync {

Result<LocalObject> read_knowledge_source_object(std::string_view id);
// Checked against `seen` when there is one: false when the source changed
// since, nothing written.
Result<bool> write_knowledge_source(std::string_view id, std::optional<json::Value> value, const LocalObject* seen);

// A template without its "builtin" mark.
Result<json::Value> template_object(llm::Template t);
// The folder tree with the labels beside it.
Result<json::Value> folders_object(std::span<const StoredFolder> folders, std::span<const Label> labels);
Result<json::Value> knowledge_graph_object(const knowledge::GraphStore& store);

// The linked folders whose files a document's text is read from; none when
// the knowledge state does not load. Takes the state lock.
std::vector<std::string> document_linked_roots();
// The document `id` of the list with its text, as sync reads it; none when
// the list has no such entry. Takes no lock.
std::optional<json::Value> document_object(std::span<const knowledge::DocumentMeta> entries, std::string_view id,
                                           std::span<const std::string> linked_roots);

template <class Map>
std::optional<json::Value> entry_value(const Map& map, std::string_view id) {
    auto it = map.find(std::string(id));
    if (it == map.end()) return std::nullopt;
    return json::to_value(it->second);
}

}  // namespace dovar::sync
