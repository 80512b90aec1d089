// Moving and labelling many recordings at once: `move_vorgaenge_to_folder`
// (the body of "vorgang_move") over 5,000 recordings of a 5,000-row library,
// each iteration into the other of two folders. The command writes the
// assignment log and the index and answers; the record files are brought up
// to date in the background afterwards, which each iteration waits for
// outside the timing.
//
// Counters:
//   vs_index_round_trip   the command's time divided by one load_index +
//                         save_index of the same rows (goal: at most 3)
//   fold_vs_index_round_trip
//                         the background folding of the log into the record
//                         files after the command, over the index round trip
//   vs_bare_records       the command's time divided by every record read and
//                         written sealed once, plus that index round trip
//   floor_vs_index_round_trip
//                         what a batch that rewrites every record file, each
//                         whole old or whole new, costs before any record is
//                         read, changed or sealed (each file's bytes staged as
//                         they are, one flush, the swaps), plus that index
//                         round trip, over the index round trip: the least a
//                         command that rewrote the record files would cost
//   vs_durable_floor      the command's time over that floor
//   list_max_ms           the longest a listing (the body of "vorgaenge_list":
//                         the index read, the locked folders, the JSON answer)
//                         took while a move and its folding ran on another
//                         thread (goal: below 1,000 ms)
//   lock_hold_ms          how long the move or its folding held the store lock
//                         in one piece, as a save waiting behind it sees it

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dovar/common/uuid.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/labels.hpp"
#include "dovar/library/library_testing.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/storage/durable.hpp"
#include "dovar/storage/sealed.hpp"
#include "bench_data_folder.h"
#include "file_io.h"
#include "store_labels.h"

namespace {

using namespace dovar;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRecordings = 5'000;
constexpr std::uint64_t kNow = 1'750'000'000'000;

double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

Vorgang sample_record(std::size_t i) {
    Vorgang v = new_vorgang(VorgangKind::Recording, VorgangOrigin::App, "microphone");
    v.status = VorgangStatus::Done;
    v.createdMs = kNow - i * 3'600'000;
    v.recordedMs = v.createdMs;
    v.durationSeconds = 90 + static_cast<double>(i % 600);
    v.title = "Besprechung " + std::to_string(i);
    v.text = "Wir haben über den Zeitplan und die nächsten Schritte im Projekt " + std::to_string(i) + " gesprochen.";
    v.rawText = v.text;
    v.rulesText = v.text;
    v.category = RecordingCategory::Meeting;
    v.hasAudio = true;
    return v;
}

Status write_record(const Vorgang& v) {
    std::string text;
    write_vorgang_json(v, text);
    return storage::write_sealed_file(*vorgang_path(v.id),
                                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                      storage::labels::kRecordingRecord);
}

struct Library {
    bench_support::BenchDataFolder folder{"dovar-batch-bench", {"vorgaenge", "profil"}};
    std::vector<std::string> ids;
    std::vector<StoredFolder> folders;

    Library() {
        folder.make_data_key();
        for (const char* name : {"Links", "Rechts"}) {
            StoredFolder f;
            f.id = uuid_v4().to_string();
            f.name = name;
            folders.push_back(std::move(f));
        }
        if (!save_folders(folders)) std::abort();
        // Written directly, with one index save: saving them one by one is the
        // cost this bench is about.
        std::vector<IndexEntry> rows;
        for (std::size_t i = 0; i < kRecordings; ++i) {
            const Vorgang v = sample_record(i);
            if (!write_record(v)) std::abort();
            rows.push_back(index_entry_from_vorgang(v));
            ids.push_back(v.id);
        }
        sort_index_newest_first(rows);
        if (!save_index(rows)) std::abort();
    }
};

Library& library() {
    static Library lib;
    return lib;
}

double index_round_trip_seconds() {
    const auto begin = Clock::now();
    auto rows = load_index();
    if (!rows || rows->size() != kRecordings || !save_index(*rows)) std::abort();
    return seconds_since(begin);
}

double bare_records_seconds(const std::vector<std::string>& ids) {
    const auto begin = Clock::now();
    for (const std::string& id : ids) {
        auto v = load_vorgang(id);
        if (!v || !write_record(*v)) std::abort();
    }
    return seconds_since(begin) + index_round_trip_seconds();
}

double durable_floor_seconds(const std::vector<std::string>& ids) {
    std::vector<std::string> names;
    std::vector<std::vector<std::uint8_t>> contents;
    for (const std::string& id : ids) {
        const auto path = *vorgang_path(id);
        auto bytes = storage::detail::read_whole_file(path);
        if (!bytes) std::abort();
        names.push_back(path.filename().string());
        contents.push_back(std::move(*bytes));
    }
    const auto begin = Clock::now();
    storage::DurableBatch batch(recording_folder());
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!batch.stage(names[i], std::as_bytes(std::span<const std::uint8_t>(contents[i])))) std::abort();
    }
    if (!batch.commit()) std::abort();
    return seconds_since(begin) + index_round_trip_seconds();
}

