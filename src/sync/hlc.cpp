/*
 * Keeps one process-wide hybrid logical clock, a millisecond time, a counter and a node name, and
 * writes it as text stamps. Issuing a stamp, observing a remote one and restoring a saved one all
 * change the same state under one mutex. Wall time only pushes the clock forward; when it stands
 * still or goes back, the counter grows instead. Remote stamps count only once the clock has been
 * started, by a restore or by the first stamp issued.
 */
#include "dovar/sync/hlc.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <mutex>
#include <tuple>

namespace dovar::sync {
namespace {

// Not owned: a clock set here must outlive its use. Null means the system clock.
std::atomic<const Clock*> g_wall{nullptr};

struct ClockCell {
    std::mutex mutex;
    sync_clock_detail::ClockState state;
};

ClockCell& cell() {
    static ClockCell c;
    return c;
}

// Callers hold the cell's mutex.
void start_if_needed(sync_clock_detail::ClockState& s) {
    if (s.initialised) return;
    s = {true, "local", 0, 0};
}

// Both overloads stop at the type's maximum, because wrapping to 0 would turn the clock back.
std::uint32_t add_one(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }
std::uint64_t add_one(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

// A counter past what the text holds would make every later stamp of this
// millisecond the same text: move to the next millisecond instead.
void carry(sync_clock_detail::ClockState& s) {
    if (s.counter > kHlcCounterMax) {
        s.ms = add_one(s.ms);
        s.counter = 0;
    }
}

template <class T>
bool parse_number(std::string_view text, T& out) {
    // One leading plus is accepted, so "+7" reads as 7, while "+" and "++7" fail.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    // Digits alone can still overflow the target type; from_chars then reports an error and the
    // number is refused.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

const Clock& sync_wall_clock() noexcept {
    const Clock* c = g_wall.load(std::memory_order_acquire);
    return c != nullptr ? *c : system_clock();
}

// Zero padding to 16 and 5 digits makes text order follow time, then counter: 1700, 3 and "a" give
// "0000000000001700-00003-a".
std::string format_hlc(std::uint64_t ms, std::uint32_t counter, std::string_view node) {
    char ms_digits[24];
    char counter_digits[16];
    const auto ms_end = std::to_chars(ms_digits, ms_digits + sizeof ms_digits, ms).ptr;
    const auto c_end =
        std::to_chars(counter_digits, counter_digits + sizeof counter_digits, std::min(counter, kHlcCounterMax)).ptr;
    const std::size_t ms_len = static_cast<std::size_t>(ms_end - ms_digits);
    const std::size_t c_len = static_cast<std::size_t>(c_end - counter_digits);
    std::string out;
    out.reserve(16 + 1 + 5 + 1 + node.size());
    if (ms_len < 16) out.append(16 - ms_len, '0');
    out.append(ms_digits, ms_len);
    out += '-';
    if (c_len < 5) out.append(5 - c_len, '0');
    out.append(counter_digits, c_len);
    out += '-';
    out.append(node);
    return out;
}

std::optional<HlcParts> parse_hlc(std::string_view text) {
    const auto first = text.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = text.find('-', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    HlcParts out;
    if (!parse_number(text.substr(0, first), out.ms)) return std::nullopt;
    if (!parse_number(text.substr(first + 1, second - first - 1), out.counter)) return std::nullopt;
    // Only the first two hyphens separate, so "5-2-a-b" has the node "a-b". The node may be empty.
    out.node = std::string(text.substr(second + 1));
    return out;
}

std::string next_sync_clock() {
    const std::uint64_t now = sync_wall_clock().now_ms();
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    auto& s = c.state;
    start_if_needed(s);
    // With the state at 1000/4, a wall time of 1000 or 990 gives 1000/5, and 1001 gives 1001/0.
    if (now > s.ms) {
        s.ms = now;
        s.counter = 0;
    } else {
        s.counter = add_one(s.counter);
        carry(s);
    }
    return format_hlc(s.ms, s.counter, s.node);
}

void observe_remote_clock(std::string_view stamp) {
    const auto remote = parse_hlc(stamp);
    if (!remote) return;
    const std::uint64_t now = sync_wall_clock().now_ms();
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    auto& s = c.state;
    if (!s.initialised) return;
    const std::uint64_t m = std::max(now, s.ms);
    const std::uint64_t next = std::max(m, remote->ms);
    // Stays 0 when wall time is ahead of both stamps. Otherwise the counter passes that of
    // whichever side holds the newest time: local 1005/2 and remote 1005/7 at wall time 1000 give
    // 1005/8.
    std::uint32_t counter = 0;
    if (next == s.ms && next == remote->ms) {
        counter = add_one(std::max(s.counter, remote->counter));
    } else if (next == s.ms) {
        counter = add_one(s.counter);
    } else if (next == remote->ms) {
        counter = add_one(remote->counter);
    }
    s.ms = next;
    s.counter = counter;
    carry(s);
}

std::string current_sync_clock_text() {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    const auto& s = c.state;
    return format_hlc(s.ms, s.counter, s.node);  // no node before the clock starts
}

namespace sync_clock_detail {

ClockState read_clock() {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    return c.state;
}

void restore_clock(std::string_view node, std::optional<HlcParts> saved) {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    auto& s = c.state;
    std::uint64_t ms = saved ? saved->ms : 0;
    std::uint32_t counter = saved ? saved->counter : 0;
    // Re-enabling on the same device (the app lock) never moves the clock
    // below stamps it already issued or observed.
    if (s.initialised && s.node == node && std::tie(s.ms, s.counter) > std::tie(ms, counter)) {
        ms = s.ms;
        counter = s.counter;
    }
    s = {true, std::string(node), ms, counter};
    // A saved counter may exceed what the text holds.
    carry(s);
}

}  // namespace sync_clock_detail

namespace testing {

void set_sync_wall_clock(const Clock* clock) noexcept { g_wall.store(clock, std::memory_order_release); }

void reset_sync_clock() {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    c.state = {};
}

}  // namespace testing
}  // namespace dovar::sync
