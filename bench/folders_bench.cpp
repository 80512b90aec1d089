// The locked-folder set against the load of the folder file it is computed
// from: over 1,000 folders, 50 of them locked, eight levels deep, computing
// the set must cost no more than reading the file.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/keychain.hpp"
#include "bench_data_folder.h"

namespace dovar {
namespace {

constexpr int kFolders = 1000;
constexpr int kLocked = 50;
constexpr int kDepth = 8;

struct Library {
    bench_support::BenchDataFolder folder{"dovar-folders-bench", {"vorgaenge"}};
    std::vector<StoredFolder> folders;

    Library() {
        folder.make_data_key();
        // Chains of eight: folder i's parent is i - 1 unless i starts a chain.
        for (int i = 0; i < kFolders; ++i) {
            StoredFolder f;
            f.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
            f.name = "Ordner " + std::to_string(i);
            if (i % kDepth != 0) f.parentId = folders.back().id;
            if (i % (kFolders / kLocked) == 0) f.lockHash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYQ";
            f.createdMs = 1'700'000'000'000 + static_cast<std::uint64_t>(i);
            folders.push_back(std::move(f));
        }
        if (!save_folders(folders)) std::abort();
    }
};

Library& library() {
    static Library lib;
    return lib;
}

void BM_load_folders(benchmark::State& state) {
    library();
    for (auto _ : state) {
        auto folders = load_folders();
        if (!folders || folders->size() != kFolders) std::abort();
        benchmark::DoNotOptimize(folders);
    }
}
BENCHMARK(BM_load_folders);

void BM_locked_folder_ids_for(benchmark::State& state) {
    const auto& folders = library().folders;
    for (auto _ : state) {
        auto locked = locked_folder_ids_for(folders);
        benchmark::DoNotOptimize(locked);
    }
}
BENCHMARK(BM_locked_folder_ids_for);

}  // namespace
}  // namespace dovar
