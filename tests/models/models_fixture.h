/*
 * Gives a model test its own temporary data folder and swaps out the process-wide machine facts,
 * catalog and settings around it. SetUp points the data folder at the new directory, and TearDown
 * resets those globals before it deletes the tree. In between, a test calls the helpers to fake
 * installed models, the machine and the active choices.
 */
#pragma once
// A private data folder with a "modelle" folder, a published catalog and
// settings, and injected machine facts, for each test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "dovar/models/catalog.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "../support/catalog_model.h"

namespace dovar::models_test {

using test_support::catalog_model;

class ModelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dovar-models-XXXXXX").string();
        // mkdtemp writes the final name into tmpl itself, so root_ may be taken from it only
        // afterwards. On failure the assertion leaves SetUp and the test body is skipped.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        set_data_folder(root_);
        std::filesystem::create_directories(root_ / "modelle");
        storage::testing::reset_settings_cell();
        set_machine(16.0, "apple", 16.0);
    }

    void TearDown() override {
        models::testing::set_machine({}, std::nullopt);
        models::publish_model_catalog({});
        storage::testing::reset_settings_cell();
        clear_data_folder();
        std::error_code ec;
        // The error_code overload keeps a failed delete from throwing out of TearDown.
        std::filesystem::remove_all(root_, ec);
    }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path modelle() const { return root_ / "modelle"; }

    static void set_machine(double ram_gb, std::string hardware_class, double process_ram) {
        // The values are captured by copy, because the function may be called long after this one
        // has returned.
        models::testing::set_machine(
            [ram_gb, hardware_class] {
                platform::Hardware hw;
                hw.ram_gb = ram_gb;
                hw.hardware_class = hardware_class;
                return hw;
            },
            process_ram);
    }

    static void set_active_models(storage::TextMap active) {
        storage::testing::reset_settings_cell();
        // Starting from the defaults means that a second call replaces the earlier choices instead
        // of adding to them.
        storage::Settings s = storage::default_settings();
        s.activeModels = std::move(active);
        storage::publish_settings(std::move(s));
    }

    // modelle/<id>/installed.json, plus empty files of these names.
    void install(std::string_view id, std::initializer_list<std::string_view> files = {}) const {
        const auto folder = modelle() / std::string(id);
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "installed.json") << "{}";
        for (const auto name : files) touch(folder / std::string(name));
    }

    static void touch(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }

private:
    std::filesystem::path root_;
};

}  // namespace dovar::models_test
