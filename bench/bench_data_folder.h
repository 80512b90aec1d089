#pragma once
// The data folder of a bench run: a fresh folder under the temporary folder
// as the data folder, with an in-memory key store. Undone when it goes.

#include <malloc.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <ranges>
#include <string>
#include <string_view>
#include <system_error>

#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/keychain.hpp"

namespace dovar::bench_support {

// glibc hands the top of the heap back to the kernel once more than twice the
// largest recent allocation is free, and takes it again page fault by page
// fault on the next round. That policy, not the code measured, would dominate
// loops over multi-MiB buffers; keep it out.
inline void keep_heap_mapped(int mmap_threshold = 32 << 20, int trim_threshold = 256 << 20) {
    mallopt(M_MMAP_THRESHOLD, mmap_threshold);
    mallopt(M_TRIM_THRESHOLD, trim_threshold);
}

class BenchDataFolder {
public:
    // `prefix` names the folder; `subfolders` are made in it. The key cache
    // starts empty. `ok()` is false when no folder could be made.
    template <std::ranges::input_range Names = std::initializer_list<std::string_view>>
    explicit BenchDataFolder(std::string_view prefix, const Names& subfolders = {}) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        root_ = tmpl;
        set_data_folder(root_);
        for (std::string_view sub : subfolders) std::filesystem::create_directories(root_ / sub);
        platform::install_secret_store(std::make_shared<platform::MemorySecretStore>());
        storage::clear_key_cache();
    }

    ~BenchDataFolder() {
        if (root_.empty()) return;
        platform::install_secret_store(nullptr);
        clear_data_folder();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    BenchDataFolder(const BenchDataFolder&) = delete;
    BenchDataFolder& operator=(const BenchDataFolder&) = delete;

    bool ok() const noexcept { return !root_.empty(); }
    const std::filesystem::path& root() const noexcept { return root_; }

    // The data key made in the key store, for sealed files; the run ends
    // when there is no folder or no key.
    void make_data_key() const {
        if (!ok() || !storage::keychain_secret_32(storage::KeychainItem::DataKey)) std::abort();
    }

private:
    std::filesystem::path root_;
};

}  // namespace dovar::bench_support
