#pragma once
// The one process-wide hook through which every store writer reports a saved
// change to the sync journal. It is called after the writer has released its
// store lock; until the sync area installs its journal, it does nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace dovar::storage {

// The kinds of synchronised objects, by their fixed index.
enum class ObjectKind : std::uint8_t {
    Recording,
    Audio,
    Person,
    Type,
    Template,
    Profile,
    Folders,
    Document,
    KnowledgeSource,
    KnowledgeState,
    KnowledgeGraph,
    Dossier,
    Member,
    Conflict,
    Reservation,
};

inline constexpr std::size_t kObjectKindCount = 15;

// "recording", "audio", …, "knowledge-source", …
std::string_view object_kind_name(ObjectKind kind) noexcept;
// Exact, case-sensitive.
std::optional<ObjectKind> object_kind_from_name(std::string_view name) noexcept;

// Receives the kind and the object id; no id stands for every object of the kind.
using SyncChangeHook = std::function<void(ObjectKind kind, std::optional<std::string_view> id)>;

// Replaces the hook; an empty function restores the default, which does nothing.
void set_sync_change_hook(SyncChangeHook hook);

// Hands the change to the installed hook. Never fails towards the caller: a
// hook that throws is ignored. Must not be called with a store lock held.
void record_sync_change(ObjectKind kind, std::optional<std::string_view> id = std::nullopt) noexcept;

}  // namespace dovar::storage
