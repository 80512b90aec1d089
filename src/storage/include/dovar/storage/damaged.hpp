#pragma once
// The one rule for a store file that exists but cannot be used: its bytes are
// kept beside it as "<name>.defekt-<ms>" before anything may write the store
// again, the store goes on from its empty value, a diagnostics event is
// written and the user is told once. A read that failed for a reason that may
// pass (the keyring locked, an I/O error) is not damage: the store must then
// refuse writes instead of starting from empty.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovar/common/error.hpp"

namespace dovar::storage {

// The marker between a damaged file's name and its time.
inline constexpr std::string_view kDamagedMarker = ".defekt-";
// The plain file of notices not yet handed to the main window, in the data folder.
inline constexpr std::string_view kDamageNoticeFile = "defekt.json";

// True for the answer of a file whose content cannot be used ("E-APP-03"):
// another key, a flipped bit, a cut or foreign file, a record that does not parse.
bool is_damage_error(const AppError& error) noexcept;

// Told of a store that is about to go on from its empty value, before its
// damaged file is moved aside: the sync side marks what the store held as
// not this device's to send until the vault's copy is read again. A failure
// leaves the file where it is, and the store is not written.
using StoreResetHook = std::function<Status(std::string_view store, const std::filesystem::path& file)>;
// Replaces the hook; an empty function removes it.
void set_store_reset_hook(StoreResetHook hook);

// Moves the file at `path` to the first free "<name>.defekt-<ms>" of its
// folder (ms the current time, counting up when taken), so the store reads as
// absent from now on; the bytes stay as they were. `store` is the store's
// fixed id ("profile", "folders", ...), which the notice and the diagnostics
// event name. The reset hook runs first. "E-APP-02" when the file cannot be
// moved: the store must then not be written. A file that is gone already
// answers "E-APP-02" as well.
Status set_aside_damaged_file(const std::filesystem::path& path, std::string_view store);

// The same bytes kept as "<name>.defekt-<ms>" while the file stays where it
// is, for a store that rebuilds its content elsewhere and replaces the file
// only once the rebuilt one is written: a write that fails then leaves the
// damaged file in place, and the next attempt rebuilds again. A copy an
// earlier attempt kept of the same file is not made again. "E-APP-02" when
// no copy can be made: the store must then not be written.
Status keep_damaged_copy(const std::filesystem::path& path, std::string_view store);

// For a store's read-change-write: `loaded` when it read or failed for a
// reason that may pass; after damage, the file set aside and `empty`, or the
// set-aside's error.
template <class T>
Result<T> recover_damaged(Result<T> loaded, const std::filesystem::path& path, std::string_view store,
                          T empty = T{}) {
    if (loaded || !is_damage_error(loaded.error())) return loaded;
    if (auto kept = set_aside_damaged_file(path, store); !kept) return std::unexpected(std::move(kept.error()));
    return empty;
}

// Before a store file is replaced by a writer that did not read it first: a
// file there that does not open under `label`, or whose plaintext `parses`
// refuses, is set aside; one that cannot be read for another reason refuses
// the write with the reader's error.
Status set_aside_before_write(const std::filesystem::path& path, std::string_view label, std::string_view store,
                              const std::function<bool(std::span<const std::uint8_t>)>& parses = {});

// For a store whose content exists nowhere else, which refuses a damaged file
// and leaves it in place: the user is told once of each version of the file
// (a notice marked refused, naming the file itself), and a diagnostics event
// is written. A file that is gone or reads as a different version since is
// told anew. Never fails the store's read.
void report_refused_damage(const std::filesystem::path& path, std::string_view store) noexcept;

// One damaged store file that was set aside, or refused and left in place.
struct DamageNotice {
    std::string store;  // the store's id
    std::string file;   // the kept copy (the damaged file when refused), relative to the data folder
    std::uint64_t ms = 0;
    bool refused = false;
    bool operator==(const DamageNotice&) const = default;
};

// The notices recorded since the main window last took them, oldest first.
std::vector<DamageNotice> pending_damage_notices();
// The same, and forgets them: the main window shows each one once.
std::vector<DamageNotice> take_damage_notices();

}  // namespace dovar::storage
