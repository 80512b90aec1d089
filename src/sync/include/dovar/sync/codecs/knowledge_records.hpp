#pragma once
// The knowledge records as the value trees that sync payloads carry, and
// back: the knowledge state, dossiers, a source's pack of ingest record,
// contribution and vectors, and the documents. As with the library records,
// the stores' own descriptors do the work, so that a synced record reads as
// the store reads it. Readers take the value over; callers report a reading
// error as E-APP-03 without its text.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/knowledge/contribution.hpp"
#include "dovar/knowledge/documents.hpp"
#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/knowledge/vectors.hpp"
#include "dovar/search/index.hpp"
#include "dovar/search/vector.hpp"
#include "dovar/sync/codecs/library_records.hpp"

namespace dovar::sync {

// ---- Knowledge state and dossiers -----------------------------------------------------

ReadResult<knowledge::UserState> read_knowledge_state_value(json::Value value);
ReadResult<knowledge::IdMap<knowledge::Mark>> read_mark_map_value(json::Value value);
ReadResult<knowledge::IdMap<knowledge::DuplicateDecision>> read_duplicate_decision_map_value(json::Value value);
ReadResult<knowledge::DuplicateAction> read_duplicate_action_value(json::Value value);
ReadResult<std::vector<knowledge::LinkedFolder>> read_linked_folder_list_value(json::Value value);
ReadResult<knowledge::IdMap<knowledge::Note>> read_note_map_value(json::Value value);
ReadResult<std::vector<knowledge::ManualOperation>> read_manual_operation_list_value(json::Value value);
ReadResult<knowledge::OperationAction> read_operation_action_value(json::Value value);
// null gives none.
ReadResult<std::optional<knowledge::ExportTarget>> read_export_target_value(json::Value value);
ReadResult<knowledge::DossierStore> read_dossiers_value(json::Value value);
ReadResult<knowledge::DossierMap> read_dossier_map_value(json::Value value);
// An object whose values are all strings (the graph's automatic merges).
ReadResult<knowledge::IdMap<std::string>> read_string_map_value(json::Value value);

// ---- A knowledge source: ingest record, contribution, vectors -----------------------------

// The value of a knowledge-source object. Every member may be absent.
struct SourcePack {
    std::optional<knowledge::SourceKind> sourceKind;
    std::optional<std::string> sourceVersion;
    std::optional<knowledge::Record> record;
    std::optional<knowledge::Contribution> contribution;
    std::optional<std::string> modelId;
    std::optional<std::vector<std::int8_t>> sourceVector;
    knowledge::IdMap<knowledge::LabelVector> labelVectors;
    std::optional<search::VectorPack> searchVectors;

