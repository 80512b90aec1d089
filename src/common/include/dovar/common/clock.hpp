#pragma once
// Time sources. Code that reads the time takes a Clock so that tests can
// drive it with FakeClock.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace dovar {

using MonotonicTime = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    // Wall time in milliseconds since the Unix epoch; 0 before 1970.
    virtual std::uint64_t now_ms() const = 0;
    virtual MonotonicTime monotonic() const = 0;
};

class SystemClock final : public Clock {
public:
    std::uint64_t now_ms() const override;
    MonotonicTime monotonic() const override;
};

// The process-wide system clock.
const Clock& system_clock() noexcept;

// Wall time of std::chrono::system_clock as milliseconds since the epoch
// (seconds × 1000 + nanoseconds ÷ 1,000,000); 0 before 1970.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t) noexcept;

// A clock that moves only when told; safe to read from several threads.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::uint64_t wall_ms = 0) noexcept : wall_ms_(wall_ms) {}

    std::uint64_t now_ms() const override { return wall_ms_.load(std::memory_order_relaxed); }
    MonotonicTime monotonic() const override {
        return MonotonicTime(std::chrono::nanoseconds(mono_ns_.load(std::memory_order_relaxed)));
    }

    void set_ms(std::uint64_t wall_ms) noexcept { wall_ms_.store(wall_ms, std::memory_order_relaxed); }
    // Moves both the wall and the monotonic time forward.
    void advance(std::chrono::milliseconds by) noexcept {
        wall_ms_.fetch_add(static_cast<std::uint64_t>(by.count()), std::memory_order_relaxed);
        mono_ns_.fetch_add(std::chrono::nanoseconds(by).count(), std::memory_order_relaxed);
    }
    void advance_monotonic(std::chrono::nanoseconds by) noexcept {
        mono_ns_.fetch_add(by.count(), std::memory_order_relaxed);
    }

private:
    std::atomic<std::uint64_t> wall_ms_;
    std::atomic<std::int64_t> mono_ns_{0};
};

}  // namespace dovar
