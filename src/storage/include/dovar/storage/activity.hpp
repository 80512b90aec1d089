#pragma once
// The activity log: a short, content-free history of security- and account-
// relevant events, kept in one sealed file ("profil/aktivitaet.bin") behind a
// process-wide cache and lock. Every area records through `record_activity`.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/json.hpp"

namespace dovar::storage {

// Stored and exchanged by name; the ordinal is the bit of the report mask.
enum class ActivityKind : std::uint8_t {
    app_opened,
    app_closed,
    app_locked,
    app_unlocked,
    unlock_failed,
    sign_in,
    sign_out,
    token_refreshed,
    device_paired,
    device_blocked,
    device_unblocked,
    export_created,
    sync_enabled,
    sync_disabled,
    brain_enabled,
    brain_deleted,
};

inline constexpr std::size_t kActivityKindCount = 16;

// Kinds the account task sends to the cloud account: 0 to 4, 7 and 11 to 15.
inline constexpr std::uint32_t kReportedActivityMask = 0xF89F;

constexpr bool is_reported_activity_kind(ActivityKind kind) noexcept {
    return ((kReportedActivityMask >> static_cast<unsigned>(kind)) & 1u) != 0;
}

std::string_view activity_kind_name(ActivityKind kind) noexcept;
std::optional<ActivityKind> activity_kind_from_name(std::string_view name) noexcept;

// Names only: a kind name outside the sixteen fails the reader.
constexpr auto json_enum(std::type_identity<ActivityKind>) {
    using K = ActivityKind;
    return json::enumeration<K>("ActivityKind",
                                {
                                    {"app_opened", K::app_opened},
                                    {"app_closed", K::app_closed},
                                    {"app_locked", K::app_locked},
                                    {"app_unlocked", K::app_unlocked},
                                    {"unlock_failed", K::unlock_failed},
                                    {"sign_in", K::sign_in},
                                    {"sign_out", K::sign_out},
                                    {"token_refreshed", K::token_refreshed},
                                    {"device_paired", K::device_paired},
                                    {"device_blocked", K::device_blocked},
                                    {"device_unblocked", K::device_unblocked},
                                    {"export_created", K::export_created},
                                    {"sync_enabled", K::sync_enabled},
                                    {"sync_disabled", K::sync_disabled},
                                    {"brain_enabled", K::brain_enabled},
                                    {"brain_deleted", K::brain_deleted},
                                })
        .strings_only();
}

struct ActivityEntry {
    std::string id;  // UUID version 7, lower case, hyphenated
    ActivityKind kind = ActivityKind::app_opened;
    bool success = false;
    std::uint64_t occurredMs = 0;       // wall clock at recording; 0 before the epoch
    std::optional<std::string> detail;  // at most 80 characters, no control characters
    bool account = false;               // a cloud account was signed in when recorded
    bool sent = false;                  // delivered to the cloud account

    bool operator==(const ActivityEntry&) const = default;
};

// Object form with the keys in this order, or the seven fields as an array.
constexpr auto json_record(std::type_identity<ActivityEntry>) {
    using namespace json;
    using E = ActivityEntry;
    return record("ActivityEntry", field("id", &E::id), field("kind", &E::kind), field("success", &E::success),
                  field("occurredMs", &E::occurredMs), field("detail", &E::detail, defaulted),
                  field("account", &E::account, defaulted), field("sent", &E::sent, defaulted));
}

inline constexpr std::size_t kActivityMaxEntries = 20'000;
inline constexpr std::uint64_t kActivityMaxAgeMs = 7'776'000'000;  // 90 days
inline constexpr std::size_t kActivityDetailMaxChars = 80;
// Entries that wait in memory while the file cannot be read.
inline constexpr std::size_t kActivityMaxPending = 20'000;

// The cached log, oldest first; the oldest entries leave from the front.
using ActivityLogEntries = std::deque<ActivityEntry>;

// The wall clock the log reads: the system clock outside tests.
const Clock& activity_log_clock();

// "profil/aktivitaet.bin" in the data folder.
std::filesystem::path activity_log_path();

// Records one entry; never fails towards the caller and may be called from
// any thread. A failed save logs "activity.write_failed"; the entry then
// stays in memory and reaches the file with the next successful save. While
// the file cannot be read, new entries wait in memory (the newest 20,000) and
// join the file's entries at the next load that succeeds.
void record_activity(ActivityKind kind, bool success, std::optional<std::string_view> detail = std::nullopt);

// Runs an export and records its "export_created" entry whichever way it
// ends: one that throws is a failed export, and the exception goes on to the
// caller (the dispatcher answers it with the command's abnormal-end code).
template <class Run>
auto record_export(std::string_view detail, Run&& run) -> decltype(run()) {
    bool ended_normally = false;
    try {
        auto done = run();
        ended_normally = true;
        record_activity(ActivityKind::export_created, done.has_value(), detail);
        return done;
    } catch (...) {
        if (!ended_normally) record_activity(ActivityKind::export_created, false, detail);
        throw;
    }
}

// Runs `action` on the cached entries (oldest first) under the activity lock,
// loading the file first when the cache is not loaded. When the file cannot be
// read now (an I/O error other than a missing file, or an unusable keychain)
// the action does not run and that error is returned; the file is left as it is.
// The action must not record activity itself: the lock is not re-entrant.
Status load_activity_log_cached(const std::function<void(ActivityLogEntries&)>& action);

// The same for an action that only reads.
Status view_activity_log_cached(const std::function<void(const ActivityLogEntries&)>& action);

// Saves the cached entries: prunes them with the current time, writes the
// JSON and the sealed file. Only from within an action of
// `load_activity_log_cached` (E-APP-01 otherwise).
Status save_activity_log();

// Drops entries older than 90 days before `now` and all but the newest 20,000.
void prune_activity_log(ActivityLogEntries& entries, std::uint64_t now);

// The JSON array of the entries exactly as inside the file (the record
// layer's form, written without its per-field dispatch).
std::string write_activity_log_json(std::span<const ActivityEntry> entries);

// The entries stored in the file. A missing or non-regular file, one that does
// not open under the current key, or malformed content reads as empty; other
// read errors and E-APP-04 are returned.
Result<std::vector<ActivityEntry>> read_activity_log_file();

// Sets `account` to false on every entry not yet sent (waiting ones too);
// saves when one changed.
Status release_unsent_account_entries();

// Frees the cached entries; the next user reads the file again.
void drop_activity_log_cache();

// Forgets the entries still waiting for the file. The wipe calls it: they
// belong to the data that is gone.
void drop_pending_activity_entries();

// Wakes the account task: notify-one, and remembered once when nobody waits.
class ActivityReportWake {
public:
    void raise();
    // True when a raise ended the wait (or was already pending); it is consumed.
    bool wait_for(std::chrono::milliseconds timeout);
    // Consumes a pending raise without waiting.
    bool take();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool raised_ = false;
};

ActivityReportWake& activity_report_wake();

}  // namespace dovar::storage