    bool operator==(const SourcePack&) const = default;
};

constexpr auto json_record(std::type_identity<SourcePack>) {
    using namespace json;
    using P = SourcePack;
    return record("SourcePack", field("sourceKind", &P::sourceKind, defaulted),
                  field("sourceVersion", &P::sourceVersion, defaulted), field("record", &P::record, defaulted),
                  field("contribution", &P::contribution, defaulted), field("modelId", &P::modelId, defaulted),
                  field("sourceVector", &P::sourceVector, defaulted),
                  field("labelVectors", &P::labelVectors, defaulted),
                  field("searchVectors", &P::searchVectors, defaulted));
}

ReadResult<SourcePack> read_source_pack_value(json::Value value);
// null gives none.
ReadResult<std::optional<knowledge::Record>> read_ingest_record_value(json::Value value);
ReadResult<knowledge::Contribution> read_contribution_value(json::Value value);
ReadResult<std::vector<knowledge::Mention>> read_mention_list_value(json::Value value);
ReadResult<std::vector<knowledge::RelationRef>> read_relation_list_value(json::Value value);
ReadResult<std::vector<knowledge::Alias>> read_alias_list_value(json::Value value);
ReadResult<std::vector<knowledge::LinkRef>> read_link_list_value(json::Value value);
ReadResult<std::vector<knowledge::SimilarSource>> read_similar_list_value(json::Value value);
ReadResult<knowledge::QuoteMap> read_quote_map_value(json::Value value);
ReadResult<std::vector<std::uint32_t>> read_u32_list_value(json::Value value);
ReadResult<knowledge::NodeKind> read_node_kind_value(json::Value value);
ReadResult<knowledge::SourceKind> read_source_kind_value(json::Value value);

ReadResult<std::vector<std::int8_t>> read_int8_vector_value(json::Value value);
ReadResult<knowledge::IdMap<knowledge::LabelVector>> read_label_vector_map_value(json::Value value);
// null gives none.
ReadResult<std::optional<search::VectorPack>> read_vector_pack_value(json::Value value);
ReadResult<std::vector<search::PackedVector>> read_packed_vector_list_value(json::Value value);

// ---- Writers ------------------------------------------------------------------------------

json::Value write_contribution_value(const knowledge::Contribution& contribution);
// "kind" of a source.
Status write_source_kind_member(json::Object& object, knowledge::SourceKind kind);
// "sourceVector": the array, or null without one.
Status write_source_vector_member(json::Object& object, const std::optional<std::vector<std::int8_t>>& vector);
// "searchVectors": the pack, or null without one.
Status write_search_vectors_member(json::Object& object, const std::optional<search::VectorPack>& pack);
// Label → vector under `key` ("labelVectors" in a source, "labels" in the vector store).
Status write_label_vectors_value(json::Object& object, std::string_view key,
                                 std::span<const std::pair<std::string, knowledge::LabelVector>> vectors);
Status write_label_vectors_value(json::Object& object, std::string_view key,
                                 const knowledge::IdMap<knowledge::LabelVector>& vectors);
Status write_string_map_value(json::Object& object, std::string_view key, const knowledge::IdMap<std::string>& map);
// {"dossiers": …} of the cache; the caller holds the dossier lock on a loaded cache.
json::Value write_dossier_value(const knowledge::DossierAccess& access);
json::Value write_knowledge_state_value(const knowledge::UserState& state);
// The same; E-APP-03 without detail when no tree can be built.
Result<json::Value> write_knowledge_state_value_checked(const knowledge::UserState& state);

// The store's vector of each label, in the order given; labels without one are left out.
std::vector<std::pair<std::string, knowledge::LabelVector>> collect_sync_value_list(
    std::span<const std::string> labels, const knowledge::VectorStore& store);
// The packed vector of each chunk key, in the order given; a key without a
// vector or without a chunk record is left out.
std::vector<search::PackedVector> encode_vector_pack_value(std::span<const std::uint32_t> chunk_keys,
                                                           const search::SearchIndex& index);

// ---- Stores written from sync -------------------------------------------------------------

// Merges a source's vector and label vectors into "vektoren.bin" under the
// vector lock; a store of another model is emptied first. Without a source id
// only the labels are merged. The loader's or saver's error, unchanged.
Status store_source_vectors(std::string_view model_id, std::optional<std::string_view> source_id,
                            std::vector<std::int8_t> source_vector,
                            knowledge::IdMap<knowledge::LabelVector> label_vectors);
// The same into a loaded store whose lock the caller holds.
Status store_source_vectors(knowledge::VectorAccess& access, std::string_view model_id,
                            std::optional<std::string_view> source_id, std::vector<std::int8_t> source_vector,
                            knowledge::IdMap<knowledge::LabelVector> label_vectors);

// Whether the documents, as they stand under the documents-writer lock, are
// still the ones a change was made from. Takes no lock.
using DocumentCheck = std::function<bool(std::span<const knowledge::DocumentMeta> entries)>;

// A remote change of one document: `value` is the row's keys and "text", or
// none when the document was deleted. A document of a linked folder on this
// device is never deleted or overwritten from outside. E-APP-03 for a value
// that does not read; E-DATA-01 for an id that is not a UUID.
Status apply_document_object(std::string_view object_id, std::optional<json::Value> value);
// The same change, made only while `unchanged`, asked first under the lock,
// holds: false when it does not, nothing written.
Result<bool> apply_document_object_if(std::string_view object_id, std::optional<json::Value> value,
                                      const DocumentCheck& unchanged);

// Seals `bytes` as a knowledge document file, making missing folders first.
Status write_knowledge_document_file(const std::filesystem::path& path, std::string_view bytes);
// Removes the file; every failure, a missing file too, is ignored.
void remove_file_quietly(const std::filesystem::path& path);

}  // namespace dovar::sync
