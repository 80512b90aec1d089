#pragma once
// A test's own data folder: a fresh directory as the data folder, an
// in-memory secret store, and the key and settings caches reset. Undone when
// it goes, after whatever the fixture reset itself.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/settings_testing.hpp"

namespace dovar::test_support {

class TempDataFolder {
public:
    // `prefix` names the directory made under `base`; with `data_sub` the
    // data folder is that sub-folder of it.
    explicit TempDataFolder(std::string_view prefix, std::string_view data_sub = {},
                            const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a temporary folder under " << base;
            return;
        }
        root_ = tmpl;
        data_ = data_sub.empty() ? root_ : root_ / std::string(data_sub);
        set_data_folder(data_);
        secrets_ = std::make_shared<platform::MemorySecretStore>();
        platform::install_secret_store(secrets_);
        storage::clear_key_cache();
        storage::testing::reset_settings_cell();
    }

    ~TempDataFolder() {
        storage::testing::reset_settings_cell();
        storage::clear_key_cache();
        platform::install_secret_store(nullptr);
        clear_data_folder();
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }

    TempDataFolder(const TempDataFolder&) = delete;
    TempDataFolder& operator=(const TempDataFolder&) = delete;

    const std::filesystem::path& root() const noexcept { return root_; }
    const std::filesystem::path& data() const noexcept { return data_; }
    const std::shared_ptr<platform::MemorySecretStore>& secrets() const noexcept { return secrets_; }

private:
    std::filesystem::path root_;
    std::filesystem::path data_;
    std::shared_ptr<platform::MemorySecretStore> secrets_;
};

}  // namespace dovar::test_support
