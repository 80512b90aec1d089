// Refreshing a linked folder of 50,000 unchanged notes against a bare walk of
// the same tree that only calls fstatat on every file.
//
// Counter: "vs_bare" is the refresh's time divided by the bare walk's,
// measured in the same run over the same iterations (goal: at most 2).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_data_folder.h"
#include "note_tree.h"
#include "dovar/knowledge/linked_folders.hpp"

namespace {

using namespace dovar;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

std::string short_note(int f) { return "# Note " + std::to_string(f) + "\nsome words\n"; }

// Takes over dir_fd: once fdopendir succeeds, closedir also closes the descriptor, so the caller
// must not close it. A failed open passes -1, for which fdopendir returns null and the count is 0.
std::size_t bare_stat_walk(int dir_fd) {
    DIR* d = ::fdopendir(dir_fd);
    if (d == nullptr) return 0;
    std::size_t files = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        // With AT_SYMLINK_NOFOLLOW a link is reported as a link, so it matches neither branch
        // below and cannot lead the walk out of the tree or round in a circle.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Opening relative to the parent's descriptor needs no path strings, which keeps the
            // reference down to system calls. One folder stays open per level of depth.
            const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (sub >= 0) files += bare_stat_walk(sub);
        } else if (S_ISREG(st.st_mode)) {
            ++files;
        }
    }
    ::closedir(d);
    return files;
}

void BM_RefreshUnchanged50k(benchmark::State& state) {
    bench_support::BenchDataFolder data("knowledge-refresh-data", {"wissen"});
    // The tree is kept between calls, but the data folder above is made on each one, since the
    // check below expects the first refresh to index all 50,000 notes.
    static const NoteTree tree("knowledge-refresh", short_note);
    const std::string root = tree.root.string();
    auto first = knowledge::refresh_linked_folder_documents(root);
    if (!first || first->indexed.size() != 50'000) {
        state.SkipWithError("the first refresh did not take every note");
        return;
    }
    double ours = 0;
    double bare = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        auto r = knowledge::refresh_linked_folder_documents(root);
        ours += seconds_since(t);
        // An unchanged tree must give neither indexed nor removed notes; otherwise the time would
        // include indexing work. The check runs after the clock has been read.
        if (!r || !r->indexed.empty() || !r->removed.empty()) state.SkipWithError("an unchanged refresh changed");
        t = Clock::now();
        benchmark::DoNotOptimize(bare_stat_walk(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
        bare += seconds_since(t);
    }
    const double ratio = bare > 0 ? ours / bare : 0;
    state.counters["vs_bare"] = ratio;
    // The verdict is only printed; a FAIL changes neither the benchmark's result nor the exit
    // status.
    std::printf("unchanged refresh vs bare walk: %.2f (goal at most 2): %s\n", ratio, ratio <= 2.0 ? "pass" : "FAIL");
}
BENCHMARK(BM_RefreshUnchanged50k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

