/*
 * Keeps the user's decisions about knowledge (marks, duplicate decisions, manual operations,
 * linked folders, notes, export target) in one cached state backed by a sealed store file. A
 * change goes through commit_knowledge_state, which locks and loads the cache, applies the change,
 * saves the file and records it for sync before it releases the lock; the follow-up and the event
 * come after. The small editing functions work on a state the caller has already locked and save
 * nothing themselves. Withdrawn marks, decisions and operations stay as entries flagged deleted
 * with a new time.
 */
#include "dovar/knowledge/state.hpp"

#include <algorithm>
#include <mutex>

#include "dovar/common/uuid.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "store/frame.h"
#include "store_labels.h"

namespace dovar::knowledge {
namespace {

struct StateCache {
    std::mutex mutex;
    std::optional<UserState> state;
};

StateCache& state_cache() {
    static StateCache c;
    return c;
}

IdMap<Mark>& side_map(UserState& state, MarkSide side) {
    return side == MarkSide::Excluded ? state.excluded : state.included;
}

}  // namespace

std::string_view operation_type_name(const OperationAction& action) noexcept {
    static constexpr std::string_view kNames[] = {"rename", "merge", "split", "hide"};
    // The names stand in the order of the alternatives of OperationAction, since the index picks
    // them. A new alternative needs a name at the same position, or this reads past the array.
    return kNames[action.index()];
}

namespace detail {

// Turns the collected fields into the action that the type names. Only the slots this type needs
// are checked, in order, and the first failure sets kind and error. `out` is assigned once all of
// them have passed, so it keeps its old value after a failure. The strings are moved out of
// `values`, which cannot be used for a second attempt.
bool build_operation_action(std::string_view type, std::optional<std::string>* values, const bool* bad,
                            OperationAction& out, json::ReadErrorKind& kind, std::string& error) {
    // Slots: 0 type, 1 node, 2 label, 3 from, 4 into.
    auto need = [&](std::size_t slot, const char* key, std::string& into) {
        // Tested before the missing case, so that a slot flagged as bad is reported as a wrong
        // type even when it holds no value.
        if (bad[slot]) {
            kind = json::ReadErrorKind::InvalidType;
            error = std::string("invalid type for `") + key + "`: expected a string";
            return false;
        }
        if (!values[slot]) {
            kind = json::ReadErrorKind::MissingField;
            error = std::string("missing field `") + key + "`";
            return false;
        }
        into = std::move(*values[slot]);
        return true;
    };
    if (type == "rename") {
        RenameNode a;
        if (!need(1, "node", a.node) || !need(2, "label", a.label)) return false;
        out = std::move(a);
    } else if (type == "merge") {
        MergeNodes a;
        if (!need(3, "from", a.from) || !need(4, "into", a.into)) return false;
        out = std::move(a);
    } else if (type == "split") {
        SplitNode a;
        if (!need(1, "node", a.node)) return false;
        out = std::move(a);
    } else if (type == "hide") {
        HideNode a;
        if (!need(1, "node", a.node)) return false;
        out = std::move(a);
    } else {
        kind = json::ReadErrorKind::UnknownVariant;
        error = "unknown variant `" + std::string(type) + "`, expected `rename`, `merge`, `split` or `hide`";
        return false;
    }
    return true;
}

// Gives the slots of a type in the order in which its fields are read, with the same numbering as
// build_operation_action: "merge" yields 3 and 4, for from and into. An unknown type yields an
// empty span.
std::span<const std::size_t> operation_action_slots(std::string_view type) noexcept {
    static constexpr std::size_t kRename[] = {1, 2};
    static constexpr std::size_t kMerge[] = {3, 4};
    static constexpr std::size_t kOne[] = {1};
    if (type == "rename") return kRename;
    if (type == "merge") return kMerge;
    if (type == "split" || type == "hide") return kOne;
    return {};
}

std::string operation_action_array_text(std::string_view type) {
    if (type == "rename") return "struct variant OperationAction::Rename with 2 elements";
    if (type == "merge") return "struct variant OperationAction::Merge with 2 elements";
    if (type == "split") return "struct variant OperationAction::Split with 1 element";
    // Names other than the three above also end here, so the type has to be checked beforehand.
    return "struct variant OperationAction::Hide with 1 element";
}

}  // namespace detail

std::filesystem::path knowledge_state_path() { return knowledge_file_path("zustand.bin"); }

Result<UserState> load_knowledge_state() {
    return detail::read_store_file<UserState>(knowledge_state_path(), storage::labels::kKnowledgeState);
}

// The returned access still owns the mutex, so the state cannot change until the caller lets go of
// it. A thread that holds one must not call this again, because the mutex is not recursive. The
// file is read only when the cache is empty; after a failed read the cache stays empty and the
// next call tries again.
Result<StateAccess> lock_knowledge_state() {
    auto& c = state_cache();
    StateAccess access(std::unique_lock(c.mutex), c.state);
    if (!access.loaded()) {
        auto loaded = load_knowledge_state();
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        access.slot().emplace(std::move(*loaded));
    }
    return access;
}

Status save_knowledge_state(const std::filesystem::path& path, const StateAccess& access) {
    // Without a loaded state there is nothing to write, and the file is left as it is.
    if (!access.loaded()) return fail(ErrorCode::E_APP_01);
    return detail::write_store_file(path, storage::labels::kKnowledgeState, *access);
}

// Makes the next lock_knowledge_state read the file again.
void drop_knowledge_state_cache() {
    auto& c = state_cache();
    std::lock_guard lock(c.mutex);
    c.state.reset();
}

Status commit_knowledge_state(const StateChange& change, const StateFollowUp& follow_up, const Clock& clock) {
    // Taken once, so that all entries touched by one change can carry the same time.
    const std::uint64_t now = clock.now_ms();
    {
        auto access = lock_knowledge_state();
        if (!access) return std::unexpected(std::move(access.error()));
        if (auto changed = change(**access, now); !changed) return changed;
        if (auto saved = save_knowledge_state(knowledge_state_path(), *access); !saved) return saved;
        // Under the state lock, so that no later change is journaled first;
        // the journal's own lock takes no store lock.
        storage::record_sync_change(storage::ObjectKind::KnowledgeState);
    }
    // Runs after the block above has released the lock, so a follow-up may lock the state itself.
    if (follow_up) {
        // The state stays saved; a failed follow-up is the change's error, without the event.
        if (auto followed = follow_up(); !followed) return followed;
    }
    emit_knowledge_changed();
    return {};
}

// Keeps an id from being live on both sides. With "a" included, setting Excluded at 500 stores a
// live mark {500, false} in excluded and turns the included one into {500, true}. A side that
// never had the id gets no entry.
void set_source_mark(UserState& state, MarkSide side, std::string_view id, std::uint64_t now_ms) {
    side_map(state, side).insert_or_assign(std::string(id), Mark{now_ms, false});
    auto& other = side_map(state, side == MarkSide::Excluded ? MarkSide::Included : MarkSide::Excluded);
    if (const auto it = other.find(id); it != other.end()) it->second = Mark{now_ms, true};
}

bool withdraw_source_mark(UserState& state, MarkSide side, std::string_view id, std::uint64_t now_ms) {
    auto& marks = side_map(state, side);
    const auto it = marks.find(id);
    // An absent or already withdrawn mark keeps its time, and false tells the caller that nothing
    // changed.
    if (it == marks.end() || it->second.deleted) return false;
    it->second = Mark{now_ms, true};
    return true;
}

// A new base withdraws the live MakeBase decisions of the other group members. In the group a, b,
// c with b as base since 100, making c the base at 200 leaves b deleted with time 200 and c live.
// Decisions with another action stay untouched, and so do members without a decision.
void record_duplicate_decision(UserState& state, std::string_view id, DuplicateAction action,
                               std::span<const std::string> group, std::uint64_t now_ms) {
    if (action == DuplicateAction::MakeBase) {
        for (const std::string& member : group) {
            if (member == id) continue;
            const auto it = state.duplicateDecisions.find(member);
            if (it == state.duplicateDecisions.end()) continue;
            DuplicateDecision& d = it->second;
            if (d.action == DuplicateAction::MakeBase && !d.deleted) {
                d.deleted = true;
                d.updatedMs = now_ms;
            }
        }
    }
    state.duplicateDecisions.insert_or_assign(std::string(id), DuplicateDecision{action, now_ms, false});
}

bool withdraw_duplicate_decision(UserState& state, std::string_view id, std::uint64_t now_ms) {
    const auto it = state.duplicateDecisions.find(id);
    if (it == state.duplicateDecisions.end() || it->second.deleted) return false;
    it->second.deleted = true;
    it->second.updatedMs = now_ms;
    return true;
}

std::string append_manual_operation(UserState& state, OperationAction action, std::uint64_t now_ms) {
    ManualOperation op{new_uuid_v7_text(), now_ms, false, std::move(action)};
    // Copied first, because the operation is moved into the list on the next line.
    std::string id = op.id;
    state.operations.push_back(std::move(op));
    return id;
}

bool withdraw_manual_operation(UserState& state, std::string_view id, std::uint64_t now_ms) {
    for (auto& op : state.operations) {
        // Tests the flag as well, so withdrawing twice returns false and keeps the first time.
        if (op.id == id && !op.deleted) {
            op.deleted = true;
            op.updatedMs = now_ms;
            return true;
        }
    }
    return false;
}

bool link_folder(UserState& state, std::string_view path, std::uint64_t now_ms) {
    // Paths are compared as plain text: "/a" and "/a/" count as two folders.
    const bool linked = std::any_of(state.linkedFolders.begin(), state.linkedFolders.end(),
                                    [&](const LinkedFolder& f) { return f.path == path; });
    if (linked) return false;
    state.linkedFolders.push_back({std::string(path), now_ms});
    return true;
}

bool unlink_folder(UserState& state, std::string_view path) {
    // Folders are erased outright, unlike marks and operations, which stay as deleted entries.
    return std::erase_if(state.linkedFolders, [&](const LinkedFolder& f) { return f.path == path; }) > 0;
}

void save_note(UserState& state, std::string_view node, std::string text, std::uint64_t now_ms) {
    state.notes.insert_or_assign(std::string(node), Note{std::move(text), now_ms});
}

void set_export_target(UserState& state, std::string path, bool sync, std::uint64_t now_ms) {
    state.exportTarget = ExportTarget{std::move(path), sync, now_ms};
}

// Copies the ids, so the result stays usable after the state lock is released.
std::unordered_set<std::string> live_mark_ids(const IdMap<Mark>& marks) {
    std::unordered_set<std::string> out;
    for (const auto& [id, mark] : marks) {
        if (!mark.deleted) out.insert(id);
    }
    return out;
}

}  // namespace dovar::knowledge
