/*
 * Decides which folders are closed now and runs the password and owner checks that open them. The
 * locks are hashes in the folder file, while openings and wrong-attempt counts live only in one
 * process-wide state behind its own mutex. A query loads the folders, drops lapsed openings and
 * spreads each locked, unopened folder over its subtree. A password attempt is claimed first, then
 * verified, and only success clears the count and may open the folder. Where the folder-store lock
 * is held too, it is taken before the state's mutex.
 */
#include "dovar/library/folder_lock.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "dovar/common/utf8.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/phc.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/platform/owner_auth.hpp"
#include "dovar/storage/cache_drop.hpp"
#include "dovar/storage/damaged.hpp"

namespace dovar {
namespace {

// Null means the system clock. The pointer is not owned, so a clock set here must outlive its use.
std::atomic<const Clock*> g_clock{nullptr};

MonotonicTime now() {
    // Pairs with the release store in set_folder_lock_clock: a thread that sees the pointer also
    // sees the finished clock behind it.
    const Clock* c = g_clock.load(std::memory_order_acquire);
    return (c != nullptr ? *c : system_clock()).monotonic();
}

}  // namespace

void set_folder_lock_clock(const Clock* clock) { g_clock.store(clock, std::memory_order_release); }

std::optional<std::chrono::seconds> folder_backoff_after(std::uint32_t wrong_attempts) noexcept {
    if (wrong_attempts <= kFreeFolderAttempts) return std::nullopt;
    // The return above leaves at least 5 here, so the unsigned subtraction cannot wrap. 5 wrong
    // attempts give 30 s << 0 = 30 s, 6 give 60 s, and 11 or more stay at 30 s << 6 = 1,920 s. The
    // 5 is kFreeFolderAttempts + 1 and must follow it.
    const std::uint32_t doublings = std::min<std::uint32_t>(wrong_attempts - 5, 6);
    return std::chrono::seconds(30LL << doublings);
}

// Starts a fresh lifetime even for a folder already open, and ends a running block along with the
// count. Whether the id names a folder is left to the caller.
void FolderUnlockState::mark_folder_unlocked(std::string_view id) {
    const MonotonicTime t = now();
    std::lock_guard lock(mutex_);
    failures_.erase(std::string(id));
    unlocked_.insert_or_assign(std::string(id), t);
}

void FolderUnlockState::forget_folder_unlock(std::string_view id) {
    std::lock_guard lock(mutex_);
    unlocked_.erase(std::string(id));
}

void FolderUnlockState::touch_unlocked_folders() {
    const MonotonicTime t = now();
    std::lock_guard lock(mutex_);
    for (auto& [id, at] : unlocked_) at = t;
}

void FolderUnlockState::relock_all_folders() {
    std::lock_guard lock(mutex_);
    unlocked_.clear();
}

std::unordered_set<std::string> FolderUnlockState::locked_folder_ids_for(std::span<const StoredFolder> folders) {
    const MonotonicTime t = now();
    std::lock_guard lock(mutex_);
    // An entry can be stamped later than `t`, because the clock is read before the mutex is taken;
    // such an entry is kept and no difference is formed. Opened at 100 s, a folder is still open
    // at 999 s and dropped at 1,000 s.
    std::erase_if(unlocked_, [&](const auto& entry) { return entry.second <= t && t - entry.second >= kFolderUnlockLifetime; });
    std::unordered_set<std::string_view> closed;
    for (const auto& f : folders) {
        if (f.lockHash && !unlocked_.contains(f.id)) closed.insert(f.id);
    }
    // Being open does not lift a folder out of a closed one: with A locked and B inside it opened,
    // B is still in the result through A. `closed` only views ids in `folders`; the result holds
    // its own strings.
    return folder_subtrees_of(folders, closed);
}

std::optional<std::uint64_t> FolderUnlockState::claim_attempt(std::string_view id) {
    const MonotonicTime t = now();
    std::lock_guard lock(mutex_);
    // Creates a zero count at a folder's first attempt.
    auto& entry = failures_[std::string(id)];
    if (entry.blocked_until && *entry.blocked_until > t) {
        // Rounded up, so that a caller who waits the reported time is not refused again: 29.2 s
        // left is reported as 30.
        const auto whole = std::chrono::ceil<std::chrono::seconds>(*entry.blocked_until - t).count();
        return static_cast<std::uint64_t>(std::max<std::int64_t>(whole, 1));
    }
    // Stops at the maximum, since a wrap to 0 would hand out free attempts again.
    if (entry.count < UINT32_MAX) ++entry.count;
    // The fifth attempt is itself still checked; the block it starts holds back the sixth for 30
    // s. The count outlives the block, so a wrong sixth attempt then starts 60 s.
    if (const auto block = folder_backoff_after(entry.count)) entry.blocked_until = t + *block;
    return std::nullopt;
}

// Removes the block with the count. This matters for a right fifth attempt, whose own claim has
// just started a block.
void FolderUnlockState::clear_failures(std::string_view id) {
    std::lock_guard lock(mutex_);
    failures_.erase(std::string(id));
}

std::optional<FolderUnlockFailures> FolderUnlockState::failures_of(std::string_view id) {
    std::lock_guard lock(mutex_);
    const auto it = failures_.find(std::string(id));
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

// Looks only at the map: a lapsed opening still counts here until locked_folder_ids_for drops it.
bool FolderUnlockState::is_open_entry(std::string_view id) {
    std::lock_guard lock(mutex_);
    return unlocked_.contains(std::string(id));
}

void FolderUnlockState::reset_for_testing() {
    std::lock_guard lock(mutex_);
    unlocked_.clear();
    failures_.clear();
}

FolderUnlockState& folder_unlock_state() {
    static FolderUnlockState state;
    return state;
}

void mark_folder_unlocked(std::string_view id) { folder_unlock_state().mark_folder_unlocked(id); }
void forget_folder_unlock(std::string_view id) { folder_unlock_state().forget_folder_unlock(id); }
void touch_unlocked_folders() { folder_unlock_state().touch_unlocked_folders(); }
void relock_all_folders() { folder_unlock_state().relock_all_folders(); }
std::unordered_set<std::string> locked_folder_ids_for(std::span<const StoredFolder> folders) {
    return folder_unlock_state().locked_folder_ids_for(folders);
}

LockedFolders locked_folder_ids() {
    auto folders = load_folders();
    if (!folders) {
        // A folder file that exists but cannot be read hides every folder.
        LockedFolders out;
        out.all = true;
        return out;
    }
    return locked_folder_ids_of(*folders);
}

LockedFolders locked_folder_ids_of(std::span<const StoredFolder> folders) {
    LockedFolders out;
    out.ids = locked_folder_ids_for(folders);
    if (folders_were_reset()) {
        // Set even when `folders` is empty: every id then counts as closed and none() is false, so
        // callers do not skip their check.
        out.known.emplace();
        for (const auto& f : folders) out.known->insert(f.id);
    }
    return out;
}

namespace {

// The remembered answer of folders_were_reset, so that the directory is searched once per folder
// file path and not at each lock query.
struct ResetMark {
    std::mutex mutex;
    std::filesystem::path folder;  // the data folder the answer is for
    bool reset = false;
};

ResetMark& reset_mark() {
    static ResetMark m;
    return m;
}

}  // namespace

bool folders_were_reset() {
    const std::filesystem::path file = folders_path();
    auto& m = reset_mark();
    std::lock_guard lock(m.mutex);
    // Also true on the first call, when the remembered path is empty. A changed data folder gives
    // another path and thus a new search.
    if (m.folder != file) {
        m.folder = file;
        m.reset = false;
        const std::string prefix = file.filename().string() + std::string(storage::kDamagedMarker);
        std::error_code ec;
        for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().starts_with(prefix)) {
                m.reset = true;
                break;
            }
        }
    }
    return m.reset;
}

