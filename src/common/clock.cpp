/*
 * Reads wall time and monotonic time from the standard clocks, and hands out one shared
 * SystemClock that is created on first use.
 */
#include "dovar/common/clock.hpp"

namespace dovar {

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Cast to unsigned, a negative count would become a huge time.
    if (ns < 0) return 0;
    return static_cast<std::uint64_t>(ns) / 1'000'000;
}

std::uint64_t SystemClock::now_ms() const { return unix_ms(std::chrono::system_clock::now()); }

MonotonicTime SystemClock::monotonic() const { return std::chrono::steady_clock::now(); }

const Clock& system_clock() noexcept {
    static const SystemClock clock;
    return clock;
}

}  // namespace dovar

