// A cached application icon against the least it must do: read the file and
// encode it as Base64.
//
// Counter: "vs_read_base64" is load_app_icon's time for an icon already in
// "cache/icons" divided by a plain read of the same file plus Base64 and the
// data-URL prefix, measured in the same run (at most 1.5).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench_data_folder.h"
#include "dovar/common/base64.hpp"
#include "dovar/processing/app_icon.hpp"

namespace {

using namespace dovar;
using Clock = std::chrono::steady_clock;

constexpr const char* kId = "org.example.Bench";

double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// About the size of a rendered 64 x 64 icon.
std::filesystem::path write_icon(const std::filesystem::path& data) {
    std::vector<char> bytes(9000);
    std::mt19937 rng(3);
    for (char& b : bytes) b = static_cast<char>(rng());
    const auto folder = data / "cache" / "icons";
    std::filesystem::create_directories(folder);
    const auto path = folder / (std::string(kId) + ".png");
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

double plain_seconds(const std::filesystem::path& path, std::int64_t iterations) {
    const auto begin = Clock::now();
    for (std::int64_t i = 0; i < iterations; ++i) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string url = "data:image/png;base64," + base64_encode(Base64::Standard, bytes);
        benchmark::DoNotOptimize(url.data());
    }
    return seconds_since(begin);
}

void BM_AppIconCached(benchmark::State& state) {
    bench_support::BenchDataFolder data("dovar-app-icon-bench");
    if (!data.ok()) std::abort();
    const auto path = write_icon(data.root());
    if (!processing::load_app_icon(kId)) std::abort();
    const auto begin = Clock::now();
    for (auto _ : state) {
        auto url = processing::load_app_icon(kId);
        benchmark::DoNotOptimize(url->data());
    }
    const double ours = seconds_since(begin);
    state.counters["vs_read_base64"] = ours / plain_seconds(path, state.iterations());
}
BENCHMARK(BM_AppIconCached)->Unit(benchmark::kMicrosecond);

}  // namespace
