// The one lock check runs on every command and every audio request. Budget:
// at most 3x an uncontended std::mutex lock/unlock plus one
// steady_clock::now(), measured in the same run, and no allocation.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>

#include "dovar/storage/app_lock.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counting allocator: every allocation of the process passes here.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double ns_per_call(F&& f) {
    constexpr int kCalls = 2'000'000;
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) f();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCalls;
}

std::mutex g_mutex;

void baseline() {
    std::lock_guard lock(g_mutex);
    benchmark::DoNotOptimize(Clock::now());
}

void BM_MutexAndSteadyNow(benchmark::State& state) {
    for (auto _ : state) baseline();
}
BENCHMARK(BM_MutexAndSteadyNow);

void check(benchmark::State& state, bool enabled) {
    dovar::storage::apply_lock_config({enabled, 60});
    (void)dovar::storage::is_app_locked();  // the state is created on first use
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(dovar::storage::is_app_locked());
    const std::uint64_t allocations = g_allocations.load() - before;

    // Both measured here, one after the other, on the same machine state.
    const double base = ns_per_call(baseline);
    const double own = ns_per_call([] { benchmark::DoNotOptimize(dovar::storage::is_app_locked()); });
    const double ratio = own / base;
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["ratio_to_budget_base"] = ratio;
    if (allocations != 0) state.SkipWithError("is_app_locked allocated");
    if (ratio > 3.0) state.SkipWithError("is_app_locked costs more than 3x mutex + steady_clock::now()");
}

// The hot path: the lock on and unlocked, so the idle rule reads the clock.
void BM_IsAppLockedOn(benchmark::State& state) { check(state, true); }
BENCHMARK(BM_IsAppLockedOn);

void BM_IsAppLockedOff(benchmark::State& state) { check(state, false); }
BENCHMARK(BM_IsAppLockedOff);

}  // namespace
