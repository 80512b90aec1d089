#pragma once
// The one process-wide hook through which every store writer reports a saved
// change to the sync journal. It is called after the writer has released its
// store lock; until the sync area installs its journal, it does nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "dovar/common/json_record.hpp"
#include "dovar/common/secure.hpp"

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

// The one record-layer form of a kind: its name (also as {"name": null}).
constexpr auto json_enum(std::type_identity<ObjectKind>) {
    return json::enumeration<ObjectKind>(
        "ObjectKind", {{"recording", ObjectKind::Recording},
                       {"audio", ObjectKind::Audio},
                       {"person", ObjectKind::Person},
                       {"type", ObjectKind::Type},
                       {"template", ObjectKind::Template},
                       {"profile", ObjectKind::Profile},
                       {"folders", ObjectKind::Folders},
                       {"document", ObjectKind::Document},
                       {"knowledge-source", ObjectKind::KnowledgeSource},
                       {"knowledge-state", ObjectKind::KnowledgeState},
                       {"knowledge-graph", ObjectKind::KnowledgeGraph},
                       {"dossier", ObjectKind::Dossier},
                       {"member", ObjectKind::Member},
                       {"conflict", ObjectKind::Conflict},
                       {"reservation", ObjectKind::Reservation}});
}

// The process-wide sync-active flag: it gates journaling, and the app lock,
// the store writers and the knowledge worker read it. Read with acquire,
// written with release.
bool sync_active() noexcept;
void set_sync_active(bool active) noexcept;

// Receives the kind and the object id; no id stands for every object of the kind.
using SyncChangeHook = std::function<void(ObjectKind kind, std::optional<std::string_view> id)>;

// Replaces the hook; an empty function restores the default, which does nothing.
void set_sync_change_hook(SyncChangeHook hook);

// Hands the change to the installed hook. Never fails towards the caller: a
// hook that throws is ignored. Must not be called with a store lock held.
void record_sync_change(ObjectKind kind, std::optional<std::string_view> id = std::nullopt) noexcept;

// ---- What the knowledge area asks of sync, filled when the sync area starts ----

// The vault's entity key; none until the sync area is installed, or when it has none.
using EntityKeySource = std::function<std::optional<Key32>()>;
void set_entity_key_source(EntityKeySource source);
std::optional<Key32> load_entity_key();

// True when another device holds an unexpired reservation of the resource in
// the sync state; false until the sync area is installed.
using ReservationProbe = std::function<bool(std::string_view resource)>;
void set_reservation_probe(ReservationProbe probe);
bool sync_reservation_held_elsewhere(std::string_view resource);

}  // namespace dovar::storage