// Needed because folders_were_reset may already have remembered "no" for this path and would not
// search again. Setting the path too makes the next query answer without a search.
void note_folders_reset() {
    auto& m = reset_mark();
    std::lock_guard lock(m.mutex);
    m.folder = folders_path();
    m.reset = true;
}

// An unknown id passes unless the folders were reset, so callers that need the folder to exist
// check that themselves.
Status ensure_folder_unlocked(std::string_view id) {
    if (locked_folder_ids().contains(id)) return fail(ErrorCode::E_LOCK_01, "folder");
    return {};
}

bool job_in_locked_folder(std::string_view recording_id) {
    const LockedFolders locked = locked_folder_ids();
    // Saves reading the index when no id can count as closed; after a reset or with an unreadable
    // folder file none() is false and the search goes on.
    if (locked.none()) return false;
    if (auto rows = load_index()) {
        for (const auto& row : *rows) {
            if (row.id == recording_id) return row.folderId && locked.contains(*row.folderId);
        }
        return false;
    }
    auto record = load_vorgang(recording_id);
    if (!record) return true;
    return record->folderId && locked.contains(*record->folderId);
}

AppError folder_wait_error(std::uint64_t seconds) {
    AppError e = app_error_with_detail(ErrorCode::E_LOCK_02, "wait:" + std::to_string(seconds));
    // The catalogue's text holds no {detail}; the wait must still reach the page.
    if (e.message.find("wait:") == std::string::npos) e.message += " (wait:" + std::to_string(seconds) + ")";
    return e;
}

