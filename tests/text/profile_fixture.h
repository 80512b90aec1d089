#pragma once
// A private data folder with its "profil" folder, an in-memory secret store
// and a recorder of sync journal calls, for tests of the profile store and
// its users.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/sync_hook.hpp"

namespace dovar::text_test {

class ProfileStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dovar-profile-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        set_data_folder(root_);
        std::filesystem::create_directories(root_ / "profil");
        secrets_ = std::make_shared<platform::MemorySecretStore>();
        platform::install_secret_store(secrets_);
        storage::clear_key_cache();
        storage::set_sync_change_hook([this](storage::ObjectKind kind, std::optional<std::string_view> id) {
            std::lock_guard lock(mutex_);
            journal_.push_back(std::string(storage::object_kind_name(kind)) + ":" + std::string(id.value_or("*")));
        });
    }

    void TearDown() override {
        storage::set_sync_change_hook(nullptr);
        storage::clear_key_cache();
        platform::install_secret_store(nullptr);
        clear_data_folder();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    const std::filesystem::path& root() const { return root_; }

    // Every journaled change so far as "kind:id" ("*" without id).
    std::vector<std::string> journal() const {
        std::lock_guard lock(mutex_);
        return journal_;
    }

    platform::MemorySecretStore& secrets() { return *secrets_; }

    // A fresh data key: files sealed before no longer open.
    void replace_data_key() {
        secrets_ = std::make_shared<platform::MemorySecretStore>();
        platform::install_secret_store(secrets_);
        storage::clear_key_cache();
    }

private:
    std::filesystem::path root_;
    std::shared_ptr<platform::MemorySecretStore> secrets_;
    mutable std::mutex mutex_;
    std::vector<std::string> journal_;
};

}  // namespace dovar::text_test
