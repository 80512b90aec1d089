#pragma once
// The set-up every command test shares: a private temporary data folder with
// its sub-folders, an in-memory keychain, fresh process-wide stores (keys,
// settings, diagnostics, activity, app lock), English texts, and a dispatcher
// whose calls are answered and caught for checking.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../commands_support.h"
#include "dovar/commands/dispatch.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/activity_testing.hpp"
#include "dovar/storage/app_lock_testing.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "../../support/diagnostics_events.h"
#include "../../support/temp_data_folder.h"

namespace dovar::commands::testing {

class CommandFixture : public ::testing::Test {
protected:
    // `prefix` starts the temporary folder's name; the data folder is
    // `data_sub` inside it (empty: the folder itself) with these sub-folders.
    explicit CommandFixture(std::string prefix = "dovar-commands",
                            std::vector<std::string> subfolders = {"diagnose", "profil"}, std::string data_sub = "")
        : prefix_(std::move(prefix)), subfolders_(std::move(subfolders)), data_sub_(std::move(data_sub)) {}

    void SetUp() override {
        namespace fs = std::filesystem;
        folder_.emplace(prefix_, data_sub_);
        ASSERT_FALSE(folder_->root().empty());
        root_ = folder_->root();
        data_ = folder_->data();
        for (const auto& sub : subfolders_) fs::create_directories(data_ / sub);
        storage::testing::reset_diagnostics_writer();
        storage::testing::reset_activity_log();
        storage::testing::reset_app_lock();
        set_ui_language("en");
    }

    void TearDown() override {
        storage::testing::reset_app_lock();
        storage::testing::reset_activity_log();
        storage::testing::reset_diagnostics_writer();
        folder_.reset();
    }

    // Dispatches the call as the shell would and waits for its answer;
    // nothing when no command took it or no answer came.
    std::optional<platform::CommandAnswer> call(std::string name, std::string args = "{}",
                                                std::string label = "main") {
        const std::size_t slot = next_++;
        CommandCall c = make_call(std::move(name), std::move(label), std::move(args), answers_.resolver_for(slot));
        if (!d_.dispatch(c)) return std::nullopt;
        return answers_.wait(slot);
    }

    // The UI action ids of the diagnostics log, oldest first.
    std::vector<std::string> ui_actions() const {
        return test_support::ui_actions(data_ / storage::kDiagnosticsFolder);
    }

    std::optional<test_support::TempDataFolder> folder_;
    std::filesystem::path root_;
    std::filesystem::path data_;
    Dispatcher d_;
    Answers answers_;

private:
    std::string prefix_;
    std::vector<std::string> subfolders_;
    std::string data_sub_;
    std::size_t next_ = 0;
};

}  // namespace dovar::commands::testing
