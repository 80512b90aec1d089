/*
 * Runs sync in the background and connects it to storage and accounts. install_sync_services sets
 * the hooks through which storage reports changes, drops caches and asks about reservations;
 * start_sync_service spawns the worker and the event stream once. The worker sleeps until a
 * wake-up or the interval's end, lets a burst settle and runs a round. Wake-ups go through a
 * one-slot channel, so many of them collapse into one, and one that comes during a round is kept
 * for the next.
 */
#include "dovar/sync/service.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "dovar/account/device_code.hpp"
#include "dovar/account/slots.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/storage/cache_drop.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/signing_key.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/round.hpp"
#include "dovar/sync/state.hpp"
#include "dovar/sync/stream.hpp"
#include "dovar/sync/wipe.hpp"

namespace dovar::sync {
namespace {

using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

WakeChannel& wake_channel() {
    // Capacity one: the stored permit.
    static auto* channel = new WakeChannel(async_runtime().get_executor(), 1);
    return *channel;
}

// Set by the first start and not cleared again here, so the tasks are spawned at most once per
// process.
std::atomic<bool> g_started{false};
std::atomic<std::uint64_t> g_rounds{0};
std::atomic<bool> g_hold_tasks{false};

struct TimingCell {
    std::mutex mutex;
    SyncTiming timing;
};

TimingCell& timing_cell() {
    static auto* cell = new TimingCell();
    return *cell;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // The error is taken into a variable, so a cancelled timer just ends the wait and throws
    // nothing.
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// True when a wake-up came before the interval ran out.
asio::awaitable<bool> wait_for_wake(std::chrono::milliseconds interval) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, interval);
    // Both results land in variables, so the cancelled loser does not raise an exception out of
    // the combined wait.
    asio::error_code timer_ec, wake_ec;
    // The first operation to finish cancels the other, and the index says which it was: 0 for the
    // channel, 1 for the timer.
    auto outcome = co_await (wake_channel().async_receive(asio::redirect_error(asio::use_awaitable, wake_ec)) ||
                             timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
    co_return outcome.index() == 0;
}

// The synchronised kinds a store file holds; none for a store sync does not carry.
std::vector<storage::ObjectKind> kinds_of_store(std::string_view store) {
    using K = storage::ObjectKind;
    if (store == "profile") return {K::Profile};
    // Two store files feed one kind, so resetting either marks the folders as a whole.
    if (store == "folders" || store == "labels") return {K::Folders};
    if (store == "people") return {K::Person};
    if (store == "types") return {K::Type};
    if (store == "templates") return {K::Template};
    return {};
}

}  // namespace

// Makes the next rounds take the given kinds from the vault again after their local store was
// reset. It does nothing without kinds or outside a vault.
Status mark_kinds_reset(std::span<const storage::ObjectKind> kinds) {
    if (kinds.empty()) return {};
    bool in_vault = false;
    view_sync_state([&](const SyncState& s) { in_vault = s.vaultId.has_value(); });
    if (!in_vault) return {};
    // The shadows first: without them the empty values are no edit against
    // what was exchanged, and the vault's values are taken again.
    {
        auto access = lock_shadow_store();
        if (!access) return std::unexpected(std::move(access.error()));
        std::vector<std::string> gone;
        for (const storage::ObjectKind kind : kinds) {
            // The colon ends the name, so a kind called "type" matches "type:1" but not
            // "typeset:1". Keys are sorted, so the matching ones lie together and the loop stops
            // at the first other key.
            const std::string prefix = std::string(storage::object_kind_name(kind)) + ":";
            for (auto it = access->view().lower_bound(prefix);
                 it != access->view().end() && it->first.starts_with(prefix); ++it) {
                gone.push_back(it->first);
            }
        }
        if (!gone.empty()) {
            // Erased only after the search, because removing keys while walking the map would
            // upset the iterator.
            for (const std::string& key : gone) access->erase(key);
            if (auto saved = access->save(); !saved) return saved;
        }
    }
    // Runs once the shadow store is saved and its lock released. Marked kinds are held back by
    // push_local_changes, and cursor 0 makes the pull begin at the start.
    return modify_sync_state([&](SyncState& s) -> Result<StateChange> {
        for (const storage::ObjectKind kind : kinds) {
            const std::string name(storage::object_kind_name(kind));
            // Each name is entered once, so repeated resets do not lengthen the list.
            if (std::ranges::find(s.resetKinds, name) == s.resetKinds.end()) s.resetKinds.push_back(name);
        }
        std::ranges::sort(s.resetKinds);
        s.cursor = 0;
        return StateChange::Save;
    });
}

bool kind_is_reset(const SyncState& state, std::string_view kind_name) {
    return std::ranges::find(state.resetKinds, kind_name) != state.resetKinds.end();
}

// Whatever is set here must also be taken back in uninstall_sync_services, which lists the same
// hooks and cache slots by hand.
void install_sync_services() {
    using storage::LockCacheSlot;
    storage::set_sync_change_hook(
        [](storage::ObjectKind kind, std::optional<std::string_view> id) { sync::record_sync_change(kind, id); });
    storage::set_lock_cache_drop(LockCacheSlot::sync_keys, drop_sync_key_cache);
    storage::set_lock_cache_drop(LockCacheSlot::sync_entity_key, drop_entity_key_cache);
    storage::set_lock_cache_drop(LockCacheSlot::sync_state, drop_sync_state);
    storage::set_lock_cache_drop(LockCacheSlot::shadow_map, [] { drop_shadow_cache(); });
    storage::set_lock_cache_drop(LockCacheSlot::sync_journal, drop_sync_journal);
    storage::set_lock_cache_drop(LockCacheSlot::sync_journal_restart, restart_sync_journal_after_drop);
    storage::set_entity_key_source([] { return load_entity_key(); });
    storage::set_reservation_probe([](std::string_view resource) {
        // Stays false when the state cannot be viewed, so the resource then counts as not reserved
        // elsewhere.
        bool held = false;
        view_sync_state([&](const SyncState& state) { held = sync_reservation_held_elsewhere(state, resource); });
        return held;
    });
    account::set_wipe_local_sync_state([] { (void)wipe_local_sync_state(); });
    storage::set_store_reset_hook([](std::string_view store, const std::filesystem::path&) {
        // A store that sync does not carry gives an empty list, and mark_kinds_reset then reports
        // success without doing anything.
        return mark_kinds_reset(kinds_of_store(store));
    });
}

// Clears the hooks only; a worker that is already running goes on.
void uninstall_sync_services() {
    using storage::LockCacheSlot;
    storage::set_sync_change_hook(nullptr);
    for (auto slot : {LockCacheSlot::sync_keys, LockCacheSlot::sync_entity_key, LockCacheSlot::sync_state,
                      LockCacheSlot::shadow_map, LockCacheSlot::sync_journal, LockCacheSlot::sync_journal_restart})
        storage::set_lock_cache_drop(slot, nullptr);
    storage::set_entity_key_source(nullptr);
    storage::set_reservation_probe(nullptr);
    account::set_wipe_local_sync_state(nullptr);
    storage::set_store_reset_hook(nullptr);
}

const SyncTiming& sync_timing() noexcept {
    // Read often, set only by tests before the service starts.
    return timing_cell().timing;
}

// Doubles the delay up to the cap: with a cap of 60 s, 8 s becomes 16 s and 40 s becomes 60 s.
std::chrono::milliseconds next_stream_backoff(std::chrono::milliseconds current, const SyncTiming& timing) noexcept {
    return std::min(current * 2, timing.backoff_cap);
}

std::string this_device_code() {
    auto key = storage::load_installation_signing_key();
    if (!key) return std::string(kFallbackDeviceCode);
    return account::device_code(key->public_key());
}

bool sync_service_started() noexcept { return g_started.load(std::memory_order_acquire); }

void wake_sync_worker() {
    // A full channel already holds the one permit.
    (void)wake_channel().try_send(asio::error_code{}, true);
}

// The exchange lets exactly one caller spawn the tasks, even when several start at once. Later
// calls only wake the worker.
void start_sync_service() {
    if (!g_started.exchange(true, std::memory_order_acq_rel)) {
        set_sync_worker_wake([] { wake_sync_worker(); });
        if (!g_hold_tasks.load(std::memory_order_acquire)) {
            spawn_detached(run_sync_worker());
            spawn_detached(run_sync_event_stream());
        }
    }
    wake_sync_worker();
}

// Starts sync only if the setting is on and keys are stored; a failed load is treated like missing
// keys and is not reported.
void resume_sync_service() {
    if (!storage::get_current_settings().sync.enabled) return;
    auto keys = load_sync_keys();
    if (!keys || !*keys) return;
    // Only the presence of the keys mattered, so they are let go before the service starts.
    keys->reset();
    // Switched on before the worker starts, so the first round already finds the journal
    // recording.
    set_sync_journal_enabled(true, this_device_code());
    start_sync_service();
}

asio::awaitable<void> run_sync_worker() {
    for (;;) {
        // Read anew on each pass, so one wait and its debounce use the same set of values.
        const SyncTiming timing = sync_timing();
        auto waiting = wait_for_wake(timing.interval);
        if (co_await std::move(waiting)) {
            // Only a wake-up is followed by this pause, not the interval. Wake-ups that arrive
            // during it leave one permit behind, so one more round follows the coming one.
            auto debounce = sleep_for(timing.debounce);
            co_await std::move(debounce);
        }
        if (!storage::sync_active()) continue;
        // Counts attempts: a round that fails or returns early is included. The worker drops the
        // result, as the round stores its own error.
        g_rounds.fetch_add(1, std::memory_order_relaxed);
        auto round = run_sync_round();
        (void)co_await std::move(round);
    }
}

namespace testing {
void set_sync_timing(const SyncTiming& timing) {
    auto& c = timing_cell();
    std::lock_guard lock(c.mutex);
    c.timing = timing;
}
std::uint64_t worker_rounds() noexcept { return g_rounds.load(std::memory_order_relaxed); }
// Must be set before the first start, which reads it once; the service then counts as started
// although no task runs.
void hold_sync_service_tasks(bool hold) noexcept { g_hold_tasks.store(hold, std::memory_order_release); }
}  // namespace testing

}  // namespace dovar::sync