// The body of "vorgaenge_list".
std::size_t list_once() {
    auto rows = load_index();
    if (!rows) std::abort();
    const LockedFolders closed = locked_folder_ids();
    benchmark::DoNotOptimize(closed);
    std::string out;
    write_index_json(std::span<const IndexEntry>(*rows), out);
    return out.size();
}

void BM_MoveAllRecordings(benchmark::State& state) {
    Library& lib = library();
    std::size_t round = 0;
    double moves = 0;
    double folds = 0;
    double references = 0;
    double bare = 0;
    for (auto _ : state) {
        const auto begin = Clock::now();
        if (!move_vorgaenge_to_folder(lib.ids, lib.folders[round++ % 2].id)) std::abort();
        moves += seconds_since(begin);
        state.PauseTiming();
        const auto fold_begin = Clock::now();
        library_testing::wait_for_assignment_folding();
        folds += seconds_since(fold_begin);
        references += index_round_trip_seconds();
        bare += bare_records_seconds(lib.ids);
        state.ResumeTiming();
    }
    // Once, after the moves, so that it does not change what they meet on the disk.
    const auto rounds = static_cast<double>(state.iterations());
    const double floor = durable_floor_seconds(lib.ids) * rounds;
    state.counters["vs_index_round_trip"] = moves / references;
    state.counters["fold_vs_index_round_trip"] = folds / references;
    state.counters["vs_bare_records"] = moves / bare;
    state.counters["floor_vs_index_round_trip"] = floor / references;
    state.counters["vs_durable_floor"] = moves / floor;
}
BENCHMARK(BM_MoveAllRecordings)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LabelAllRecordings(benchmark::State& state) {
    Library& lib = library();
    const std::vector<Label> labels = {{"e7d1c0b2-3a4f-4c5d-8e9f-0a1b2c3d4e5f", "Wichtig", "red"}};
    if (!save_labels(labels)) std::abort();
    std::size_t round = 0;
    double edits = 0;
    double references = 0;
    for (auto _ : state) {
        const std::vector<std::string> label = {labels[0].id};
        const bool add = round++ % 2 == 0;
        const auto begin = Clock::now();
        if (!edit_vorgang_labels(lib.ids, add ? label : std::vector<std::string>{},
                                 add ? std::vector<std::string>{} : label)) {
            std::abort();
        }
        edits += seconds_since(begin);
        state.PauseTiming();
        library_testing::wait_for_assignment_folding();
        references += index_round_trip_seconds();
        state.ResumeTiming();
    }
    state.counters["vs_index_round_trip"] = edits / references;
}
BENCHMARK(BM_LabelAllRecordings)->Unit(benchmark::kMillisecond)->Iterations(3);

// Listing while a move runs; one move per iteration.
void BM_ListDuringMove(benchmark::State& state) {
    Library& lib = library();
    std::size_t round = 0;
    double worst = 0;
    double held = 0;
    std::size_t lists = 0;
    for (auto _ : state) {
        std::atomic<bool> moving{true};
        std::thread mover([&] {
            if (!move_vorgaenge_to_folder(lib.ids, lib.folders[round % 2].id)) std::abort();
            library_testing::wait_for_assignment_folding();
            moving.store(false);
        });
        // A save waits for the store lock the move holds: its wait is the hold.
        std::thread saver([&] {
            Vorgang probe = sample_record(kRecordings + round);
            while (moving.load()) {
                const auto begin = Clock::now();
                if (!save_vorgang(probe)) std::abort();
                held = std::max(held, seconds_since(begin));
            }
            (void)delete_recording_data(probe.id);
        });
        while (moving.load()) {
            const auto begin = Clock::now();
            benchmark::DoNotOptimize(list_once());
            worst = std::max(worst, seconds_since(begin));
            ++lists;
        }
        mover.join();
        saver.join();
        ++round;
    }
    state.counters["list_max_ms"] = worst * 1000;
    state.counters["lock_hold_ms"] = held * 1000;
    state.counters["lists"] = static_cast<double>(lists);
}
BENCHMARK(BM_ListDuringMove)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
