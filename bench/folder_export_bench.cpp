// The folder export against doing its bulk work by hand, on one data folder
// made once per run: 16 recordings with 64 MiB of audio (1 GiB), 16 with
// 4 MiB, and 2,000 recordings of 10 KB text without audio.
//
// Counters: "vs_read_crc_write" is the time of reading the same chunks with
// blob_load_chunk, running crc32 over them and writing them to a file in the
// same folder, divided by the export's (at least 0.7); "vs_load_deflate" is
// the text export's time over loading the same records and raw-deflating
// their texts at the same level (at most 1.25); "peak_1gib_mib" and
// "peak_64mib_mib" are the resident-memory peaks above the level before each
// export (each at most 32), "peak_gap_mib" their difference (below 8).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_data_folder.h"
#include "raw_deflate.h"
#include "dovar/library/folders.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/processing/folder_export.hpp"
#include "dovar/storage/blob.hpp"

namespace {

using namespace dovar;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// One library of recordings is built on the first call of library() and shared by the three
// benchmarks, which each export folders from it by id. An export leaves its archive at one fixed
// path, and drop_export() removes it outside the timed part before the next one. The two speed
// benchmarks alternate the export with a hand-written reference inside each iteration, so both
// meet similar machine conditions, and divide the summed times. The memory benchmark instead
// samples the resident size from a second thread while the export runs. Setup and export failures
// abort.
double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

constexpr std::size_t kBigBlob = 64u << 20;
// Sixteen of these make the 64 MiB that peak_64mib_mib refers to.
constexpr std::size_t kSmallBlob = 4u << 20;
constexpr int kAudioRecordings = 16;
constexpr int kTextRecordings = 2000;

// The output folder lies beside the data folder, so it is removed here separately. The error code
// overload keeps a failed removal from throwing out of the destructor, and the check for empty
// covers a setup that stopped before `out` was set.
struct Library {
    ~Library() {
        std::error_code ec;
        if (!out.empty()) fs::remove_all(out, ec);
    }
    std::unique_ptr<bench_support::BenchDataFolder> folder;
    fs::path out;
    std::vector<std::string> big_ids;
    std::vector<std::string> text_ids;
};

// The id doubles as the name, and it is the same string that add_recording() and export_folder()
// take later.
void add_folder(const std::string& id) {
    if (!modify_folders([&](std::vector<StoredFolder>& folders) -> Result<ListChange> {
            StoredFolder f;
            f.id = id;
            f.name = id;
            folders.push_back(std::move(f));
            return ListChange::Save;
        })) {
        std::abort();
    }
}

// Stores the audio first and the record last, so a record that claims audio is saved only once its
// blob is finished. With audio_bytes at 0 no blob is created. Returns the new record's id.
std::string add_recording(const std::string& folder, std::string text, std::size_t audio_bytes) {
    Vorgang v = new_vorgang(VorgangKind::File, VorgangOrigin::File, "bench");
    v.status = VorgangStatus::Done;
    v.title = "Aufnahme";
    v.text = std::move(text);
    v.folderId = folder;
    v.hasAudio = audio_bytes > 0;
    if (audio_bytes > 0) {
        auto dir = storage::stored_blob_dir(storage::BlobKind::Original, v.id);
        // A failed directory lookup is carried over into the writer's result, so the single check
        // below covers both steps.
        auto w = dir ? storage::blob_writer_create(*dir, storage::BlobKind::Original, v.id, "audio/mp4", "m4a")
                     : Result<storage::BlobWriter>(std::unexpected(dir.error()));
        if (!w) std::abort();
        std::vector<std::uint8_t> piece(1u << 20);
        // A xorshift generator makes bytes that hardly compress. The start value must not be zero,
        // since zero would only ever produce zeros. It is local, so each recording gets the same
        // sequence from its start, while the pieces within one recording differ.
        std::uint64_t x = 0x9e3779b97f4a7c15ULL;
        // Whole pieces of 1 MiB are written, so other sizes round up: 1.5 MiB would store 2 MiB.
        // Both blob sizes used here are exact multiples.
        for (std::size_t at = 0; at < audio_bytes; at += piece.size()) {
            for (auto& b : piece) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                b = static_cast<std::uint8_t>(x);
            }
            if (!storage::blob_writer_write(*w, piece)) std::abort();
        }
        if (!storage::blob_writer_finish(std::move(*w), {})) std::abort();
    }
    if (!save_vorgang(v)) std::abort();
    return v.id;
}

