/*
 * Links storage code to sync through three replaceable callbacks and one flag. The callback slots
 * share a mutex, but a caller copies the shared pointer under it and calls after releasing it, so
 * a callback can replace itself without deadlock and lives until running calls end. With nothing
 * installed, changes are dropped, no entity key is returned and no reservation counts as held
 * elsewhere.
 */
#include "dovar/storage/sync_hook.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace dovar::storage {
namespace {

// Indexed by the numeric value of ObjectKind in both directions, so the order here has to follow
// the enum.
constexpr std::array<std::string_view, kObjectKindCount> kKindNames = {
    "recording",        "audio",           "person",          "type",
    "template",         "profile",         "folders",         "document",
    "knowledge-source", "knowledge-state", "knowledge-graph", "dossier",
    "member",           "conflict",        "reservation",
};

std::mutex g_mutex;
std::shared_ptr<const SyncChangeHook> g_hook;
std::shared_ptr<const EntityKeySource> g_entity_key;
std::shared_ptr<const ReservationProbe> g_reservation;
std::atomic<bool> g_sync_active{false};

template <class F>
std::shared_ptr<const F> current(const std::shared_ptr<const F>& slot) {
    std::lock_guard lock(g_mutex);
    return slot;
}

template <class F>
void replace(std::shared_ptr<const F>& slot, F f) {
    // An empty function is stored as null, so callers need to test just the pointer.
    auto next = f ? std::make_shared<const F>(std::move(f)) : nullptr;
    std::lock_guard lock(g_mutex);
    slot = std::move(next);
}

}  // namespace

std::string_view object_kind_name(ObjectKind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    return i < kKindNames.size() ? kKindNames[i] : std::string_view{};
}

std::optional<ObjectKind> object_kind_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (kKindNames[i] == name) return static_cast<ObjectKind>(i);
    }
    return std::nullopt;
}

bool sync_active() noexcept { return g_sync_active.load(std::memory_order_acquire); }
// Pairs with the acquire load: a thread that reads true also sees what was written before the flag
// was set.
void set_sync_active(bool active) noexcept { g_sync_active.store(active, std::memory_order_release); }

void set_sync_change_hook(SyncChangeHook hook) { replace(g_hook, std::move(hook)); }

void record_sync_change(ObjectKind kind, std::optional<std::string_view> id) noexcept {
    const auto hook = current(g_hook);
    if (!hook) return;
    try {
        (*hook)(kind, id);
    } catch (...) {
        // The journal's failures stay inside the journal.
    }
}

void set_entity_key_source(EntityKeySource source) { replace(g_entity_key, std::move(source)); }

std::optional<Key32> load_entity_key() {
    const auto source = current(g_entity_key);
    if (!source) return std::nullopt;
    // Unlike the change hook, an exception from the source reaches the caller.
    return (*source)();
}

void set_reservation_probe(ReservationProbe probe) { replace(g_reservation, std::move(probe)); }

bool sync_reservation_held_elsewhere(std::string_view resource) {
    const auto probe = current(g_reservation);
    return probe && (*probe)(resource);
}

}  // namespace dovar::storage
