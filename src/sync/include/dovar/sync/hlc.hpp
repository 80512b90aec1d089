#pragma once
// The hybrid logical clock of sync. Stamps are texts compared byte-wise:
// milliseconds (16 digits at least), counter (5 digits), node id, joined by
// hyphens. One clock per process behind the clock lock.
//
// Lock order of the sync side: the journal lock may be held while the clock
// lock is taken, never the reverse. The sync-state, key-store and entity-key
// locks are independent of these and of each other; none of them is taken
// while another is held.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dovar/common/clock.hpp"

namespace dovar::sync {

// The largest counter a stamp's text holds.
inline constexpr std::uint32_t kHlcCounterMax = 99'999;

struct HlcParts {
    std::string node;
    std::uint64_t ms = 0;
    std::uint32_t counter = 0;
    bool operator==(const HlcParts&) const = default;
};

std::string format_hlc(std::uint64_t ms, std::uint32_t counter, std::string_view node);
// Split at the first two hyphens; the node may hold further hyphens or be empty.
std::optional<HlcParts> parse_hlc(std::string_view text);

// A stamp later than every stamp issued or observed before. When the counter
// would pass what the text holds, the milliseconds move on by one instead.
std::string next_sync_clock();
// Folds a peer's stamp into the clock; a text that does not parse, or a clock
// not yet started, changes nothing.
void observe_remote_clock(std::string_view stamp);

// The text of the clock's last stamp; an empty node before the clock starts.
std::string current_sync_clock_text();

// The wall clock that the sync side reads (the system clock unless a test set another).
const Clock& sync_wall_clock() noexcept;

namespace sync_clock_detail {
// Used by the journal while it holds its lock.
struct ClockState {
    bool initialised = false;
    std::string node;
    std::uint64_t ms = 0;
    std::uint32_t counter = 0;
};
ClockState read_clock();
// Enabling: the node given, the saved (ms, counter) or 0/0; with the node of
// the running clock, the later of the saved and the running state.
void restore_clock(std::string_view node, std::optional<HlcParts> saved);
}  // namespace sync_clock_detail

namespace testing {
// Null restores the system clock.
void set_sync_wall_clock(const Clock* clock) noexcept;
// Back to the process-start state: not initialised.
void reset_sync_clock();
}  // namespace testing

}  // namespace dovar::sync
