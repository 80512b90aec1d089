/*
 * Every test gets a fresh temporary folder as the data folder and a MemorySecretStore in place of
 * the platform's store. Both are process-wide settings, so TearDown has to undo what SetUp
 * installs. The key cache is cleared at both ends so that no key held from one test's store is
 * used with the next.
 */
#pragma once
// A private data folder and an in-memory secret store for each test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "blob_internal.h"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/keychain.hpp"
#include "../support/folder_names.h"

namespace dovar::storage::testing {

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, hence the writable string that is read
        // only after the call.
        std::string tmpl = (std::filesystem::temp_directory_path() / "dovar-storage-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        set_data_folder(root_);
        store_ = std::make_shared<platform::MemorySecretStore>();
        platform::install_secret_store(store_);
        clear_key_cache();
    }

    void TearDown() override {
        blob_internal::set_rename_hook(nullptr);
        clear_key_cache();
        platform::install_secret_store(nullptr);
        clear_data_folder();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(root_, ec);
    }

    const std::filesystem::path& root() const { return root_; }
    platform::MemorySecretStore& store() { return *store_; }

    static std::vector<std::string> names_in(const std::filesystem::path& folder) {
        return test_support::names_in(folder);
    }

private:
    std::filesystem::path root_;
    std::shared_ptr<platform::MemorySecretStore> store_;
};

}  // namespace dovar::storage::testing
