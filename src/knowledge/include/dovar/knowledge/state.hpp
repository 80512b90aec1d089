#pragma once
// The user's knowledge state "zustand.bin": marks, duplicate decisions,
// linked folders, notes, manual graph edits and the export target, in one
// cache under the state lock. Every change goes through
// commit_knowledge_state; withdrawn entries stay with `deleted` set, so that
// two devices can merge them entry by entry.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/knowledge/store.hpp"

namespace dovar::knowledge {

struct Mark {
    std::uint64_t updatedMs = 0;
    bool deleted = false;

    bool operator==(const Mark&) const = default;
};

constexpr auto json_record(std::type_identity<Mark>) {
    using namespace json;
    return record("Mark", field("updatedMs", &Mark::updatedMs), field("deleted", &Mark::deleted, defaulted));
}

enum class DuplicateAction : std::uint8_t { Include, MakeBase, Delete };

constexpr auto json_enum(std::type_identity<DuplicateAction>) {
    return json::enumeration<DuplicateAction>("DuplicateAction", {{"include", DuplicateAction::Include},
                                                                  {"make-base", DuplicateAction::MakeBase},
                                                                  {"delete", DuplicateAction::Delete}});
}

struct DuplicateDecision {
    DuplicateAction action = DuplicateAction::Include;
    std::uint64_t updatedMs = 0;
    bool deleted = false;

    bool operator==(const DuplicateDecision&) const = default;
};

constexpr auto json_record(std::type_identity<DuplicateDecision>) {
    using namespace json;
    return record("DuplicateDecision", field("action", &DuplicateDecision::action),
                  field("updatedMs", &DuplicateDecision::updatedMs),
                  field("deleted", &DuplicateDecision::deleted, defaulted));
}

struct LinkedFolder {
    std::string path;
    std::uint64_t addedMs = 0;

    bool operator==(const LinkedFolder&) const = default;
};

constexpr auto json_record(std::type_identity<LinkedFolder>) {
    using namespace json;
    return record("LinkedFolder", field("path", &LinkedFolder::path), field("addedMs", &LinkedFolder::addedMs));
}

struct Note {
    std::string text;
    std::uint64_t updatedMs = 0;

    bool operator==(const Note&) const = default;
};

constexpr auto json_record(std::type_identity<Note>) {
    using namespace json;
    return record("Note", field("text", &Note::text), field("updatedMs", &Note::updatedMs));
}

// The four manual graph edits.
struct RenameNode {
    std::string node;
    std::string label;
    bool operator==(const RenameNode&) const = default;
};
struct MergeNodes {
    std::string from;
    std::string into;
    bool operator==(const MergeNodes&) const = default;
};
struct SplitNode {
    std::string node;
    bool operator==(const SplitNode&) const = default;
};
struct HideNode {
    std::string node;
    bool operator==(const HideNode&) const = default;
};

using OperationAction = std::variant<RenameNode, MergeNodes, SplitNode, HideNode>;

// "rename", "merge", "split", "hide".
std::string_view operation_type_name(const OperationAction& action) noexcept;

// An object whose member "type" names the variant (members in any order,
// others skipped, none twice), or the array of the type and the variant's
// fields; written as an object with "type" first.
struct OperationActionCodec {
    template <class Src>
    static bool read(Src& src, OperationAction& out);
    template <class W>
    static void write(W& w, const OperationAction& v);
};

struct ManualOperation {
    std::string id;  // UUID v7, hyphenated lower case
    std::uint64_t updatedMs = 0;
    bool deleted = false;
    OperationAction action;

    bool operator==(const ManualOperation&) const = default;
};

constexpr auto json_record(std::type_identity<ManualOperation>) {
    using namespace json;
    return record("ManualOperation", field("id", &ManualOperation::id),
                  field("updatedMs", &ManualOperation::updatedMs),
                  field("deleted", &ManualOperation::deleted, defaulted),
                  field<OperationActionCodec>("action", &ManualOperation::action));
}

struct ExportTarget {
    std::string path;
    bool sync = false;
    std::uint64_t updatedMs = 0;

    bool operator==(const ExportTarget&) const = default;
};

constexpr auto json_record(std::type_identity<ExportTarget>) {
    using namespace json;
    return record("ExportTarget", field("path", &ExportTarget::path), field("sync", &ExportTarget::sync),
                  field("updatedMs", &ExportTarget::updatedMs));
}

struct UserState {
    IdMap<Mark> excluded;
    IdMap<Mark> included;
    IdMap<DuplicateDecision> duplicateDecisions;
    std::vector<LinkedFolder> linkedFolders;
    IdMap<Note> notes;
    std::vector<ManualOperation> operations;
    std::optional<ExportTarget> exportTarget;  // "export"

