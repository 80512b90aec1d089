// Recording into a full activity log against its baseline:
//   RecordActivity/20000   one entry into a log of 20,000 (prune, JSON, seal, durable write)
//   WriteSealedFile/20000  write_sealed_file of a plaintext of the same size
// Target: RecordActivity at most 1.5 times WriteSealedFile.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dovar/common/bytes.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/activity_testing.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/sealed.hpp"
#include "bench_data_folder.h"
#include "store_labels.h"

namespace {

using namespace dovar;
using namespace dovar::storage;

struct Environment {
    bench_support::BenchDataFolder folder{"dovar-activity-bench", {"profil"}};
    Environment() {
        bench_support::keep_heap_mapped();
        folder.make_data_key();
    }
};

Environment& env() {
    static Environment e;
    return e;
}

// A full log of typical entries, written to the file; the cache is dropped so
// that the first recording loads it.
std::string fill_log(std::size_t count) {
    std::vector<ActivityEntry> entries;
    entries.reserve(count);
    const std::uint64_t now = system_clock().now_ms();
    for (std::size_t i = 0; i < count; ++i) {
        ActivityEntry e;
        e.id = new_uuid_v7_text();
        e.kind = static_cast<ActivityKind>(i % kActivityKindCount);
        e.success = i % 5 != 0;
        e.occurredMs = now - (count - i) * 1000;
        if (i % 3 == 0) e.detail = "activity_csv";
        e.account = i % 2 == 0;
        e.sent = i % 4 == 0;
        entries.push_back(std::move(e));
    }
    std::string plain = "{\"entries\":" + write_activity_log_json(entries) + "}";
    if (!write_sealed_file(activity_log_path(), as_bytes(plain), labels::kActivityLog)) std::abort();
    testing::reset_activity_log();
    return plain;
}

void RecordActivity(benchmark::State& state) {
    env();
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::string plain = fill_log(count);
    record_activity(ActivityKind::export_created, true, "txt");  // loads the cache
    for (auto _ : state) record_activity(ActivityKind::export_created, true, "txt");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
    testing::reset_activity_log();
}
BENCHMARK(RecordActivity)->Arg(20'000)->Unit(benchmark::kMillisecond);

void WriteSealedFile(benchmark::State& state) {
    env();
    const std::string plain = fill_log(static_cast<std::size_t>(state.range(0)));
    const auto path = env().folder.root() / "profil" / "reference.bin";
    for (auto _ : state) {
        if (!write_sealed_file(path, as_bytes(plain), labels::kActivityLog)) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(WriteSealedFile)->Arg(20'000)->Unit(benchmark::kMillisecond);

}  // namespace
