// The command selection against its baseline, both in the same run:
//   GateAndLookup    the lock gate's decision plus the name lookup, over all 226
//                    names from the main window with the app unlocked
//   BinarySearch     std::lower_bound over a sorted std::array<std::string_view>
//                    of the same names
//   (target: GateAndLookup at most 2x BinarySearch; counter allocs 0)
// The lock check is a stand-in that answers "unlocked": its own cost is
// measured with the app lock.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string_view>
#include <vector>

#include "dovar/commands/command_table.hpp"
#include "dovar/commands/dispatch.hpp"

namespace {
std::atomic<std::int64_t> g_allocs{0};
void* counted_alloc(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using dovar::commands::command_table;
using dovar::commands::kCommandCount;

bool unlocked() { return false; }

// The names in a shuffled order, so that neither side gets a predictable branch.
const std::vector<std::string_view>& probe_order() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> v;
        for (const auto& c : command_table()) v.push_back(c.name);
        std::mt19937 rng(226);
        std::shuffle(v.begin(), v.end(), rng);
        return v;
    }();
    return names;
}

const std::array<std::string_view, kCommandCount>& sorted_names() {
    static const std::array<std::string_view, kCommandCount> names = [] {
        std::array<std::string_view, kCommandCount> a{};
        for (std::size_t i = 0; i < kCommandCount; ++i) a[i] = command_table()[i].name;
        std::sort(a.begin(), a.end());
        return a;
    }();
    return names;
}

void GateAndLookup(benchmark::State& state) {
    const auto& probes = probe_order();
    const std::int64_t before = g_allocs.load();
    for (auto _ : state) {
        for (std::string_view name : probes) {
            bool pass = dovar::commands::gate_allows(name, "main", &unlocked);
            benchmark::DoNotOptimize(pass);
            auto index = dovar::commands::find_command(name);
            benchmark::DoNotOptimize(index);
        }
    }
    state.counters["allocs"] = static_cast<double>(g_allocs.load() - before);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * probes.size()));
}
BENCHMARK(GateAndLookup);

void BinarySearch(benchmark::State& state) {
    const auto& probes = probe_order();
    const auto& sorted = sorted_names();
    for (auto _ : state) {
        for (std::string_view name : probes) {
            auto it = std::lower_bound(sorted.begin(), sorted.end(), name);
            bool found = it != sorted.end() && *it == name;
            benchmark::DoNotOptimize(found);
            benchmark::DoNotOptimize(it);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * probes.size()));
}
BENCHMARK(BinarySearch);

}  // namespace
