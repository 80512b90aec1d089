#include "dovar/sync/apply.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "dovar/common/uuid.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/hlc.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/objects.hpp"
#include "dovar/sync/state.hpp"

namespace dovar::sync {
namespace {

using storage::ObjectKind;

struct WriterSlot {
    std::mutex mutex;
    testing::LocalObjectWriter writer;
    testing::BeforeLocalWrite before_write;
};

WriterSlot& writer_slot() {
    static auto* slot = new WriterSlot();
    return *slot;
}

// False when the object changed since `seen` was read: nothing written.
Result<bool> write_object(ObjectKind kind, std::string_view id, std::optional<json::Value> value,
                          const LocalObject& seen) {
    testing::LocalObjectWriter writer;
    testing::BeforeLocalWrite before;
    {
        auto& slot = writer_slot();
        std::lock_guard lock(slot.mutex);
        writer = slot.writer;
        before = slot.before_write;
    }
    if (before) before(kind, id);
    if (writer) {
        if (auto written = writer(kind, id, std::move(value)); !written) return std::unexpected(std::move(written.error()));
        return true;
    }
    return write_local_object_if(kind, id, std::move(value), seen);
}

// How often the merge is made again from an object that keeps changing
// under it before the payload is left for the next round.
constexpr int kMergeAttempts = 4;

enum class Outcome : std::uint8_t { Write, Delete, Nothing };

struct QueuedConflict {
    std::string path;
    json::Value value;
};

// Only a recording's text and segments elements keep the losing value.
bool keeps_conflicts(ObjectKind kind, std::string_view path) {
    if (kind != ObjectKind::Recording || path.find("/#") != std::string_view::npos) return false;
    const std::string_view top = path.substr(0, path.find('/'));
    return top == "text" || top == "segments";
}

std::string title_of(const json::Value* local) {
    if (local == nullptr) return {};
    const json::Value* title = local->find("title");
    return title != nullptr && title->is_string() ? *title->as_string() : std::string();
}

}  // namespace

namespace testing {
void set_apply_local_writer(LocalObjectWriter writer) {
    auto& slot = writer_slot();
    std::lock_guard lock(slot.mutex);
    slot.writer = std::move(writer);
}

void set_apply_before_write(BeforeLocalWrite hook) {
    auto& slot = writer_slot();
    std::lock_guard lock(slot.mutex);
    slot.before_write = std::move(hook);
}
}  // namespace testing

Status apply_remote_payload(const FolderKeys* folders, Payload payload, const FormerFolderKeys* former) {
    // 1. Kinds this device does not know are left alone, clock included.
    const std::optional<ObjectKind> kind_of = storage::object_kind_from_name(payload.kind);
    if (!kind_of) return {};
    const ObjectKind kind = *kind_of;

    // 2. The sealed part opens or the payload waits: for its folder's key,
    // or, when no key held opens it, for the password used where it was
    // sealed. A part that opens to no field map is refused.
    if (payload.sealed) {
        if (!sealed_blob_well_formed(*payload.sealed)) return fail(ErrorCode::E_SYNC_02);
        auto opened = open_sealed_with_folder_keys(*payload.sealed, folders, former);
        if (!opened) {
            if (opened.error().code != error_code_text(ErrorCode::E_SYNC_02)) return std::unexpected(std::move(opened.error()));
            if (auto kept = keep_pending_sealed(payload); !kept) return kept;
            observe_remote_clock(payload.hlc);
            return {};
        }
        payload.fields = std::move(*opened);
        payload.sealed.reset();
    }
    // 3. The clock.
    observe_remote_clock(payload.hlc);

    // 4. The local value; a recording still processing merges against its own value.
    // The write (12) goes ahead only while the object is still that value: a
    // local edit or deletion in between makes the merge again from the object
    // as it then stands, so each try merges a copy of the payload's values.
    const std::string key = object_key(kind, payload.id);
    Shadow shadow;
    for (int attempt = 0;; ++attempt) {
        if (attempt == kMergeAttempts) return fail(ErrorCode::E_SYNC_01, "the local object kept changing");
        auto local = read_local_object_fields(kind, payload.id);
        if (!local) return std::unexpected(std::move(local.error()));
        const bool exists = local->state != LocalObject::State::Absent;
        const json::Value* local_value = exists ? &local->value : nullptr;
        FieldMap local_fields = exists ? split_object_fields(kind, local->value) : FieldMap{};
        // Each local value is hashed once.
        std::map<std::string_view, std::string, std::less<>> local_hashes;
        for (const auto& [path, v] : local_fields) local_hashes.emplace(path, field_hash(v));
        static const std::string kNullHash = field_hash(json::Value());

        // 5. The pending local change. A store that went on from empty after
        // damage holds none until the vault's values are back.
        bool reset = false;
        view_sync_state([&](const SyncState& s) { reset = kind_is_reset(s, payload.kind); });
        std::optional<std::string> pending = reset ? std::nullopt : pending_journal_clock(kind, payload.id);

        // 6. The shadow after the apply, merged on a copy: the marks reach the
        // store only once the values they claim are stored (13), so a stop in
        // between leaves marks that let the payload, pulled again, apply.
        shadow = Shadow{};
        FieldMap merged;
        Outcome outcome = Outcome::Nothing;
        std::vector<QueuedConflict> conflicts;
        {
            auto access = lock_shadow_store();
            if (!access) return std::unexpected(std::move(access.error()));
            if (const auto held = access->view().find(key); held != access->view().end()) shadow = held->second;
            // A built-in as it came, never exchanged, is no change of this device.
            if (pending && exists && shadow.fields.empty() && !shadow.deleted &&
                is_unedited_builtin(kind, payload.id, local->value)) {
                pending.reset();
            }

            // 7. Paths this device changed since the last exchange (sorted).
            std::vector<std::string_view> changed_paths;
            if (pending) {
                if (exists) {
                    for (const auto& [path, hash] : local_hashes) {
                        const auto mark = shadow.fields.find(path);
                        if (mark == shadow.fields.end() || mark->second.hash != hash) changed_paths.push_back(path);
                    }
                    for (const auto& [path, mark] : shadow.fields) {
                        if (!local_fields.contains(path) && mark.hash != kNullHash) changed_paths.push_back(path);
                    }
                    std::ranges::sort(changed_paths);
                } else if (!shadow.deleted) {
                    for (const auto& [path, mark] : shadow.fields) changed_paths.push_back(path);
                }
            }
            const auto changed_locally = [&](std::string_view path) {
                return std::ranges::binary_search(changed_paths, path);
            };

            // 8. The newest remote field clock.
            std::string newest;
            for (const auto& [path, field] : payload.fields) newest = std::max(newest, field.h);

            if (payload.deleted) {
                // 9. A tombstone. It loses against a local edit made after it and
                // against any field this device already holds at a later clock
                // (an edit exchanged after the deletion, or a replayed tombstone).
                const std::string& d = *payload.deleted;
                const bool edited_after = pending && *pending > d && !changed_paths.empty();
                const bool deleted_already = shadow.deleted && *shadow.deleted >= d;
                const bool newer_mark = std::ranges::any_of(shadow.fields, [&](const auto& m) { return m.second.hlc > d; });
                if (!edited_after && !deleted_already && !newer_mark) {
                    shadow.deleted = d;
                    shadow.fields.clear();
                    outcome = exists ? Outcome::Delete : Outcome::Nothing;
                }
            } else if (!(shadow.deleted && *shadow.deleted >= newest)) {
                // 10. The field merge. A deletion made here and not yet pushed
                // loses against a remote field written after it, as its tombstone
                // will lose there: nothing of the object is left here, so it
                // comes back whole from the payload.
                const bool revived = !exists && pending && !shadow.deleted && !shadow.fields.empty() && newest > *pending;
                if (revived) {
                    changed_paths.clear();  // its views name the marks about to go
                    shadow.fields.clear();
                }
                merged = local_fields;
                bool changed = shadow.deleted.has_value() || !exists;
                for (const auto& [path, payload_field] : payload.fields) {
                    const auto mark = shadow.fields.find(path);
                    if (mark != shadow.fields.end() && mark->second.hlc >= payload_field.h) continue;
                    Versioned field = payload_field;
                    // Only this path's own value changes in the merged map, so the
                    // local hash still describes it.
                    const auto local_hash = local_hashes.find(path);
                    const std::string& cur_hash = local_hash != local_hashes.end() ? local_hash->second : kNullHash;
                    std::string remote_hash = field_hash(field.v);
                    bool take = true;
                    if (!revived && cur_hash != remote_hash && changed_locally(path)) {
                        take = pending && field.h > *pending;
                        if (keeps_conflicts(kind, path)) {
                            const auto cur = merged.find(path);
                            json::Value losing = take ? (cur != merged.end() ? cur->second : json::Value()) : field.v;
                            // A missing value leaves nothing to adopt, and as a field of the
                            // conflict it would read as removed on every other device.
                            if (!losing.is_null()) conflicts.push_back({path, std::move(losing)});
                        }
                    }
                    if (!take) continue;
                    if (cur_hash != remote_hash) {
                        if (field.v.is_null()) {
                            merged.erase(path);
                        } else {
                            merged.insert_or_assign(path, std::move(field.v));
                        }
                        changed = true;
                    }
                    shadow.fields.insert_or_assign(path, FieldMark{field.h, std::move(remote_hash)});
                }
                shadow.deleted.reset();
                outcome = changed && !merged.empty() ? Outcome::Write : Outcome::Nothing;
            }
        }

        // 11. Conflicts, each saved and journaled on its own.
        for (QueuedConflict& c : conflicts) {
            const std::string id = new_uuid_v7_text();
            Conflict record{kind, payload.id, std::move(c.path), title_of(local_value), std::move(c.value),
                            sync_wall_clock().now_ms()};
            bool added = false;
            auto stored = modify_sync_state([&](SyncState& s) -> Result<StateChange> {
                // A payload applied again after a failure finds what it kept then.
                for (const auto& [other_id, other] : s.conflicts) {
                    if (other.objectKind == record.objectKind && other.objectId == record.objectId &&
                        other.field == record.field && other.value == record.value) {
                        return StateChange::Keep;
                    }
                }
                s.conflicts.insert_or_assign(id, record);
                added = true;
                return StateChange::Save;
            });
            if (!stored) {
                // The cache would hold what the file lacks; read the file again.
                drop_sync_state();
                return stored;
            }
            if (added) sync::record_sync_change(ObjectKind::Conflict, id);
        }

        // 12. The local store, if the object is still the one merged.
        Result<bool> written = true;
        if (outcome == Outcome::Delete) {
            written = write_object(kind, payload.id, std::nullopt, *local);
        } else if (outcome == Outcome::Write) {
            written = write_object(kind, payload.id, assemble_object_from_fields(kind, std::move(merged), local_value),
                                   *local);
        }
        if (!written) return std::unexpected(std::move(written.error()));
        if (*written) break;
    }

    // 13. The shadow store, whatever the outcome.
    auto access = lock_shadow_store();
    if (!access) return std::unexpected(std::move(access.error()));
    access->entry(key) = std::move(shadow);
    return access->save();
}

}  // namespace dovar::sync