namespace {

// True when the folder has a lock and the password opened it; false for a
// folder without one.
Result<bool> verify_folder_password(std::string_view folder_id, std::string_view password) {
    auto folders = load_folders();
    if (!folders) return std::unexpected(std::move(folders.error()));
    const StoredFolder* folder = nullptr;
    for (const auto& f : *folders) {
        if (f.id == folder_id) {
            folder = &f;
            break;
        }
    }
    if (folder == nullptr) return fail(ErrorCode::E_DATA_01);
    // Without a lock no password is checked and no attempt counted.
    if (!folder->lockHash) return false;
    auto& state = folder_unlock_state();
    // Counted before the check, so that parallel attempts cannot all pass
    // the block while each one's hash is still being computed.
    if (const auto wait = state.claim_attempt(folder_id)) return std::unexpected(folder_wait_error(*wait));
    // A wrong password leaves the claimed attempt counted and any block it started running.
    if (!phc_verify(*folder->lockHash, password)) return fail(ErrorCode::E_LOCK_02);
    state.clear_failures(folder_id);
    return true;
}

}  // namespace

// Succeeds for a right password and for a folder without a lock alike. A right one clears the
// wrong attempts, but no opening is entered.
Status check_folder_password(std::string_view folder_id, std::string_view password) {
    auto checked = verify_folder_password(folder_id, password);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return {};
}

Status unlock_folder_with_password(std::string_view folder_id, std::string_view password) {
    auto checked = verify_folder_password(folder_id, password);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // False means there was no lock to open, so no opening is entered.
    if (*checked) mark_folder_unlocked(folder_id);
    return {};
}

Status set_folder_password(std::string_view id, std::string_view password) {
    if (auto open = ensure_folder_unlocked(id); !open) return open;
    // Counts characters as scalars, not bytes: "äöü" in composed form is 6 bytes but 3 scalars and
    // is refused.
    if (utf8_count_scalars(password) < kMinFolderPasswordScalars) return fail(ErrorCode::E_APP_03, "password_short");
    // Argon2 takes its time and memory: never under a lock.
    auto hash = phc_hash_password(password);
    if (!hash) return fail(ErrorCode::E_APP_01);
    return modify_folders([&](std::vector<StoredFolder>& folders) -> Result<ListChange> {
        const auto it = std::find_if(folders.begin(), folders.end(), [&](const StoredFolder& f) { return f.id == id; });
        // The folder is looked up in the list loaded under the lock, so one deleted during the
        // hashing is noticed here.
        if (it == folders.end()) return fail(ErrorCode::E_DATA_01);
        it->lockHash = *hash;
        // Inside the folder-store lock, as every user of both locks nests them.
        forget_folder_unlock(id);
        return ListChange::Save;
    });
}

Status unlock_folder_by_owner(std::string_view id, std::string_view reason) {
    auto folders = load_folders();
    if (!folders) return std::unexpected(std::move(folders.error()));
    // Asked before the prompt, so that the owner is not bothered for a folder that does not exist.
    if (std::none_of(folders->begin(), folders->end(), [&](const StoredFolder& f) { return f.id == id; })) {
        return fail(ErrorCode::E_DATA_01);
    }
    // Taken from system_clock() and not from now(): a clock set for the unlock state does not
    // shift this deadline.
    const MonotonicTime deadline = system_clock().monotonic() + platform::kOwnerAuthTimeout;
    if (auto owner = platform::owner_auth()->authenticate(reason, deadline); !owner) return owner;
    mark_folder_unlocked(id);
    return {};
}

Status reset_folder_lock(std::string_view id, std::string_view password, std::string_view reason) {
    // Must come first, because set_folder_password refuses a closed folder. It opens only this
    // folder: inside another closed one, the set below still fails with E_LOCK_01.
    if (auto owner = unlock_folder_by_owner(id, reason); !owner) return owner;
    if (auto set = set_folder_password(id, password); !set) return set;
    // Setting the password closed the folder again; this opens it for the owner who has just
    // authenticated.
    mark_folder_unlocked(id);
    return {};
}

void install_folder_lock_services() {
    // Relocking leaves the wrong-attempt counts, so running this slot does not cut a waiting
    // period short.
    storage::set_lock_cache_drop(storage::LockCacheSlot::unlocked_folders, [] { relock_all_folders(); });
}

}  // namespace dovar
