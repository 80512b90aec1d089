#pragma once
// A data folder of its own (diagnostics, settings) and a switch for strict
// offline; the model URL source and alias groups are reset around each test.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/diagnostics_events.h"
#include "../support/temp_data_folder.h"
#include "dovar/net/guard.hpp"
#include "dovar/net/guard_testing.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::net::testing_support {

class NetTest : public ::testing::Test {
protected:
    NetTest() : folder_("dovar-net") {
        std::filesystem::create_directories(folder_.data() / storage::kDiagnosticsFolder);
        storage::publish_settings(storage::default_settings());
        storage::testing::reset_diagnostics_writer();
        set_model_url_source(nullptr);
        testing::set_host_alias_groups(std::nullopt);
    }
    ~NetTest() override {
        set_model_url_source(nullptr);
        testing::set_host_alias_groups(std::nullopt);
        storage::testing::reset_diagnostics_writer();
    }

    void set_strict_offline(bool on) {
        ASSERT_TRUE(storage::update_settings([on](storage::Settings& s) { s.strictOffline = on; }));
    }
    void set_catalog_urls(std::vector<std::string> urls) {
        set_model_url_source([urls] { return urls; });
    }
    std::vector<std::string> ui_actions() const { return test_support::ui_actions(folder_.data() / "diagnose"); }

    test_support::TempDataFolder folder_;
};

}  // namespace dovar::net::testing_support
