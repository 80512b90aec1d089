/*
 * Reads one local object of a given sync kind as JSON and says whether it is present, absent or
 * not ready. One switch leads to a reader for the kind, which loads from the store that holds it.
 * The builders outside the unnamed namespace also serve the checked writes, which compare a fresh
 * value with the one read earlier; a change to their output must therefore reach both sides alike.
 * Failed loads are mostly passed on as errors, because absent would be taken for a deletion.
 */
#include <algorithm>
#include <set>
#include <utility>

#include "dovar/audio/recording_audio.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/knowledge/documents.hpp"
#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/labels.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/llm/templates.hpp"
#include "dovar/sync/codecs/knowledge_records.hpp"
#include "dovar/sync/codecs/library_records.hpp"
#include "dovar/sync/objects.hpp"
#include "dovar/sync/state.hpp"
#include "dovar/text/profile.hpp"
#include "dovar/text/prompt_pieces.hpp"
#include "objects_internal.h"

namespace dovar::sync {
namespace {

namespace kn = knowledge;
using storage::ObjectKind;

// Lets a builder's result become a present object, with its error passed through unchanged.
Result<LocalObject> present(Result<json::Value> value) {
    if (!value) return std::unexpected(std::move(value.error()));
    return LocalObject::present(std::move(*value));
}

Result<LocalObject> read_recording(std::string_view id) {
    auto v = load_vorgang(id);
    if (!v) {
        // Only this code means that there is no such recording. Any other failure is an error, so
        // an unreadable record does not pass for a deleted one.
        if (v.error().code == error_code_text(ErrorCode::E_DATA_01)) return LocalObject::absent();
        return std::unexpected(std::move(v.error()));
    }
    // A queued or processing recording still carries its value, but marked as not ready.
    const bool ready = v->status != VorgangStatus::Queued && v->status != VorgangStatus::Processing;
    json::Value value = json::to_value(*v);
    return ready ? LocalObject::present(std::move(value)) : LocalObject::not_ready(std::move(value));
}

Result<LocalObject> read_audio(std::string_view id) {
    auto v = load_vorgang(id);
    // Audio counts only beside a record that loads and has `hasAudio` set; stored bytes without
    // one read as absent.
    if (!v || !v->hasAudio) return LocalObject::absent();
    auto bytes = read_recording_audio(id);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    json::Object o;
    // The member name and the base64 variant must match write_audio, which decodes this text, and
    // its check, which compares stored audio with it.
    o.emplace("wav", base64_encode(Base64::Standard, *bytes));
    return LocalObject::present(json::Value(std::move(o)));
}

// Returns the first entry with the id. The list belongs to this call, so the entry can be moved
// into `write`, whose result may be a plain value or one that can fail.
template <class T, class Write>
Result<LocalObject> read_from_list(Result<std::vector<T>> list, std::string_view id, Write write) {
    if (!list) return std::unexpected(std::move(list.error()));
    for (T& e : *list) {
        if (e.id == id) return present(write(std::move(e)));
    }
    return LocalObject::absent();
}


Result<LocalObject> read_profile() {
    // A profile that cannot be read now is not sent as an empty one.
    auto profile = text::load_profile_checked();
    if (!profile) return std::unexpected(std::move(profile.error()));
    return LocalObject::present(json::to_value(*profile));
}

// Both lists must load, since they travel as one object and the write replaces both: a list
// missing here would be lost on the other side.
Result<LocalObject> read_folders() {
    auto folders = load_folders();
    if (!folders) return std::unexpected(std::move(folders.error()));
    auto labels = load_labels();
    if (!labels) return std::unexpected(std::move(labels.error()));
    return present(folders_object(*folders, *labels));
}

Result<LocalObject> read_document(std::string_view id) {
    auto entries = kn::load_knowledge_documents();
    if (!entries) return std::unexpected(std::move(entries.error()));
    const auto entry = std::ranges::find_if(*entries, [&](const kn::DocumentMeta& e) { return e.id == id; });
    if (entry == entries->end()) return LocalObject::absent();
    // Roots are fetched only for a linked document, which spares the others the state lock.
    const std::vector<std::string> roots = entry->linkedRoot ? document_linked_roots() : std::vector<std::string>();
    // The entry was just found in this same list, so document_object has a value to return.
    return LocalObject::present(*document_object(*entries, id, roots));
}

Result<LocalObject> read_knowledge_state() {
    // A state that does not load is refused, not read as empty: an empty
    // value sent out would remove the notes and renames everywhere.
    auto access = kn::lock_knowledge_state();
    if (!access) return std::unexpected(std::move(access.error()));
    return LocalObject::present(write_knowledge_state_value(**access));
}

Result<LocalObject> read_knowledge_graph() {
    auto access = kn::lock_knowledge_graph_store();
    if (auto loaded = kn::load_knowledge_graph_store(access); !loaded) return std::unexpected(std::move(loaded.error()));
    // Built while `access` still holds the lock, as the store is passed by reference.
    return present(knowledge_graph_object(access.store()));
}

Result<LocalObject> read_dossiers() {
    auto access = kn::lock_knowledge_dossiers();
    if (auto loaded = kn::load_dossier_cache(access); !loaded) return std::unexpected(std::move(loaded.error()));
    return LocalObject::present(write_dossier_value(access));
}

// The sync state's entries: an unreadable file reads as a default state,
// in which every entry is absent.
template <class Pick>
Result<LocalObject> read_state_entry(Pick pick) {
    // The pick returns a JSON value of its own, so nothing refers to the sync state once the view
    // has ended.
    std::optional<json::Value> found;
    view_sync_state([&](const SyncState& s) { found = pick(s); });
    if (!found) return LocalObject::absent();
    return LocalObject::present(std::move(*found));
}

}  // namespace

// Without the mark, a template gives the same JSON whether or not it is flagged as built in, which
// the comparisons here and in the writes rely on.
Result<json::Value> template_object(llm::Template t) {
    auto v = write_template_value(std::move(t));
    if (v && v->as_object() != nullptr) v->as_object()->erase("builtin");
    return v;
}

Result<json::Value> folders_object(std::span<const StoredFolder> folders, std::span<const Label> labels) {
    // The folder writer yields text, so it is parsed back into an object to which the labels can
    // be added.
    auto tree = json::parse_value(write_folders_json(folders));
    if (!tree || !tree->is_object()) return fail(ErrorCode::E_APP_03);
    json::Object o = std::move(*tree->as_object());
    o.insert_or_assign("labels", json::to_value(std::vector<Label>(labels.begin(), labels.end())));
    return json::Value(std::move(o));
}

// The lock is released on return. Callers ask for the roots before they take the documents lock,
// which keeps the state lock first in order.
std::vector<std::string> document_linked_roots() {
    std::vector<std::string> roots;
    auto state = kn::lock_knowledge_state();
    if (!state) return roots;
    for (const kn::LinkedFolder& f : (*state)->linkedFolders) roots.push_back(f.path);
    return roots;
}

std::optional<json::Value> document_object(std::span<const kn::DocumentMeta> entries, std::string_view id,
                                           std::span<const std::string> linked_roots) {
    for (const kn::DocumentMeta& e : entries) {
        if (e.id != id) continue;
        json::Value value = json::to_value(e);
        // A deleted entry goes out without text. When the text of a live one cannot be read,
        // "text" is left out instead of set to an empty string, so the two cases stay distinct.
        if (!e.deleted) {
            if (auto text = kn::read_knowledge_document(e, linked_roots)) {
                value.as_object()->insert_or_assign("text", std::move(*text));
            }
        }
        return value;
    }
    return std::nullopt;
}

// Carries the automatic merges alone; the contributions in the same store travel with their
// knowledge sources.
Result<json::Value> knowledge_graph_object(const kn::GraphStore& store) {
    json::Object o;
    if (auto w = write_string_map_value(o, "autoMerges", store.autoMerges); !w) return std::unexpected(std::move(w.error()));
    return json::Value(std::move(o));
}

// Builds the built-in type or template afresh and compares its JSON with `value`, so one edited
// member makes the answer false. Other kinds are false as well.
bool is_unedited_builtin(ObjectKind kind, std::string_view id, const json::Value& value) {
    // Empty means that no built-in has this id; an error inside means that it could not be written
    // out. Both end as false.
    std::optional<Result<json::Value>> fresh;
    if (kind == ObjectKind::Type && is_builtin_type_id(id)) {
        fresh = write_recording_type_value(builtin_recording_type(id));
    } else if (kind == ObjectKind::Template) {
        const auto& formats = llm::kBuiltinTemplateFormats;
        for (std::size_t index = 0; index < formats.size(); ++index) {
            // Built-in template ids are derived from the format names, so the id is found by
            // deriving each in turn. The position goes into the template too: the format at index
            // 2 is built with 2.
            if (text::refine_format_name(formats[index]) != id) continue;
            fresh = template_object(llm::builtin_template(formats[index], static_cast<std::uint32_t>(index)));
        }
    }
    return fresh && *fresh && **fresh == value;
}

// Profile, folders, knowledge state, knowledge graph and dossiers exist once each, so their
// readers take no `id`.
Result<LocalObject> read_local_object_fields(ObjectKind kind, std::string_view id) {
    switch (kind) {
    case ObjectKind::Recording: return read_recording(id);
    case ObjectKind::Audio: return read_audio(id);
    case ObjectKind::Person: return read_from_list(load_people(), id, write_person_value);
    case ObjectKind::Type: return read_from_list(load_recording_types(), id, write_recording_type_value);
    case ObjectKind::Template: return read_from_list(llm::load_templates(), id, template_object);
    case ObjectKind::Profile: return read_profile();
    case ObjectKind::Folders: return read_folders();
    case ObjectKind::Document: return read_document(id);
    case ObjectKind::KnowledgeSource: return read_knowledge_source_object(id);
    case ObjectKind::KnowledgeState: return read_knowledge_state();
    case ObjectKind::KnowledgeGraph: return read_knowledge_graph();
    case ObjectKind::Dossier: return read_dossiers();
    case ObjectKind::Member:
        return read_state_entry([&](const SyncState& s) { return entry_value(s.members, id); });
    case ObjectKind::Conflict:
        return read_state_entry([&](const SyncState& s) { return entry_value(s.conflicts, id); });
    case ObjectKind::Reservation:
        return read_state_entry([&](const SyncState& s) { return entry_value(s.reservations, id); });
    }
    // Reached only by a kind that matches no case above.
    return LocalObject::absent();
}

}  // namespace dovar::sync
