// Admission of unchanged sources and the duplicate signature.
//
// BM_UnchangedStateUpdate runs the state update over 64 admitted, unchanged
// notes of typical size and reads the same 64 with load_knowledge_source
// alone in the same iterations; "vs_read" is the first time divided by the
// second (goal: at most 1.5); "cpu_vs_read" the same for the CPU time of all
// threads, which a loaded machine does not distort. BM_MinHash10k signs a
// 10,000-word text (goal: at most 10 ms per signature).

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_data_folder.h"
#include "dovar/knowledge/admission.hpp"
#include "dovar/knowledge/documents.hpp"
#include "dovar/knowledge/source.hpp"

namespace {

using namespace dovar::knowledge;
using dovar::Result;
using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point begin) { return std::chrono::duration<double>(Steady::now() - begin).count(); }

// CPU time of every thread of the process: the work done, whatever the machine's load.
double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string typical_note(int n) {
    std::string s = "---\ntitle: Besprechung " + std::to_string(n) + "\ntags: [projekt, team]\npeople: [Eva Muster]\n---\n";
    for (int h = 0; h < 4; ++h) {
        s += "# Abschnitt " + std::to_string(h) + "\n\n";
        for (int i = 0; i < 60; ++i) s += "wort" + std::to_string((n * 7 + h * 60 + i) % 997) + " ";
        s += "[[Plan " + std::to_string(h) + "]]\n\n";
    }
    return s;
}

std::string note_id(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "0190a5b2-7c3d-7e4f-8a9b-%012d", n);
    return buf;
}

void BM_UnchangedStateUpdate(benchmark::State& state) {
    // "diagnose" as in the app: the batch's step events reach their day file.
    dovar::bench_support::BenchDataFolder folder("knowledge-admission-bench",
                                                 std::initializer_list<std::string_view>{"wissen", "diagnose"});
    folder.make_data_key();
    // Search is another area's cost: the fake index holds every source.
    set_admission_search(AdmissionSearch{[](std::string_view) {},
                                         [](const dovar::search::SourceText&, const dovar::search::SourceMeta&) { return true; },
                                         [](std::string_view) { return true; }});
    std::vector<Job> jobs;
    std::vector<std::string> ids;
    std::vector<DocumentMeta> metas;
    for (int i = 0; i < 64; ++i) {
        const std::string id = note_id(i);
        const std::string text = typical_note(i);
        if (!write_document_file(id, text)) std::abort();
        DocumentMeta m;
        m.id = id;
        m.title = "Besprechung";
        m.sizeBytes = text.size();
        m.recordedMs = 1000 + static_cast<std::uint64_t>(i);
        metas.push_back(m);
        jobs.push_back(Job{id, SourceKind::Document, JobAction::Index});
        ids.push_back(id);
    }
    if (!update_knowledge_documents([&](std::vector<DocumentMeta>& l) -> Result<bool> {
            l = metas;
            return true;
        })) {
        std::abort();
    }
    update_knowledge_sources(jobs);  // admitted once; every later run finds them unchanged

    double update_s = 0.0;
    double read_s = 0.0;
    double update_cpu = 0.0;
    double read_cpu = 0.0;
    for (auto _ : state) {
        auto begin = Steady::now();
        double cpu = process_cpu_seconds();
        update_knowledge_sources(jobs);
        update_s += seconds_since(begin);
        update_cpu += process_cpu_seconds() - cpu;

        begin = Steady::now();
        cpu = process_cpu_seconds();
        for (const std::string& id : ids) {
            auto s = load_knowledge_source(id, true, {});
            benchmark::DoNotOptimize(s);
        }
        read_s += seconds_since(begin);
        read_cpu += process_cpu_seconds() - cpu;
    }
    const double ratio = read_s > 0 ? update_s / read_s : 0.0;
    state.counters["vs_read"] = ratio;
    state.counters["cpu_vs_read"] = read_cpu > 0 ? update_cpu / read_cpu : 0.0;
    std::printf("unchanged state update vs read: %.2f (goal at most 1.5): %s\n", ratio, ratio <= 1.5 ? "pass" : "FAIL");
    set_admission_search({});
}
BENCHMARK(BM_UnchangedStateUpdate)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_MinHash10k(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 10'000; ++i) text += "wort" + std::to_string((i * 7919) % 4099) + " ";
    for (auto _ : state) {
        auto f = compute_duplicate_fingerprint(text, SourceKind::Document, 0);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_MinHash10k)->Unit(benchmark::kMillisecond);

}  // namespace
