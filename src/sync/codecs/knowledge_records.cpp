/*
 * Converts knowledge records between JSON and their C++ types and applies synced data to the local
 * stores. The readers and writers are thin wrappers that fix a type and, where needed, a codec,
 * over read_as and put. Vectors go out through collect_sync_value_list and
 * encode_vector_pack_value, and come in through store_source_vectors. Documents come in through
 * apply_document_object_if, which keeps a document's row and its file in step within one update of
 * the document list.
 */
#include "dovar/sync/codecs/knowledge_records.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "dovar/common/json_record.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/knowledge/documents.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "store_labels.h"

namespace dovar::sync {
namespace {

namespace kn = knowledge;

// C defaults to the codec registered for T. A reader that names another one must match the writer
// for the same record, or data written on one side fails or changes meaning on the other.
template <class T, class C = json::Codec<T>>
ReadResult<T> read_as(json::Value value) {
    return json::from_value<T, C>(std::move(value));
}

// Replaces a value already stored under key, so calling a writer twice leaves one member holding
// the later value.
template <class T, class C = json::Codec<T>>
void put(json::Object& object, std::string_view key, const T& value) {
    object.insert_or_assign(std::string(key), json::to_value<T, C>(value));
}

using StringMapCodec = json::MapOf<json::Codec<std::string>>;

}  // namespace

// ---- Knowledge state and dossiers -----------------------------------------------------

ReadResult<kn::UserState> read_knowledge_state_value(json::Value value) {
    return read_as<kn::UserState>(std::move(value));
}
ReadResult<kn::IdMap<kn::Mark>> read_mark_map_value(json::Value value) {
    return read_as<kn::IdMap<kn::Mark>>(std::move(value));
}
ReadResult<kn::IdMap<kn::DuplicateDecision>> read_duplicate_decision_map_value(json::Value value) {
    return read_as<kn::IdMap<kn::DuplicateDecision>>(std::move(value));
}
ReadResult<kn::DuplicateAction> read_duplicate_action_value(json::Value value) {
    return read_as<kn::DuplicateAction>(std::move(value));
}
ReadResult<std::vector<kn::LinkedFolder>> read_linked_folder_list_value(json::Value value) {
    return read_as<std::vector<kn::LinkedFolder>>(std::move(value));
}
ReadResult<kn::IdMap<kn::Note>> read_note_map_value(json::Value value) {
    return read_as<kn::IdMap<kn::Note>>(std::move(value));
}
ReadResult<std::vector<kn::ManualOperation>> read_manual_operation_list_value(json::Value value) {
    return read_as<std::vector<kn::ManualOperation>>(std::move(value));
}
// Names its codec explicitly, so the default one for this type is not consulted here.
ReadResult<kn::OperationAction> read_operation_action_value(json::Value value) {
    return read_as<kn::OperationAction, kn::OperationActionCodec>(std::move(value));
}
ReadResult<std::optional<kn::ExportTarget>> read_export_target_value(json::Value value) {
    return read_as<std::optional<kn::ExportTarget>>(std::move(value));
}
ReadResult<kn::DossierStore> read_dossiers_value(json::Value value) {
    return read_as<kn::DossierStore>(std::move(value));
}
ReadResult<kn::DossierMap> read_dossier_map_value(json::Value value) {
    return read_as<kn::DossierMap>(std::move(value));
}
// Uses the same StringMapCodec as write_string_map_value; change the two together.
ReadResult<kn::IdMap<std::string>> read_string_map_value(json::Value value) {
    return read_as<kn::IdMap<std::string>, StringMapCodec>(std::move(value));
}

// ---- A knowledge source ------------------------------------------------------------------

ReadResult<SourcePack> read_source_pack_value(json::Value value) { return read_as<SourcePack>(std::move(value)); }
ReadResult<std::optional<kn::Record>> read_ingest_record_value(json::Value value) {
    return read_as<std::optional<kn::Record>>(std::move(value));
}
ReadResult<kn::Contribution> read_contribution_value(json::Value value) {
    return read_as<kn::Contribution>(std::move(value));
}
ReadResult<std::vector<kn::Mention>> read_mention_list_value(json::Value value) {
    return read_as<std::vector<kn::Mention>>(std::move(value));
}
ReadResult<std::vector<kn::RelationRef>> read_relation_list_value(json::Value value) {
    return read_as<std::vector<kn::RelationRef>>(std::move(value));
}
ReadResult<std::vector<kn::Alias>> read_alias_list_value(json::Value value) {
    return read_as<std::vector<kn::Alias>>(std::move(value));
}
ReadResult<std::vector<kn::LinkRef>> read_link_list_value(json::Value value) {
    return read_as<std::vector<kn::LinkRef>>(std::move(value));
}
// ListOf applies SimilarSourceCodec to each element, whereas the neighbouring lists rely on the
// default codec of their element type.
ReadResult<std::vector<kn::SimilarSource>> read_similar_list_value(json::Value value) {
    return read_as<std::vector<kn::SimilarSource>, json::ListOf<kn::SimilarSourceCodec>>(std::move(value));
}
ReadResult<kn::QuoteMap> read_quote_map_value(json::Value value) {
    return read_as<kn::QuoteMap, kn::QuoteMapCodec>(std::move(value));
}
ReadResult<std::vector<std::uint32_t>> read_u32_list_value(json::Value value) {
    return read_as<std::vector<std::uint32_t>>(std::move(value));
}
ReadResult<kn::NodeKind> read_node_kind_value(json::Value value) { return read_as<kn::NodeKind>(std::move(value)); }
ReadResult<kn::SourceKind> read_source_kind_value(json::Value value) {
    return read_as<kn::SourceKind>(std::move(value));
}

ReadResult<std::vector<std::int8_t>> read_int8_vector_value(json::Value value) {
    return read_as<std::vector<std::int8_t>>(std::move(value));
}
ReadResult<kn::IdMap<kn::LabelVector>> read_label_vector_map_value(json::Value value) {
    return read_as<kn::IdMap<kn::LabelVector>>(std::move(value));
}
ReadResult<std::optional<search::VectorPack>> read_vector_pack_value(json::Value value) {
    return read_as<std::optional<search::VectorPack>>(std::move(value));
}
ReadResult<std::vector<search::PackedVector>> read_packed_vector_list_value(json::Value value) {
    return read_as<std::vector<search::PackedVector>>(std::move(value));
}

// ---- Writers ------------------------------------------------------------------------------

json::Value write_contribution_value(const kn::Contribution& contribution) { return json::to_value(contribution); }

Status write_source_kind_member(json::Object& object, kn::SourceKind kind) {
    put(object, "kind", kind);
    return {};
}
// The member is inserted even when the optional is empty, so the key is present after the call
// either way. The same holds for searchVectors below.
Status write_source_vector_member(json::Object& object, const std::optional<std::vector<std::int8_t>>& vector) {
    put(object, "sourceVector", vector);
    return {};
}
Status write_search_vectors_member(json::Object& object, const std::optional<search::VectorPack>& pack) {
    put(object, "searchVectors", pack);
    return {};
}
// Takes the pair list that collect_sync_value_list returns. Should a label occur twice, the later
// vector wins; an empty span still writes an empty object under key.
Status write_label_vectors_value(json::Object& object, std::string_view key,
                                 std::span<const std::pair<std::string, kn::LabelVector>> vectors) {
    json::Object members;
    for (const auto& [label, vector] : vectors) members.insert_or_assign(label, json::to_value(vector));
    object.insert_or_assign(std::string(key), json::Value(std::move(members)));
    return {};
}
Status write_label_vectors_value(json::Object& object, std::string_view key, const kn::IdMap<kn::LabelVector>& vectors) {
    put(object, key, vectors);
    return {};
}
Status write_string_map_value(json::Object& object, std::string_view key, const kn::IdMap<std::string>& map) {
    put<kn::IdMap<std::string>, StringMapCodec>(object, key, map);
    return {};
}

// A store that is not loaded is written as an empty map, so the output looks the same as that of a
// loaded store without dossiers. A caller that needs the difference has to ask loaded() first.
json::Value write_dossier_value(const kn::DossierAccess& access) {
    json::Object object;
    put(object, "dossiers", access.loaded() ? *access : kn::DossierMap{});
    return json::Value(std::move(object));
}

json::Value write_knowledge_state_value(const kn::UserState& state) { return json::to_value(state); }

// Turns any exception from the conversion, running out of memory included, into E_APP_03, for
// callers that work with Result and do not catch.
Result<json::Value> write_knowledge_state_value_checked(const kn::UserState& state) {
    try {
        return write_knowledge_state_value(state);
    } catch (...) {
        return fail(ErrorCode::E_APP_03);
    }
}

// Follows the order of labels and leaves out those the store lacks: asking for a, b, c with only a
// and c stored gives two pairs. The vectors are copies, so the list stays valid after the store
// changes.
std::vector<std::pair<std::string, kn::LabelVector>> collect_sync_value_list(std::span<const std::string> labels,
                                                                             const kn::VectorStore& store) {
    std::vector<std::pair<std::string, kn::LabelVector>> out;
    for (const std::string& label : labels) {
        const auto it = store.labels.find(label);
        if (it != store.labels.end()) out.emplace_back(label, it->second);
    }
    return out;
}

// The result can be shorter than chunk_keys, so positions do not match the input. Each entry
// carries its chunk's hash, and that is what identifies it.
std::vector<search::PackedVector> encode_vector_pack_value(std::span<const std::uint32_t> chunk_keys,
                                                           const search::SearchIndex& index) {
    std::vector<search::PackedVector> out;
    for (const std::uint32_t key : chunk_keys) {
        auto vector = search::search_vector_of_key(index, key);
        const auto chunk = index.chunks.find(key);
        // Both the vector and the chunk are needed, since the hash comes from one and the scale
        // and codes from the other; a key with just one of them is skipped.
        if (!vector || chunk == index.chunks.end()) continue;
        out.push_back({chunk->second.hash, vector->scale, std::move(vector->codes)});
    }
    return out;
}

// ---- Stores written from sync -------------------------------------------------------------

Status store_source_vectors(std::string_view model_id, std::optional<std::string_view> source_id,
                            std::vector<std::int8_t> source_vector, kn::IdMap<kn::LabelVector> label_vectors) {
    auto access = kn::lock_knowledge_vectors();
    if (auto loaded = kn::load_knowledge_vectors(access); !loaded) return loaded;
    return store_source_vectors(access, model_id, source_id, std::move(source_vector), std::move(label_vectors));
}

// Expects an access the caller has already locked and loaded, since it does neither itself.
Status store_source_vectors(kn::VectorAccess& access, std::string_view model_id, std::optional<std::string_view> source_id,
                            std::vector<std::int8_t> source_vector, kn::IdMap<kn::LabelVector> label_vectors) {
    kn::VectorStore& store = *access;
    // The reset for model_id has to come before the inserts, so that it cannot affect the entries
    // added below.
    kn::reset_vectors_for_model(store, model_id);
    // Without a source id the source vector is dropped, and only the label vectors are stored.
    if (source_id) kn::insert_source_vector_entry(store, *source_id, std::move(source_vector));
    for (auto& [label, vector] : label_vectors) kn::insert_label_vector_entry(store, label, std::move(vector));
    return kn::save_knowledge_vectors(kn::knowledge_vectors_path(), access);
}

Status write_knowledge_document_file(const std::filesystem::path& path, std::string_view bytes) {
    // A bare file name has no parent, so there is no directory to create. Directories that already
    // exist are not an error for create_directories.
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(app_error_from_io(ec));
    }
    return storage::write_sealed_file(path, as_bytes(bytes), storage::labels::kKnowledgeDocumentFile);
}

