/*
 * Gives each test its own data folder and replaces the process-wide app handle, machine data and
 * model catalog for as long as the test runs. Tests install models by writing files, script the
 * generator's answers, run the feature and then read back what it sent as events or wrote to the
 * diagnostics log. SetUp must run before any helper, because they build their paths from root_.
 * TearDown clears the global state again, so nothing carries over to the next test.
 */
#pragma once
// A private data folder with a data key in memory, two installed language
// models in a published catalog, a scripted generator, and readers for the
// events sent and the diagnostics steps written.

#include <optional>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dovar/common/json_value.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/hardware.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "../support/call_log.h"
#include "../support/catalog_model.h"
#include "../support/diagnostics_events.h"
#include "../support/temp_data_folder.h"

namespace dovar::llm_test {

// One "step_finished" event as written.
struct FinishedStep {
    std::string op, name, step;
    bool ok = false;
    std::string code;  // empty for a success
    std::vector<std::pair<std::string, double>> metrics;
};

// Anything that is not a JSON number becomes -1, so a wrong type shows up as a failed comparison.
// A genuine -1 cannot be told apart from it.
inline double number_value(const json::Value& v) {
    const json::Number* n = v.as_number();
    if (n == nullptr) return -1;
    switch (n->kind) {
    case json::NumberKind::Unsigned: return static_cast<double>(n->u);
    case json::NumberKind::Negative: return static_cast<double>(n->i);
    default: return n->f;
    }
}

// "fast" (llm-fast) and "quality" (llm-quality, 12/16 GB), both default,
// with the language support of the shipped models: "pl" 1, no "other".
inline models::Catalog llm_catalog() {
    auto model = [](std::string id, std::string role) {
        models::CatalogModel m = test_support::catalog_model(id, "llm", models::ModelEngine::LlamaGguf, true, {role});
        // The file name has to match the one that install() writes and model_file() returns.
        m.file = models::SingleFile{"https://example.invalid/" + id, "00", id + ".gguf", 0};
        m.languageQuality = {{"de", 3}, {"en", 3}, {"fr", 2}, {"pl", 1}};
        return m;
    };
    auto fast = model("fast", "llm-fast");
    fast.minRamGb = 4;
    fast.recommendedRamGb = 6;
    auto quality = model("quality", "llm-quality");
    quality.quality = 3;
    quality.minRamGb = 12;
    quality.recommendedRamGb = 16;
    // The order matters: tests change the fast model through index 0.
    return {fast, quality};
}

class LlmFeatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.emplace("dovar-llm");
        // Stops before any path is built on an empty root.
        ASSERT_FALSE(folder_->root().empty());
        root_ = folder_->root();
        std::filesystem::create_directories(root_ / "modelle");
        std::filesystem::create_directories(root_ / std::string(storage::kDiagnosticsFolder));
        storage::testing::reset_diagnostics_writer();
        events_ = std::make_shared<test_support::RecordingAppHandle>();
        platform::install_app_handle(events_);
        // 16 GB reaches the quality model's recommended memory exactly and lies above its minimum
        // of 12, so memory does not rule out either model.
        models::testing::set_machine(
            [] {
                platform::Hardware hw;
                hw.ram_gb = 16;
                hw.hardware_class = "apple";
                return hw;
            },
            16.0);
        models::publish_model_catalog(llm_catalog());
        generator_ = std::make_shared<llm::ScriptedGenerator>();
    }

    // The globals are cleared while the folder still exists; the folder goes last, after the
    // diagnostics writer has been reset.
    void TearDown() override {
        models::publish_model_catalog({});
        models::testing::set_machine({}, std::nullopt);
        platform::install_app_handle(nullptr);
        storage::testing::reset_diagnostics_writer();
        folder_.reset();
    }

    // modelle/<id>/installed.json and the model file.
    void install(const std::string& id) const {
        const auto folder = root_ / "modelle" / id;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "installed.json") << "{}";
        // One byte is enough to mark the model as installed. A test that really loads the model
        // must write a proper file over it afterwards.
        std::ofstream(folder / (id + ".gguf")) << "x";
    }

    // Each call starts from a fresh llm_catalog(), so changes from an earlier call do not add up.
    void replace_catalog(const std::function<void(models::Catalog&)>& change) const {
        models::Catalog c = llm_catalog();
        change(c);
        models::publish_model_catalog(std::move(c));
    }

    std::filesystem::path model_file(const std::string& id) const { return root_ / "modelle" / id / (id + ".gguf"); }

    // The payloads of the events of that name, in order.
    std::vector<json::Value> events_named(std::string_view name) const {
        std::vector<json::Value> out;
        // Held for the whole loop, so the list cannot change under the iteration if another thread
        // records an event under the same mutex.
        std::lock_guard lock(events_->mutex);
        for (const auto& [event, payload] : events_->events) {
            if (event != name) continue;
            // A payload that does not parse is left out, which a test notices as a count that is
            // too low.
            if (auto v = json::parse_value(payload)) out.push_back(std::move(*v));
        }
        return out;
    }

    // Every "step_finished" event of the diagnostics log, in order.
    std::vector<FinishedStep> finished_steps() const {
        std::vector<FinishedStep> out;
        const auto folder = root_ / std::string(storage::kDiagnosticsFolder);
        for (const json::Value& event : test_support::diagnostics_events(folder)) {
            auto text = [&event](std::string_view key) { return test_support::event_text(event, key); };
            if (text("type") != "step_finished") continue;
            FinishedStep s;
            s.op = text("op");
            s.name = text("name");
            s.step = text("step");
            const json::Value* ok = event.find("ok");
            // A missing field, a value that is not a boolean and a plain false all read as false.
            s.ok = ok && ok->as_bool() && *ok->as_bool();
            s.code = text("code");
            // Metrics are stored as an array of [name, value] pairs, not as an object, so their
            // order survives and tests can compare it. An event without metrics leaves the list
            // empty.
            if (const json::Value* m = event.find("metrics"); m && m->as_array()) {
                for (const json::Value& pair : *m->as_array()) {
                    const auto& p = *pair.as_array();
                    s.metrics.emplace_back(*p[0].as_string(), number_value(p[1]));
                }
            }
            out.push_back(std::move(s));
        }
        return out;
    }

    // Tests may replace generator_, so call this again after a replacement instead of keeping the
    // reference.
    llm::ScriptedGenerator& generator() { return *generator_; }

    std::optional<test_support::TempDataFolder> folder_;
    std::filesystem::path root_;
    // Shared with the installed app handle, so the recorded events stay readable here.
    std::shared_ptr<test_support::RecordingAppHandle> events_;
    std::shared_ptr<llm::ScriptedGenerator> generator_;
};

}  // namespace dovar::llm_test
