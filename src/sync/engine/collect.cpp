/*
 * Turns one journal entry into the payloads to push, by comparing local objects with the shadows
 * of what was last exchanged. collect_local_changes gathers the ids from the shadows and the local
 * stores, reads each object, and lets payload_fields_for decide what differs. Locked folders
 * decide the form: an object in one goes out sealed under that folder's key if the folder is
 * shared and the kind can be sealed, and otherwise counts as gone. The function also lists objects
 * that need a knowledge reservation. It only reads the shadow store; each new shadow travels with
 * its change.
 */
#include "dovar/sync/engine/collect.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <unordered_map>
#include <utility>

#include "dovar/knowledge/documents.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/llm/templates.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/hlc.hpp"
#include "dovar/sync/objects.hpp"
#include "dovar/sync/payload_fields.hpp"
#include "dovar/sync/state.hpp"

namespace dovar::sync {
namespace {

namespace kn = knowledge;
using storage::ObjectKind;

// Audio needs two switches: with recordings off and audio on, it still stays home. Conflicts
// follow the recordings switch, and members go out whatever the user chose, since no preference
// covers them.
bool switched_on(ObjectKind kind, const storage::SyncPrefs& p) {
    switch (kind) {
    case ObjectKind::Recording:
    case ObjectKind::Conflict: return p.recordings;
    case ObjectKind::Audio: return p.recordings && p.audio;
    case ObjectKind::Person:
    case ObjectKind::Type:
    case ObjectKind::Template:
    case ObjectKind::Profile:
    case ObjectKind::Folders: return p.library;
    case ObjectKind::Document: return p.documents;
    case ObjectKind::KnowledgeSource:
    case ObjectKind::KnowledgeState:
    case ObjectKind::KnowledgeGraph:
    case ObjectKind::Dossier:
    case ObjectKind::Reservation: return p.knowledge;
    case ObjectKind::Member: return true;
    }
    // Reached only by a value outside the enumeration, which counts as switched off.
    return false;
}

// pick returns an optional, so a caller can filter while it maps: an element without a value is
// passed over. A list that failed to load returns its error and adds nothing.
template <class List, class Pick>
Status add_ids(Result<List> list, std::set<std::string>& ids, Pick pick) {
    if (!list) return std::unexpected(std::move(list.error()));
    for (const auto& e : *list) {
        if (auto id = pick(e)) ids.insert(std::move(*id));
    }
    return {};
}

// Every object of the kind, for a "*" entry.
Status every_id(ObjectKind kind, std::set<std::string>& ids) {
    switch (kind) {
    case ObjectKind::Recording:
        return add_ids(load_index(), ids, [](const IndexEntry& e) { return std::optional(e.id); });
    // Audio has no ids of its own. It uses the recording's id, and recordings without audio are
    // left out.
    case ObjectKind::Audio:
        return add_ids(load_index(), ids,
                       [](const IndexEntry& e) { return e.hasAudio ? std::optional(e.id) : std::nullopt; });
    case ObjectKind::Person: return add_ids(load_people(), ids, [](const Person& p) { return std::optional(p.id); });
    case ObjectKind::Type:
        return add_ids(load_recording_types(), ids, [](const RecordingType& t) { return std::optional(t.id); });
    case ObjectKind::Template:
        return add_ids(llm::load_templates(), ids, [](const llm::Template& t) { return std::optional(t.id); });
    // The single-object kinds have one fixed id each, added without checking that the store holds
    // anything; the later read of the object settles that.
    case ObjectKind::Profile: ids.insert(std::string(kProfileObjectId)); return {};
    case ObjectKind::Folders: ids.insert(std::string(kFoldersObjectId)); return {};
    case ObjectKind::KnowledgeState: ids.insert(std::string(kKnowledgeStateObjectId)); return {};
    case ObjectKind::KnowledgeGraph: ids.insert(std::string(kKnowledgeGraphObjectId)); return {};
    case ObjectKind::Dossier: ids.insert(std::string(kDossiersObjectId)); return {};
    case ObjectKind::Document:
        return add_ids(kn::load_knowledge_documents(), ids,
                       [](const kn::DocumentMeta& d) { return std::optional(d.id); });
    // A source can be known to the ingest ledger, to the graph, or to both; the set merges the
    // two. The inner block releases the ingest lock before the graph lock is taken, so the two are
    // never held together here.
    case ObjectKind::KnowledgeSource: {
        // Unreadable knowledge stores count as empty.
        {
            auto ingest = kn::lock_knowledge_ingest();
            if (kn::load_knowledge_ingest(ingest)) {
                for (const auto& [id, record] : ingest->ledger.records) ids.insert(id);
            }
        }
        auto graph = kn::lock_knowledge_graph_store();
        if (kn::load_knowledge_graph_store(graph)) {
            for (const auto& [id, c] : graph.store().contributions) ids.insert(id);
        }
        return {};
    }
    case ObjectKind::Member:
        view_sync_state([&](const SyncState& s) {
            for (const auto& [id, m] : s.members) ids.insert(id);
        });
        return {};
    case ObjectKind::Conflict:
        view_sync_state([&](const SyncState& s) {
            for (const auto& [id, c] : s.conflicts) ids.insert(id);
        });
        return {};
    case ObjectKind::Reservation: {
        // Only reservations made by this device and still running are listed. One whose untilMs
        // equals now has already ended.
        const std::uint64_t now = sync_wall_clock().now_ms();
        view_sync_state([&](const SyncState& s) {
            for (const auto& [id, r] : s.reservations) {
                if (r.device == s.device && r.untilMs > now) ids.insert(id);
            }
        });
        return {};
    }
    }
    return {};
}

// The folder that decides an object's scope: a recording's folder; audio and
// conflicts follow their recording.
std::optional<std::string> scope_folder(ObjectKind kind, std::string_view id, const json::Value& value) {
    auto folder_of_recording = [](std::string_view recording_id) -> std::optional<std::string> {
        auto rec = read_local_object_fields(ObjectKind::Recording, recording_id);
        if (!rec || rec->state == LocalObject::State::Absent) return std::nullopt;
        const json::Value* f = rec->value.find("folderId");
        return f != nullptr && f->is_string() ? std::optional(*f->as_string()) : std::nullopt;
    };
    switch (kind) {
    case ObjectKind::Recording: {
        const json::Value* f = value.find("folderId");
        return f != nullptr && f->is_string() ? std::optional(*f->as_string()) : std::nullopt;
    }
    case ObjectKind::Audio: return folder_of_recording(id);
    // A conflict names its object by objectKind and objectId. Only conflicts about a recording or
    // its audio have a folder; for other kinds, or when a field is missing or not a string, there
    // is none.
    case ObjectKind::Conflict: {
        const json::Value* k = value.find("objectKind");
        const json::Value* o = value.find("objectId");
        if (k == nullptr || o == nullptr || !o->is_string() || !k->is_string()) return std::nullopt;
        const auto ck = storage::object_kind_from_name(*k->as_string());
        if (ck != ObjectKind::Recording && ck != ObjectKind::Audio) return std::nullopt;
        return folder_of_recording(*o->as_string());
    }
    // A source carries its folder inside its own contribution, so no recording has to be read.
    case ObjectKind::KnowledgeSource: {
        const json::Value* c = value.find("contribution");
        const json::Value* f = c != nullptr ? c->find("folderId") : nullptr;
        return f != nullptr && f->is_string() ? std::optional(*f->as_string()) : std::nullopt;
    }
    default: return std::nullopt;
    }
}

// An unreadable ledger gives false, the same as a missing record, so the caller may ask for a
// reservation in that case too.
bool has_ingest_record(std::string_view id) {
    auto ingest = kn::lock_knowledge_ingest();
    if (!kn::load_knowledge_ingest(ingest)) return false;
    return ingest->ledger.records.contains(id);
}

}  // namespace

// Maps every folder below a lock to the locked folder that covers it, so a later check is one
// lookup. If locked folders A and B both have C in their subtree, try_emplace keeps the first:
// with A listed before B, C maps to A.
Result<LockedScope> locked_folder_scope() {
    auto folders = load_folders();
    if (!folders) return std::unexpected(std::move(folders.error()));
    LockedScope scope;
    for (const StoredFolder& f : *folders) {
        if (!f.lockHash) continue;
        for (const std::string& id : folder_subtree_ids(*folders, f.id)) scope.try_emplace(id, f.id);
    }
    return scope;
}

// Returns the id of the locked folder, which can be an ancestor of the object's own folder. That
// id, not the object's folder, selects the sealing key. No value means that no lock was found for
// the object.
std::optional<std::string> locked_folder_of(ObjectKind kind, std::string_view id, const json::Value& value,
                                            const LockedScope& scope) {
    auto folder = scope_folder(kind, id, value);
    if (!folder) return std::nullopt;
    auto locked = scope.find(*folder);
    if (locked == scope.end()) return std::nullopt;
    return locked->second;
}

// A folder counts as shared only if the settings name it and its key is held. With f1 and f2 in
// the settings and a key for f2 alone, the result is f2.
std::set<std::string> shared_folders_held(const FolderKeys& folders) {
    std::set<std::string> shared;
    for (const std::string& f : storage::get_current_settings().sync.sharedFolders) {
        if (folders.contains(f)) shared.insert(f);
    }
    return shared;
}

bool sealable_kind(ObjectKind kind) { return std::ranges::find(kSealableKinds, kind) != std::end(kSealableKinds); }

// Appends to changes and reservations without clearing them, so several entries can be collected
// into the same lists. An error returns at once and leaves in them whatever was appended before
// it. reseal may be null when no folder key has changed.
Status collect_local_changes(const JournalEntry& entry, const FolderKeys& folders, std::string_view device,
                             std::vector<OutgoingChange>& changes, std::vector<std::string>& reservations,
                             const std::map<std::string, std::string>* reseal) {
    const storage::Settings settings = storage::get_current_settings();
    const ObjectKind kind = entry.kind;
    // A kind that is switched off is a success with nothing to send, not a deletion of what was
    // sent earlier.
    if (!switched_on(kind, settings.sync)) return {};

    // Objects deleted since the last push are known only to the shadows.
    std::set<std::string> ids;
    std::map<std::string, Shadow, std::less<>> shadows;
    {
        // The shadows needed are copied inside this block, so the store is no longer locked while
        // the objects are read and compared.
        auto access = lock_shadow_store();
        if (!access) return std::unexpected(std::move(access.error()));
        // The colon belongs to the prefix, so a kind whose name begins with another kind's name is
        // not caught by it. Cutting off the prefix leaves the object id.
        const std::string prefix = std::string(storage::object_kind_name(kind)) + ":";
        if (entry.object == kEveryObject) {
            // The keys are sorted, so those of one kind lie side by side: the loop starts at the
            // first and stops at the first key without the prefix.
            for (auto it = access->view().lower_bound(prefix); it != access->view().end() && it->first.starts_with(prefix);
                 ++it) {
                std::string id = it->first.substr(prefix.size());
                // An object already sent as deleted is not listed again on that account. Its
                // shadow is still copied, because the object may exist locally once more and must
                // then be compared with it.
                if (!it->second.deleted) ids.insert(id);
                shadows.emplace(std::move(id), it->second);
            }
        } else if (auto it = access->view().find(prefix + entry.object); it != access->view().end()) {
            shadows.emplace(entry.object, it->second);
        }
    }
    if (entry.object == kEveryObject) {
        // Adds the local objects to those known from shadows. The set keeps an id found in both
        // places from being sent twice.
        if (auto all = every_id(kind, ids); !all) return all;
    } else {
        // A single named object is taken without checking that it exists; if it is gone, its
        // shadow decides whether a deletion goes out.
        ids.insert(entry.object);
    }

    const std::set<std::string> shared = shared_folders_held(folders);
    auto scope = locked_folder_scope();
    if (!scope) return std::unexpected(std::move(scope.error()));

    for (const std::string& id : ids) {
        const auto known = shadows.find(id);
        const Shadow* shadow = known != shadows.end() ? &known->second : nullptr;
        auto local = read_local_object_fields(kind, id);
        if (!local) return std::unexpected(std::move(local.error()));
        // A recording still processing is journaled again by its next save.
        if (local->state == LocalObject::State::NotReady) continue;
        bool present = local->state == LocalObject::State::Present;

        // Names the locked folder that covers the object. If that folder is not shared, or the
        // kind cannot be sealed, present becomes false below, and an object sent earlier is then
        // withdrawn as a deletion. Moving a synced recording into an unshared locked folder has
        // this effect.
        std::optional<std::string> sealing;
        if (present) {
            sealing = locked_folder_of(kind, id, local->value, *scope);
            // Only recordings, their audio and conflicts of shared folders go out, sealed.
            if (sealing && (!sealable_kind(kind) || !shared.contains(*sealing))) present = false;
        }

        // A shadow with neither fields nor a deletion mark does not count as an exchange.
        const bool exchanged = shadow != nullptr && (!shadow->fields.empty() || shadow->deleted);
        // Only an object sent before has a deletion to send.
        if (!present && (shadow == nullptr || shadow->fields.empty())) continue;
        // An untouched built-in that was never exchanged stays home. Once exchanged it is compared
        // like any other object, so setting an edited one back to its built-in form is still sent
        // as a change.
        if (present && !exchanged && is_unedited_builtin(kind, id, local->value)) continue;
        // An object of a folder whose key changed goes out whole, under the new key.
        const bool again = present && sealing && reseal != nullptr && reseal->contains(*sealing);
        // A null value stands for an object that is gone, so the shadow alone supplies what to
        // compare. No result means there is nothing to send for this id.
        auto fields = payload_fields_for(kind, present ? &local->value : nullptr, shadow, entry.hlc, again);
        if (!fields) continue;
        // The clock is the entry's, not the object's: objects collected from one "*" entry share
        // the same hlc.
        OutgoingChange change;
        change.payload.kind = std::string(storage::object_kind_name(kind));
        change.payload.id = id;
        change.payload.hlc = entry.hlc;
        change.payload.device = std::string(device);
        change.payload.deleted = fields->deleted;
        // sealing can still be set when present was turned off above, so both are tested. A
        // deletion therefore takes the other branch and is not sealed.
        if (present && sealing) {
            const auto key = folders.find(*sealing);
            // The shared set holds only folders with a key, so a key is expected here. Should that
            // rule break, the whole collection fails rather than letting the fields go out in
            // plain form.
            if (key == folders.end()) return fail(ErrorCode::E_SYNC_02);
            auto data = seal_folder_fields(fields->fields, *sealing, key->second);
            if (!data) return std::unexpected(std::move(data.error()));
            change.payload.sealed = SealedFields{*sealing, std::move(*data)};
        } else {
            change.payload.fields = std::move(fields->fields);
        }
        change.key = object_key(kind, id);
        // The new shadow is handed over with the change and not stored here, so collecting alone
        // does not make the object count as sent.
        change.shadow = std::move(fields->shadow);

        // Only recordings and documents that have a change to send get this far. A reservation is
        // asked for when the brain setting is on, no other device holds one, and the ingest ledger
        // has no record of the object.
        if (present && settings.brainEnabled && (kind == ObjectKind::Recording || kind == ObjectKind::Document)) {
            bool elsewhere = false;
            view_sync_state([&](const SyncState& s) { elsewhere = sync_reservation_held_elsewhere(s, id); });
            if (!elsewhere && !has_ingest_record(id)) reservations.push_back(id);
        }
        changes.push_back(std::move(change));
    }
    return {};
}

}  // namespace dovar::sync