// The error_code overload keeps file system errors from being thrown. A missing file is no error
// at all, and other failures are dropped, so the callers go on to update the row in either case.
void remove_file_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// Passes an empty check, so the bool of the result is always true on success and can be dropped.
Status apply_document_object(std::string_view object_id, std::optional<json::Value> value) {
    auto applied = apply_document_object_if(object_id, std::move(value), {});
    if (!applied) return std::unexpected(std::move(applied.error()));
    return {};
}

// An absent value means deletion. The result is false only when the check refused the current
// entries; true also covers cases with nothing to do, such as deleting an unknown id.
Result<bool> apply_document_object_if(std::string_view object_id, std::optional<json::Value> value,
                                      const DocumentCheck& unchanged) {
    // The id names a file: anything but a UUID is refused before a row or a file is touched.
    auto text_path = kn::build_document_path(object_id);
    if (!text_path) return std::unexpected(std::move(text_path.error()));

    std::optional<std::string> text;
    std::optional<kn::DocumentMeta> incoming;
    if (value) {
        if (auto* object = value->as_object()) {
            // Takes the text out of the object before the rest is converted to a row, because the
            // text belongs in the file. A text that is not a string is ignored, and the file then
            // keeps its content.
            if (auto node = object->extract("text")) {
                if (auto* s = node.mapped().as_string()) text = std::move(*s);
            }
        }
        auto row = json::from_value<kn::DocumentMeta>(std::move(*value));
        if (!row) return fail(ErrorCode::E_APP_03);
        incoming = std::move(*row);
        // The id of the object wins over one inside the record. The file path and the search for
        // the old row both use object_id, so a differing id would leave the row out of step with
        // them.
        incoming->id = std::string(object_id);
    }

    bool changed = false;
    auto saved = kn::update_knowledge_documents(
        [&](std::vector<kn::DocumentMeta>& entries) -> Result<bool> {
            // The check runs on the entries this update works on and before any file is touched,
            // so a refusal leaves both rows and files as they were. The flag carries that outcome
            // out, since a plain false also means nothing to do.
            if (unchanged && !unchanged(entries)) {
                changed = true;
                return false;
            }
            const auto same_id = [&](const kn::DocumentMeta& e) { return e.id == object_id; };
            // This iterator is valid only until entries is modified, so the local fields must be
            // read before the erase_if calls below.
            const auto local = std::ranges::find_if(entries, same_id);
            const bool linked = local != entries.end() && local->linkedRoot.has_value();
            if (!incoming) {
                // A document of a linked folder is the user's file: never deleted from outside.
                if (local == entries.end() || linked) return false;
                remove_file_quietly(*text_path);
                std::erase_if(entries, same_id);
                return true;
            }
            // Empties incoming, so the callback can do its work only once per call.
            kn::DocumentMeta row = std::move(*incoming);
            if (!linked) {
                // A remote device cannot make a local document look linked.
                row.linkedRoot.reset();
                // A row marked deleted loses its file but stays in the list with its mark, unlike
                // an absent value, which erases the row too.
                if (row.deleted) {
                    remove_file_quietly(*text_path);
                } else if (text) {
                    // The file is written before the list changes, so a failed write returns with
                    // the old row still in place.
                    if (auto written = write_knowledge_document_file(*text_path, *text); !written) {
                        return std::unexpected(std::move(written.error()));
                    }
                }
            } else {
                // For a linked document the location and modification time stay local and the
                // incoming text is not written; the other fields come from the incoming row.
                row.path = local->path;
                row.linkedRoot = local->linkedRoot;
                row.modifiedMs = local->modifiedMs;
            }
            // Erasing before appending leaves one row per id, even if there were several. The row
            // moves to the end: A, B, C with a new B becomes A, C, B.
            std::erase_if(entries, same_id);
            entries.push_back(std::move(row));
            return true;
        },
        kn::DocumentsJournal::Record);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return !changed;
}

}  // namespace dovar::sync
