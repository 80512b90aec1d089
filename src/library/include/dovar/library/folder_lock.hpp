#pragma once
// Folder password locks: which folders are closed now, the process-wide
// unlock state with its 900-second lapse, the password check with its
// back-off after wrong attempts, and the checks other areas call.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/library/folders.hpp"

namespace dovar {

inline constexpr std::chrono::seconds kFolderUnlockLifetime{900};
inline constexpr std::uint32_t kFreeFolderAttempts = 4;

// The folders closed now. `all` is set when "ordner.bin" exists but cannot
// be read: then every folder counts as closed. `known` is set once a damaged
// "ordner.bin" was kept aside and the folders started again: a folder id it
// does not hold may have had a lock, so it counts as closed.
struct LockedFolders {
    std::unordered_set<std::string> ids;
    bool all = false;
    std::optional<std::unordered_set<std::string>> known;

    bool contains(std::string_view id) const {
        const std::string key(id);
        return all || ids.contains(key) || (known && !known->contains(key));
    }
    bool none() const noexcept { return !all && ids.empty() && !known; }
};

// True once "ordner.bin" of the current data folder was kept aside as damaged
// (a "ordner.bin.defekt-<ms>" lies beside it).
bool folders_were_reset();
// Notes that the folders of the current data folder were just reset.
void note_folders_reset();

struct FolderUnlockFailures {
    std::uint32_t count = 0;
    std::optional<MonotonicTime> blocked_until;
};

// One per process, created on first use, never saved.
class FolderUnlockState {
public:
    void mark_folder_unlocked(std::string_view id);
    void forget_folder_unlock(std::string_view id);
    void touch_unlocked_folders();
    // Empties the openings; the failure counts stay.
    void relock_all_folders();

    // Drops lapsed openings, then the subtree of every folder with a lock
    // hash that is not open. No file access.
    std::unordered_set<std::string> locked_folder_ids_for(std::span<const StoredFolder> folders);

    // One password attempt, checked and counted in one step: while a block
    // runs, its remaining whole seconds (at least 1) and nothing is counted;
    // otherwise the attempt counts as wrong until clear_failures says it was
    // right, and from the fifth on it starts the block. So attempts that run
    // side by side count one by one.
    std::optional<std::uint64_t> claim_attempt(std::string_view id);
    // A right password: the count starts again.
    void clear_failures(std::string_view id);

    // Test views.
    std::optional<FolderUnlockFailures> failures_of(std::string_view id);
    bool is_open_entry(std::string_view id);
    // Forgets openings and failures, as a program start does.
    void reset_for_testing();

private:
    std::mutex mutex_;
    std::unordered_map<std::string, MonotonicTime> unlocked_;
    std::unordered_map<std::string, FolderUnlockFailures> failures_;
};

FolderUnlockState& folder_unlock_state();

// The monotonic clock of the unlock state; nullptr restores the system clock.
void set_folder_lock_clock(const Clock* clock);

// The wrappers the other areas call, on the one state.
void mark_folder_unlocked(std::string_view id);
void forget_folder_unlock(std::string_view id);
void touch_unlocked_folders();
void relock_all_folders();
std::unordered_set<std::string> locked_folder_ids_for(std::span<const StoredFolder> folders);

// The folders closed now, from the folder file; a missing file: none; an
// unreadable one: all (fail-closed).
LockedFolders locked_folder_ids();
// The same from the folder file as just loaded.
LockedFolders locked_folder_ids_of(std::span<const StoredFolder> folders);

// E-LOCK-01 "folder" when the folder is closed now.
Status ensure_folder_unlocked(std::string_view id);

// True when the recording lies in a folder closed now. Reads the index; when
// the index cannot be read, the record's own "folderId"; true when that
// fails too.
bool job_in_locked_folder(std::string_view recording_id);

// The block after this many wrong attempts in a row: none up to 4, then
// 30 s doubling up to 1,920 s.
std::optional<std::chrono::seconds> folder_backoff_after(std::uint32_t wrong_attempts) noexcept;

// Checks the password against the folder's lock hash (Argon2; run it on a
// blocking worker) and opens the folder on success. E-DATA-01 unknown
// folder; E-LOCK-02 "wait:N" while blocked; E-LOCK-02 wrong password or
// unreadable hash (counted); the load error of the folder file.
Status unlock_folder_with_password(std::string_view folder_id, std::string_view password);
// The same check without opening the folder (sharing it must leave it closed).
Status check_folder_password(std::string_view folder_id, std::string_view password);

// E-LOCK-02 while a folder's waiting period runs: the message carries
// "wait:<seconds>" after the text, so the page can tell the wait from a
// wrong password.
AppError folder_wait_error(std::uint64_t seconds);
inline Status folder_lock_key(std::string_view folder_id, std::string_view password) {
    return check_folder_password(folder_id, password);
}

// The shortest folder password, in Unicode scalar values.
inline constexpr std::size_t kMinFolderPasswordScalars = 4;

// Gives an open folder a lock with this password (Argon2id, hashed before
// any lock is taken; run it on a blocking worker) and closes it at once.
// E-LOCK-01 "folder" while it or a folder above it is closed; E-APP-03
// "password_short"; E-APP-01 when hashing fails; E-DATA-01 unknown folder;
// the folder file's errors.
Status set_folder_password(std::string_view id, std::string_view password);

// Opens the folder after the owner authenticated with `reason` shown, and
// clears its wrong attempts; whether it has a lock is not asked. E-DATA-01;
// E-LOCK-03 without owner authentication; E-LOCK-02 refused or no answer.
Status unlock_folder_by_owner(std::string_view id, std::string_view reason);

// A new password after owner authentication, without the old one. After a
// failed set the folder stays open with its old hash; after a successful
// one it is open for a fresh lifetime.
Status reset_folder_lock(std::string_view id, std::string_view password, std::string_view reason);

// Fills the app lock's slot for the unlock state.
void install_folder_lock_services();

}  // namespace dovar