// The initializer of `ready` runs the setup exactly once, however many benchmarks call this. The
// first call is expensive because it writes more than 1 GiB, so the benchmarks make it before
// their measured loop.
Library& library() {
    static Library lib;
    static const bool ready = [] {
        bench_support::keep_heap_mapped();
        lib.folder = std::make_unique<bench_support::BenchDataFolder>(
            "dovar-folder-export-bench", std::initializer_list<std::string_view>{"vorgaenge", "audio", "originale"});
        if (!lib.folder->ok()) std::abort();
        // A data folder named "x" gets the sibling "x-out", which keeps the archives out of the
        // data being exported.
        lib.out = lib.folder->root().parent_path() / (lib.folder->root().filename().string() + "-out");
        fs::create_directories(lib.out);
        for (const char* id : {"big", "small", "text"}) add_folder(id);
        for (int i = 0; i < kAudioRecordings; ++i) lib.big_ids.push_back(add_recording("big", "", kBigBlob));
        for (int i = 0; i < kAudioRecordings; ++i) add_recording("small", "", kSmallBlob);
        std::string text;
        while (text.size() < 10'000) text += "Wir besprechen heute die Größe des Projekts und planen übermorgen. ";
        text.resize(10'000);
        for (int i = 0; i < kTextRecordings; ++i) lib.text_ids.push_back(add_recording("text", text, 0));
        return true;
    }();
    (void)ready;
    return lib;
}

fs::path export_target() { return library().out / "export.zip"; }

// The archive stays until drop_export(), outside the timed part.
std::uint64_t export_folder(const char* id, bool with_text) {
    platform::grant_dialog_path(export_target());
    auto done = processing::write_folder_zip(id, export_target(), with_text, nullptr);
    if (!done) std::abort();
    return *done;
}

void drop_export() { fs::remove(export_target()); }

// The timed part spans opening the file, the copying, fsync and close. Removing the file comes
// after the time is taken.
double read_crc_write_seconds(const std::vector<std::string>& ids) {
    const fs::path file = library().out / "reference.bin";
    const auto begin = Clock::now();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    for (const std::string& id : ids) {
        auto reader = storage::open_stored_blob(storage::BlobKind::Original, id);
        if (!reader) std::abort();
        // This call returns zlib's starting value. The checksum restarts for each recording
        // instead of running across all of them.
        uLong crc = crc32(0, nullptr, 0);
        for (std::uint32_t i = 0; i < reader->manifest().chunks; ++i) {
            auto chunk = storage::blob_load_chunk(*reader, i);
            if (!chunk) std::abort();
            crc = crc32(crc, chunk->data(), static_cast<uInt>(chunk->size()));
            // A short write counts as a failure just like -1; it is not resumed.
            if (::write(fd, chunk->data(), chunk->size()) != static_cast<ssize_t>(chunk->size())) std::abort();
        }
        benchmark::DoNotOptimize(crc);
    }
    // Without fsync the reference could end while its data is still only in the page cache, and
    // would look too fast beside an export that syncs.
    if (::fsync(fd) != 0 || ::close(fd) != 0) std::abort();
    const double s = seconds_since(begin);
    fs::remove(file);
    return s;
}

void BM_FolderExportAudio1GiB(benchmark::State& state) {
    Library& lib = library();
    double ours = 0;
    double reference = 0;
    // Both sides then read blobs the page cache holds alike.
    read_crc_write_seconds(lib.big_ids);
    for (auto _ : state) {
        const auto begin = Clock::now();
        benchmark::DoNotOptimize(export_folder("big", false));
        ours += seconds_since(begin);
        state.PauseTiming();
        // Dropping the archive first avoids keeping it on disk next to a reference file of about
        // the same size.
        drop_export();
        reference += read_crc_write_seconds(lib.big_ids);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kAudioRecordings *
                            static_cast<std::int64_t>(kBigBlob));
    // Higher is better: a reference of 7 s against an export of 10 s gives 0.7.
    state.counters["vs_read_crc_write"] = reference / ours;
}
BENCHMARK(BM_FolderExportAudio1GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

double load_deflate_seconds(const std::vector<std::string>& ids) {
    std::vector<Bytef> out(1 << 16);
    const auto begin = Clock::now();
    // Loading the index counts towards the reference, as does loading each record.
    auto index = load_index();
    if (!index) std::abort();
    benchmark::DoNotOptimize(index->data());
    for (const std::string& id : ids) {
        auto v = load_vorgang(id);
        if (!v) std::abort();
        bench_support::raw_deflate_discard(v->text, out);
    }
    return seconds_since(begin);
}

void BM_FolderExportText2000(benchmark::State& state) {
    Library& lib = library();
    double ours = 0;
    double reference = 0;
    // The export's own sync must not wait for write-back that earlier
    // benchmarks and iterations left behind.
    ::sync();
    for (auto _ : state) {
        const auto begin = Clock::now();
        benchmark::DoNotOptimize(export_folder("text", true));
        ours += seconds_since(begin);
        state.PauseTiming();
        drop_export();
        reference += load_deflate_seconds(lib.text_ids);
        ::sync();
        state.ResumeTiming();
    }
    // This ratio is the other way round from the audio one, so lower is better: 1.0 s for the
    // export against 0.8 s gives 1.25.
    state.counters["vs_load_deflate"] = ours / reference;
}
BENCHMARK(BM_FolderExportText2000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Resident memory in bytes, from /proc/self/statm.
std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    // The first two fields count pages, hence the multiplication by the page size. If the file
    // cannot be read, the result is 0.
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The resident peak above the level before, sampled every millisecond.
double peak_mib_of(const char* id) {
    const std::uint64_t before = resident_bytes();
    std::atomic<bool> running{true};
    // Starting at the level before the export means the peak can never fall below it, so the
    // unsigned subtraction at the end cannot wrap.
    std::atomic<std::uint64_t> peak{before};
    std::thread sampler([&] {
        while (running.load()) {
            const std::uint64_t now = resident_bytes();
            // A separate load and store is enough because only the sampler thread writes the peak.
            if (now > peak.load()) peak.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    export_folder(id, false);
    running.store(false);
    drop_export();
    // The thread uses locals of this function by reference, so it must end before they do. The
    // wait is about one sampling interval.
    sampler.join();
    // One more reading catches growth after the last sample, or during an export too short to be
    // sampled.
    const std::uint64_t after = std::max(peak.load(), resident_bytes());
    return static_cast<double>(after - before) / (1u << 20);
}

void BM_FolderExportMemory(benchmark::State& state) {
    // Called only for its setup, so that building the library does not fall into the measured
    // loop.
    library();
    export_folder("small", false);  // first-use allocations out of the way
    drop_export();
    double big = 0;
    double small = 0;
    for (auto _ : state) {
        // The small export goes first: memory the process kept after the big one would raise the
        // starting level here and hide part of the small peak.
        small = std::max(small, peak_mib_of("small"));
        big = std::max(big, peak_mib_of("big"));
    }
    state.counters["peak_64mib_mib"] = small;
    state.counters["peak_1gib_mib"] = big;
    state.counters["peak_gap_mib"] = big - small;
}
BENCHMARK(BM_FolderExportMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
