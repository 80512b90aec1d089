#pragma once
// What the settings page shows of sync, and the process-wide values behind
// it that the sync worker and pairing write: the progress record, the
// round-running flag and the "joining" note.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::sync {

struct SyncProgress {
    std::string phase = "idle";  // "pull", "push", "rotate", "snapshot", "idle"
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool operator==(const SyncProgress&) const = default;
};

struct SyncStatus {
    bool enabled = false;
    bool signedIn = false;
    std::string state = "off";  // "off", "syncing", "error", "idle"
    storage::SyncPrefs prefs;
    SyncProgress progress;
    std::optional<std::uint64_t> lastSyncMs;
    std::optional<std::string> error;
    std::uint32_t epoch = 0;
    std::uint64_t conflicts = 0;
    bool recoveryPending = false;
    std::uint64_t pendingSealed = 0;
    std::optional<std::string> joining;
    std::uint64_t setAside = 0;                  // payloads of other devices kept because they did not apply
    std::vector<std::string> unreadableFolders;  // kept entries that no key held opens
    bool snapshotTooLarge = false;               // the last snapshot due was too large to register
    bool operator==(const SyncStatus&) const = default;
};

// Never fails: a part that cannot be read gives its default.
SyncStatus build_sync_status();

// {done, total, phase} into the writer's open position.
template <class Out>
void write_sync_progress(json::Writer<Out>& w, const SyncProgress& p) {
    w.begin_object();
    w.key("done");
    w.u64(p.done);
    w.key("total");
    w.u64(p.total);
    w.key("phase");
    w.string(p.phase);
    w.end_object();
}
std::string write_sync_progress(const SyncProgress& progress);
// The twelve members in their order, absent values as null, then
// "setAside", "unreadableFolders" and "snapshotTooLarge".
std::string write_sync_status(const SyncStatus& status);

// "sync-changed" with the status; nothing before the shell's handle exists.
void emit_sync_changed();

// ---- Process-wide values ------------------------------------------------------------

SyncProgress current_sync_progress();
void set_sync_progress(SyncProgress progress);
bool sync_round_running() noexcept;
void set_sync_round_running(bool running) noexcept;
std::optional<std::string> sync_joining_note();
void set_sync_joining_note(std::optional<std::string> note);

// ---- Conflicts ----------------------------------------------------------------------------

struct SyncConflictView {
    std::string id;
    std::string objectId;
    std::string title;
    std::optional<std::uint64_t> section;  // 1-based transcript section of a "segments/<n>" path
    std::string text;                      // the value that lost
    std::string current;                   // the value in force now, "" when gone
    std::uint64_t createdMs = 0;
    bool operator==(const SyncConflictView&) const = default;
};

// In ascending id order; never fails.
std::vector<SyncConflictView> list_sync_conflicts();
std::string write_sync_conflicts(const std::vector<SyncConflictView>& list);

// The section of a field path: n + 1 for "segments/<n>" (one leading "+"
// allowed), none for anything else.
std::optional<std::uint64_t> conflict_section(std::string_view path);

}  // namespace dovar::sync
