#pragma once
// The journal of local changes waiting for a push: at most one entry per
// object, stamped with the sync clock, kept in "journal.bin" of the folder
// "sync". While the sync-active flag is off nothing is recorded.
//
// The journal lock guards the in-memory book and every write of the file;
// the clock lock (hlc.hpp) may be taken while it is held, never the reverse.
// Store writers call in after releasing their own store lock, and the
// journal never takes a store lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/storage/sync_hook.hpp"

namespace dovar::sync {

using storage::ObjectKind;

struct JournalEntry {
    std::string id;  // a version-7 UUID, new for every recorded change
    ObjectKind kind = ObjectKind::Recording;
    std::string object;  // the object id, or "*" for every object of the kind
    std::string hlc;

    bool operator==(const JournalEntry&) const = default;
};

struct JournalBook {
    std::map<std::string, JournalEntry> entries;  // by journal_key
    std::optional<std::string> clock;             // the clock at the last save

    bool operator==(const JournalBook&) const = default;
};

inline constexpr std::string_view kEveryObject = "*";

// The folder "sync" of the data folder, and the journal file in it.
std::filesystem::path sync_folder_path();
std::filesystem::path journal_path();
// Creates the folder "sync"; E-APP-02 with the I/O detail.
Status ensure_sync_folder();

// "person:<id>", "profile:*".
std::string journal_key(ObjectKind kind, std::string_view object);

// Compact JSON of the file, and its reader (object or array forms).
SecureBytes write_journal_json(const JournalBook& book);
Result<JournalBook> read_journal_json(std::string_view text);

// Never fails towards the caller: a failed save keeps the entry in memory
// for the next save.
void record_sync_change(ObjectKind kind, std::optional<std::string_view> id = std::nullopt) noexcept;

// On: raises the flag, loads the file (anything unreadable counts as empty
// and is left as it is) and restores the clock with `node`. Off: lowers the
// flag, empties the journal and deletes the file; the clock keeps its state.
void set_sync_journal_enabled(bool enabled, std::string_view node);

// Every entry in key order; empty while the journal is not loaded.
std::vector<JournalEntry> snapshot_sync_journal();
// Removes the entry under the pushed entry's key only when it is still that
// entry (same id), then saves; save errors are ignored.
void remove_pushed_journal_entry(const JournalEntry& pushed);
// The later stamp of the object's entry and of its kind's "*" entry.
std::optional<std::string> pending_journal_clock(ObjectKind kind, std::string_view object_id);

// A change without object id for every kind, in the order a first push
// wants them: member, folders, person, type, template, profile, recording,
// audio, document, reservation, knowledge-source, knowledge-state,
// knowledge-graph, dossier, conflict.
void mark_all_kinds_for_sync();

// The app lock's steps: drop the in-memory journal; then, while sync is
// active, enable journaling again with the node of the running clock.
void drop_sync_journal();
void restart_sync_journal_after_drop();

// Woken after every recorded change once the sync service has started; empty
// until then.
void set_sync_worker_wake(std::function<void()> wake);

namespace testing {
// Flag off, journal not loaded, no wake-up, clock not started.
void reset_sync_journal();
bool sync_journal_loaded();
}  // namespace testing

}  // namespace dovar::sync
