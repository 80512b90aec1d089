// The export writers against zlib doing the bulk of their work alone.
//
// Counters: "vs_font_deflate" is the PDF of a two-hour transcript (2,000
// segments, 20,000 words) divided by compressing the two embedded font files
// once at the same level (at most 1.5); "vs_raw_deflate" is raw deflate's
// time over the same 16 MiB divided by the ZIP writer's for one Deflate entry
// of them, that is the writer's share of raw throughput (at least 0.9).

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_data_folder.h"
#include "raw_deflate.h"
#include "dovar/platform/export_target.hpp"
#include "dovar/processing/pdf_writer.hpp"
#include "dovar/processing/transcript_pdf.hpp"
#include "dovar/processing/zip_writer.hpp"

namespace {

using namespace dovar;
using namespace dovar::processing;
using Clock = std::chrono::steady_clock;

// Each benchmark times a writer of ours and then, after the measured loop, runs zlib over
// comparable input for the same number of iterations, so each ratio compares two totals and the
// iteration count cancels out. The inputs are generated from fixed words and a fixed seed, which
// keeps runs comparable. Failures abort the process, so no ratio is reported from a partial run.
double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// The segments fill the duration exactly: 2000 steps of 3.6 s make 7200 s, and the last one runs
// from 7196.4 to 7199.9. A change to the count or the step must keep durationSeconds in line.
Vorgang two_hour_meeting() {
    static const char* const words[] = {"Wir", "besprechen", "heute", "die", "Größe", "des", "Projekts", "und",
                                        "planen", "übermorgen"};
    Vorgang v;
    v.title = "Quartalsplanung mit dem ganzen Team";
    v.durationSeconds = 7200;
    v.recordedMs = 1'772'716'020'000;
    for (int i = 0; i < 2000; ++i) {
        Segment s;
        s.start = i * 3.6;
        s.end = s.start + 3.5;
        // Each segment holds all ten words, rotated by i: segment 0 starts with "Wir", segment 1
        // with "besprechen" and ends with "Wir". The texts therefore repeat every ten segments.
        for (int w = 0; w < 10; ++w) s.text += (w ? " " : "") + std::string(words[(i + w) % 10]);
        s.speaker = static_cast<std::uint32_t>(i % 3 == 0 ? 0 : 1);
        v.segments.push_back(std::move(s));
    }
    return v;
}

double font_deflate_seconds(std::int64_t iterations) {
    // Sized for inputs of up to 2 MiB and allocated before the clock starts. A font whose output
    // does not fit makes compress2 fail, which aborts.
    std::vector<Bytef> out(compressBound(1 << 21));
    const auto begin = Clock::now();
    for (std::int64_t i = 0; i < iterations; ++i) {
        for (const std::string_view font : {noto_sans_regular_ttf(), noto_sans_bold_ttf()}) {
            // compress2 reads this as the capacity and overwrites it with the compressed length,
            // so it has to be reset for each font.
            uLongf size = static_cast<uLongf>(out.size());
            if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(font.data()), font.size(),
                          Z_DEFAULT_COMPRESSION) != Z_OK) {
                std::abort();
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    return seconds_since(begin);
}

void BM_TranscriptPdfTwoHours(benchmark::State& state) {
    const Vorgang v = two_hour_meeting();
    const TranscriptOptions options{TranscriptFormat::Pdf, true, true};
    const auto begin = Clock::now();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto pdf = build_transcript_pdf(v, {}, options);
        if (!pdf) std::abort();
        bytes = pdf->size();
        benchmark::DoNotOptimize(pdf->data());
    }
    const double ours = seconds_since(begin);
    state.counters["pdf_bytes"] = static_cast<double>(bytes);
    // The reference runs after the loop, outside the time the library reports for this benchmark.
    state.counters["vs_font_deflate"] = ours / font_deflate_seconds(state.iterations());
}
BENCHMARK(BM_TranscriptPdfTwoHours)->Unit(benchmark::kMillisecond);

// 16 MiB of text-like bytes: words drawn from a small vocabulary.
const std::string& sixteen_mib() {
    static const std::string data = [] {
        static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta ", "Größe ", "Köln ", "\n", "42 "};
        std::mt19937 rng(7);
        std::string s;
        s.reserve(16u << 20);
        while (s.size() < (16u << 20)) s += words[rng() % 8];
        // The last word can overshoot by a few bytes. The cut may split a character, which does
        // not matter to a compressor that sees only bytes.
        s.resize(16u << 20);
        return s;
    }();
    return data;
}

// The scratch buffer is allocated before the clock starts and reused by each pass.
double raw_deflate_seconds(const std::string& data, std::int64_t iterations) {
    std::vector<Bytef> out(1 << 16);
    const auto begin = Clock::now();
    for (std::int64_t i = 0; i < iterations; ++i) {
        bench_support::raw_deflate_discard(data, out);
    }
    return seconds_since(begin);
}

void BM_ZipDeflateEntry16MiB(benchmark::State& state) {
    bench_support::BenchDataFolder folder("dovar-export-bench");
    if (!folder.ok()) std::abort();
    const std::string& data = sixteen_mib();
    const std::filesystem::path target = std::filesystem::temp_directory_path() / "dovar-export-bench.zip";
    constexpr std::size_t kPiece = 256 << 10;
    double ours = 0;
    for (auto _ : state) {
        platform::grant_dialog_path(target);
        auto part = platform::open_export_part(target);
        if (!part) std::abort();
        // Opening the target stays out of `ours`, while opening the ZIP writer, the 64 writes of
        // 256 KiB and finish() count. The benchmark's own time does include the opening.
        const auto begin = Clock::now();
        auto zip = ZipWriter::open(*part, 0);
        if (!zip || !zip->begin_entry("data.txt", ZipMethod::Deflate)) std::abort();
        for (std::size_t at = 0; at < data.size(); at += kPiece) {
            if (!zip->write(data.data() + at, std::min(kPiece, data.size() - at))) std::abort();
        }
        if (!zip->finish()) std::abort();
        ours += seconds_since(begin);
        state.PauseTiming();
        part = platform::ExportPart();  // dropped, not committed
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    // Here the reference is on top, unlike in vs_font_deflate, so higher is better: 0.45 s raw
    // against 0.5 s ours gives 0.9.
    state.counters["vs_raw_deflate"] = raw_deflate_seconds(data, state.iterations()) / ours;
}
BENCHMARK(BM_ZipDeflateEntry16MiB)->Unit(benchmark::kMillisecond);

}  // namespace