    bool operator==(const UserState&) const = default;
};

constexpr auto json_record(std::type_identity<UserState>) {
    using namespace json;
    return record("UserState", field<LastWins<Codec<Mark>>>("excluded", &UserState::excluded, defaulted),
                  field<LastWins<Codec<Mark>>>("included", &UserState::included, defaulted),
                  field<LastWins<Codec<DuplicateDecision>>>("duplicateDecisions", &UserState::duplicateDecisions,
                                                            defaulted),
                  field("linkedFolders", &UserState::linkedFolders, defaulted),
                  field<LastWins<Codec<Note>>>("notes", &UserState::notes, defaulted),
                  field("operations", &UserState::operations, defaulted),
                  field("export", &UserState::exportTarget, defaulted));
}

using StateAccess = StoreAccess<UserState>;

std::filesystem::path knowledge_state_path();  // wissen/zustand.bin

// Reads the file every time, touching no cache: the empty state when it is
// missing or not a regular file; the sealed reader's error, or "E-APP-03".
Result<UserState> load_knowledge_state();

// Takes the state lock and fills an empty cache; on a load error the lock is
// released and the cache stays empty.
Result<StateAccess> lock_knowledge_state();

// Writes the cached state to `path`. Journals nothing and emits nothing.
Status save_knowledge_state(const std::filesystem::path& path, const StateAccess& access);

// Drops the cache under the state lock; writes nothing.
void drop_knowledge_state_cache();

// One change of the state, made on the cached state with the commit's time.
// An error leaves the file alone (and must leave the state unchanged).
using StateChange = std::function<Status(UserState& state, std::uint64_t now_ms)>;
// Work after the lock is released: queueing sources, forgetting them.
using StateFollowUp = std::function<Status()>;

// Takes the time, locks and loads, changes, saves, journals "knowledge-state",
// releases the lock, runs the follow-up and emits "knowledge-changed".
// A failed save journals and emits nothing and keeps the change in the cache.
// A failed follow-up is returned without the event; the state stays saved.
Status commit_knowledge_state(const StateChange& change, const StateFollowUp& follow_up = {},
                              const Clock& clock = system_clock());

// ---- Changes that keep the state's promises --------------------------------------

enum class MarkSide : std::uint8_t { Excluded, Included };

// A live mark on `side`; a mark of the source on the other side is withdrawn
// with the same time (none is made there when it has none).
void set_source_mark(UserState& state, MarkSide side, std::string_view id, std::uint64_t now_ms);
// Withdraws a live mark; false when there is none.
bool withdraw_source_mark(UserState& state, MarkSide side, std::string_view id, std::uint64_t now_ms);

// Stores the decision under the source's id. "make-base" first withdraws the
// live "make-base" decisions of the other members of `group`.
void record_duplicate_decision(UserState& state, std::string_view id, DuplicateAction action,
                               std::span<const std::string> group, std::uint64_t now_ms);
bool withdraw_duplicate_decision(UserState& state, std::string_view id, std::uint64_t now_ms);

// Appends a live operation with a new UUID v7; returns its id.
std::string append_manual_operation(UserState& state, OperationAction action, std::uint64_t now_ms);
bool withdraw_manual_operation(UserState& state, std::string_view id, std::uint64_t now_ms);

// False when the path is linked already.
bool link_folder(UserState& state, std::string_view path, std::uint64_t now_ms);
// Removes the entry itself; false when it was not linked.
bool unlink_folder(UserState& state, std::string_view path);

void save_note(UserState& state, std::string_view node, std::string text, std::uint64_t now_ms);
void set_export_target(UserState& state, std::string path, bool sync, std::uint64_t now_ms);

// The keys whose entry is not withdrawn.
std::unordered_set<std::string> live_mark_ids(const IdMap<Mark>& marks);

// ---- OperationActionCodec ---------------------------------------------------------

namespace detail {

// Reads one string member of an action into `slot`; a non-string value is
// remembered and only matters when the variant needs that member.
template <class Src>
bool read_action_member(Src& src, std::optional<std::string>& slot, bool& bad) {
    const auto k = src.peek();
    if (!k) return false;
    if (*k != json::Kind::String) {
        bad = true;
        return src.skip();
    }
    slot.emplace();
    return src.read_string(*slot);
}

// The variant named by `type` from the member slots; on failure `kind` and
// `error` say why (unknown name, missing or non-string member).
bool build_operation_action(std::string_view type, std::optional<std::string>* values, const bool* bad,
                            OperationAction& out, json::ReadErrorKind& kind, std::string& error);

// The slots of the variant's members in their order (empty for an unknown name),
// and the text an array of the wrong length is told to be.
std::span<const std::size_t> operation_action_slots(std::string_view type) noexcept;
std::string operation_action_array_text(std::string_view type);

}  // namespace detail

template <class Src>
bool OperationActionCodec::read(Src& src, OperationAction& out) {
    // type, node, label, from, into
    static constexpr std::string_view kKeys[] = {"type", "node", "label", "from", "into"};
    std::optional<std::string> values[5];
    bool bad[5] = {false, false, false, false, false};
    const auto k = src.peek();
    if (!k) return false;
    if (*k == json::Kind::Array) {
        if (!src.begin_array()) return false;
        json::Step step = src.next_element(true);
        if (step == json::Step::Error) return false;
        if (step == json::Step::End) return src.fail(json::ReadErrorKind::MissingField, "missing field `type`");
        std::string type;
        if (!json::Codec<std::string>::read(src, type)) return false;
        const auto slots = detail::operation_action_slots(type);
        if (slots.empty()) {
            json::ReadErrorKind kind{};
            std::string error;
            detail::build_operation_action(type, values, bad, out, kind, error);
            return src.fail(kind, error);
        }
        // The variant's fields follow the type in their declared order.
        std::size_t given = 0;
        for (;;) {
            step = src.next_element(false);
            if (step == json::Step::End) break;
            if (step == json::Step::Error) return false;
            if (given == slots.size()) {
                std::size_t length = given + 1;
                do {
                    if (!src.skip()) return false;
                    ++length;
                    step = src.next_element(false);
                    if (step == json::Step::Error) return false;
                } while (step != json::Step::End);
                return src.fail(json::ReadErrorKind::InvalidLength,
                                "invalid length " + std::to_string(length) + ", expected fewer elements in array");
            }
            values[slots[given]].emplace();
            if (!json::Codec<std::string>::read(src, *values[slots[given]])) return false;
            ++given;
        }
        if (given < slots.size()) {
            return src.fail(json::ReadErrorKind::InvalidLength, "invalid length " + std::to_string(given) +
                                                                    ", expected " +
                                                                    detail::operation_action_array_text(type));
        }
        values[0] = std::move(type);
    } else if (*k == json::Kind::Object) {
        if (!src.begin_object()) return false;
        [[maybe_unused]] const std::size_t mark = src.key_mark();
        bool seen[5] = {false, false, false, false, false};
        for (bool first = true;; first = false) {
            std::string_view key;
            const json::Step step = src.next_member(first, key);
            if (step == json::Step::End) break;
            if (step == json::Step::Error) return false;
            std::size_t i = 0;
            while (i < 5 && kKeys[i] != key) ++i;
            if (i == 5) {
                if constexpr (Src::kKeysMayRepeat) src.note_key(key);
                if (!src.skip()) return false;
                continue;
            }
            if (seen[i]) return src.fail(json::ReadErrorKind::Syntax, "duplicate field `" + std::string(key) + "`");
            seen[i] = true;
            if (!detail::read_action_member(src, values[i], bad[i])) return false;
            if (i == 0 && bad[0]) {
                return src.fail(json::ReadErrorKind::InvalidType, "invalid type: expected variant identifier");
            }
        }
        if constexpr (Src::kKeysMayRepeat) {
            if (!src.check_keys(mark)) return false;
        }
    } else {
        return json::fail_type(src, "internally tagged enum OperationAction");
    }
    if (!values[0]) return src.fail(json::ReadErrorKind::MissingField, "missing field `type`");
    json::ReadErrorKind kind{};
    std::string error;
    if (!detail::build_operation_action(*values[0], values, bad, out, kind, error)) return src.fail(kind, error);
    return true;
}

template <class W>
void OperationActionCodec::write(W& w, const OperationAction& v) {
    w.begin_object();
    w.key("type");
    w.string(operation_type_name(v));
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, RenameNode>) {
                w.key("node");
                w.string(a.node);
                w.key("label");
                w.string(a.label);
            } else if constexpr (std::is_same_v<A, MergeNodes>) {
                w.key("from");
                w.string(a.from);
                w.key("into");
                w.string(a.into);
            } else {
                w.key("node");
                w.string(a.node);
            }
        },
        v);
    w.end_object();
}

}  // namespace dovar::knowledge
