#pragma once
// Connecting the sync area to the areas below it at start-up, and the sync
// service: the worker that runs rounds and the reader of the server's event
// stream, two detached tasks on the one async runtime, started once.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace dovar::sync {

// The journal becomes the store writers' change hook; the app lock's slots
// for the key cache, the entity key, the sync state, the journal and the
// journal's restart are filled; the knowledge area's entity-key and
// reservation hooks are filled; the account's wipe slot is filled.
void install_sync_services();

// Undoes install_sync_services (tests).
void uninstall_sync_services();

// Every delay and bound of the service, the round and the stream in one place.
struct SyncTiming {
    std::chrono::milliseconds debounce{2'000};    // after a wake-up, before the round
    std::chrono::milliseconds interval{60'000};   // a round at the latest after this
    std::chrono::milliseconds idle_poll{10'000};  // the stream while sync is off or signed out
    std::chrono::milliseconds backoff_first{2'000};
    std::chrono::milliseconds backoff_cap{120'000};
    std::uint64_t reservation_ms = 600'000;
    std::uint64_t snapshot_every = 10'000;  // entries between snapshots
    std::size_t page_limit = 500;           // entries asked for per pull page
    std::size_t push_batch = 64;            // entries per push request
};

const SyncTiming& sync_timing() noexcept;
// The delay after a failed stream attempt that waited `current`.
std::chrono::milliseconds next_stream_backoff(std::chrono::milliseconds current, const SyncTiming& timing) noexcept;

// This installation's device code, or "GY-HTIDA" when its signing key cannot
// be had (the clock node only: membership needs the real code).
inline constexpr std::string_view kFallbackDeviceCode = "GY-HTIDA";
std::string this_device_code();

// Once per process: both tasks. Every call wakes the worker.
void start_sync_service();
bool sync_service_started() noexcept;
// One stored permit: a wake-up while the worker is busy is kept, at most one.
void wake_sync_worker();
// When the settings' switch is on and keys exist: journaling on, the service
// started. Failures leave sync off for this run.
void resume_sync_service();

// The worker's loop (never returns).
asio::awaitable<void> run_sync_worker();

namespace testing {
void set_sync_timing(const SyncTiming& timing);
// Rounds the worker has started since the process began.
std::uint64_t worker_rounds() noexcept;
// While held, start_sync_service marks the service started but spawns no
// task, so that a test process keeps no worker or stream behind.
void hold_sync_service_tasks(bool hold) noexcept;
}  // namespace testing

}  // namespace dovar::sync
