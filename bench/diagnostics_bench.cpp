// The diagnostics log against its baselines, each pair in the same run:
//   LogEvent                  steady-state log_diagnostic_event
//   SealBase64Append          seal the same record JSON, base64 it, open-append-close
//                             (target: LogEvent at most 2x)
//   ResumeFullDayFile         the first event of a run on a full 5 MiB day file
//   OpenAllLines              decode and open every line of that file with AES-256-GCM
//                             (target: ResumeFullDayFile at most 2x)
//   ReadDiagnosticLog         read_diagnostic_log over 30 files of 5 MiB
//   OpenAllLinesOf30Files     the raw opening of the same lines
//                             (target: ReadDiagnosticLog at least half the throughput,
//                              counter peak_per_raw below 2)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dovar/common/base64.hpp"
#include "dovar/common/bytes.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_export.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/sealed.hpp"
#include "bench_data_folder.h"
#include "store_labels.h"

#include "heap_peak.h"

namespace {

using namespace dovar;
using namespace dovar::storage;
namespace fs = std::filesystem;

// 2025-03-07T12:00:00Z: the day of the full file.
constexpr std::uint64_t kFullDayMs = 1'741'348'800'000;

// A typical step event of a dictation.
DiagnosticEvent step_event() {
    return StepFinishedEvent{"3e0f1a2b-4c5d-4e6f-8a7b-9c0d1e2f3a4b", "vorgang", "asr", true, 1834, std::nullopt,
                             {{"words", 42.0}, {"seconds", 12.5}}};
}

struct Environment {
    bench_support::BenchDataFolder folder{"dovar-diag-bench"};
    fs::path steady;  // data folder of the steady-state pair
    fs::path full;    // data folder holding one full day file
    fs::path month;   // data folder holding 30 full day files
    fs::path full_file;
    std::uint64_t month_bytes = 0;

    Environment() {
        bench_support::keep_heap_mapped();
        folder.make_data_key();
        steady = folder.root() / "steady";
        full = folder.root() / "full";
        month = folder.root() / "month";
        for (const auto& d : {steady, full, month}) fs::create_directories(d / kDiagnosticsFolder);

        // One day file just over the limit, written by the writer itself.
        set_data_folder(full);
        FakeClock clock(kFullDayMs);
        full_file = full / kDiagnosticsFolder / diagnostics_day_file_name(kFullDayMs);
        testing::reset_diagnostics_writer();
        while (!fs::exists(full_file) || fs::file_size(full_file) <= kDiagnosticsDayFileLimit) {
            if (!log_diagnostic_event(step_event(), clock)) std::abort();
        }
        for (int day = 1; day <= 30; ++day) {
            char name[32];
            std::snprintf(name, sizeof name, "diagnose-2025-01-%02d.log", day);
            fs::copy_file(full_file, month / kDiagnosticsFolder / name);
            month_bytes += fs::file_size(full_file);
        }
    }
};

Environment& env() {
    static Environment e;
    return e;
}

std::vector<std::uint8_t> read_all(const fs::path& p) {
    std::vector<std::uint8_t> out(fs::file_size(p));
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t used = 0;
    while (used < out.size()) {
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(used);
    return out;
}

// Every line base64-decoded and opened with one cipher; the bytes opened.
std::size_t open_all_lines(const fs::path& file, AesGcmCipher& cipher) {
    const auto bytes = read_all(file);
    std::size_t opened = 0;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t lf = pos;
        while (lf < bytes.size() && bytes[lf] != '\n') ++lf;
        auto sealed = base64_decode(Base64::Standard, as_text(ByteSpan(bytes).subspan(pos, lf - pos)));
        auto plain = cipher.open(*sealed, as_bytes(labels::kDiagnosticsLog));
        opened += plain->size();
        pos = lf + 1;
    }
    return opened;
}

void LogEvent(benchmark::State& state) {
    env();
    set_data_folder(env().steady);
    testing::reset_diagnostics_writer();
    const DiagnosticEvent event = step_event();
    const fs::path file = env().steady / kDiagnosticsFolder / diagnostics_day_file_name(system_clock().now_ms());
    std::int64_t n = 0;
    for (auto _ : state) {
        if (!log_diagnostic_event(event)) return state.SkipWithError("write failed");
        if (++n % 4096 == 0) {
            // Stay below the size limit: drop the file (the writer recreates it).
            state.PauseTiming();
            fs::remove(file);
            state.ResumeTiming();
        }
    }
    fs::remove_all(env().steady / kDiagnosticsFolder);
    fs::create_directories(env().steady / kDiagnosticsFolder);
}
BENCHMARK(LogEvent);

void SealBase64Append(benchmark::State& state) {
    env();
    // The record JSON of LogEvent's event, as the writer makes it.
    const std::string record = "{\"seq\":12345,\"ts\":1741348800000,\"prev\":\"" + std::string(kDiagnosticsGenesis) +
                               "\",\"event\":" + diagnostic_event_json(step_event()) + "}";
    const fs::path file = env().steady / kDiagnosticsFolder / "reference.log";
    std::int64_t n = 0;
    for (auto _ : state) {
        auto sealed = seal_with_data_key(as_bytes(record), labels::kDiagnosticsLog);
        std::string line = base64_encode(Base64::Standard, *sealed);
        line.push_back('\n');
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return state.SkipWithError("append failed");
        ::close(fd);
        if (++n % 4096 == 0) {
            state.PauseTiming();
            fs::remove(file);
            state.ResumeTiming();
        }
    }
    fs::remove(file);
}
BENCHMARK(SealBase64Append);

void ResumeFullDayFile(benchmark::State& state) {
    env();
    set_data_folder(env().full);
    FakeClock clock(kFullDayMs);
    const DiagnosticEvent event = step_event();
    for (auto _ : state) {
        // A fresh process: the event resumes the full file, then is dropped by the limit.
        testing::reset_diagnostics_writer();
        if (!log_diagnostic_event(event, clock)) return state.SkipWithError("resume failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(env().full_file)));
}
BENCHMARK(ResumeFullDayFile)->Unit(benchmark::kMillisecond);

void OpenAllLines(benchmark::State& state) {
    env();
    for (auto _ : state) {
        auto cipher = data_key_cipher();
        benchmark::DoNotOptimize(open_all_lines(env().full_file, *cipher));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(env().full_file)));
}
BENCHMARK(OpenAllLines)->Unit(benchmark::kMillisecond);

void ReadDiagnosticLog(benchmark::State& state) {
    env();
    set_data_folder(env().month);
    double peak_ratio = 0;
    for (auto _ : state) {
        const std::int64_t base = g_heap_now.load();
        g_heap_peak.store(base);
        auto log = read_diagnostic_log();
        if (!log) return state.SkipWithError("read failed");
        benchmark::DoNotOptimize(log->size());
        const double peak = static_cast<double>(g_heap_peak.load() - base);
        peak_ratio = std::max(peak_ratio, peak / static_cast<double>(env().month_bytes));
    }
    state.counters["peak_per_raw"] = peak_ratio;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * env().month_bytes));
}
BENCHMARK(ReadDiagnosticLog)->Unit(benchmark::kMillisecond);

void OpenAllLinesOf30Files(benchmark::State& state) {
    env();
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(env().month / kDiagnosticsFolder)) files.push_back(e.path());
    for (auto _ : state) {
        auto cipher = data_key_cipher();
        std::size_t opened = 0;
        for (const auto& f : files) opened += open_all_lines(f, *cipher);
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * env().month_bytes));
}
BENCHMARK(OpenAllLinesOf30Files)->Unit(benchmark::kMillisecond);

}  // namespace
