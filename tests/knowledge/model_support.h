#pragma once
// Knowledge tests that reach the language model: the admission fixture plus a
// catalog with an installed "llm-quality" model, a scripted generator at the
// runtime seam, a journal recorder and a reader of the diagnostics steps.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admission_support.h"
#include "dovar/common/json_value.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/platform/hardware.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "support/catalog_model.h"
#include "support/diagnostics_events.h"

namespace dovar::knowledge::test {

struct FinishedStep {
    std::string op, step;
    bool ok = false;
    std::string code;
    std::vector<std::pair<std::string, double>> metrics;

    double metric(std::string_view name) const {
        for (const auto& [k, v] : metrics) {
            if (k == name) return v;
        }
        return -1;
    }
};

inline models::Catalog quality_catalog() {
    auto model = [](std::string id, std::string role) {
        models::CatalogModel m = test_support::catalog_model(id, "llm", models::ModelEngine::LlamaGguf, true, {role});
        m.file = models::SingleFile{"https://example.invalid/" + id, "00", id + ".gguf", 0};
        m.languageQuality = {{"de", 3}, {"en", 3}};
        m.minRamGb = 4;
        m.recommendedRamGb = 6;
        return m;
    };
    return {model("fast", "llm-fast"), model("quality", "llm-quality")};
}

class ModelStepTest : public AdmissionTest {
public:
    void SetUp() override {
        AdmissionTest::SetUp();
        root_ = folder_.data();
        std::filesystem::create_directories(root_ / "modelle");
        std::filesystem::create_directories(root_ / std::string(storage::kDiagnosticsFolder));
        storage::testing::reset_diagnostics_writer();
        models::testing::set_machine(
            [] {
                platform::Hardware hw;
                hw.ram_gb = 16;
                return hw;
            },
            16.0);
        models::publish_model_catalog(quality_catalog());
        generator_ = std::make_shared<llm::ScriptedGenerator>();
        llm::set_generator(generator_);
        set_llm_available_hook([] { return models::llm_available(); });
        journal_.emplace();
    }
    void TearDown() override {
        journal_.reset();
        llm::set_generator(nullptr);
        models::publish_model_catalog({});
        models::testing::set_machine({}, std::nullopt);
        storage::testing::reset_diagnostics_writer();
        AdmissionTest::TearDown();
    }

    std::filesystem::path model_file(const std::string& id) const { return root_ / "modelle" / id / (id + ".gguf"); }

    // modelle/<id>/installed.json and a placeholder model file.
    void install(const std::string& id) const {
        std::filesystem::create_directories(model_file(id).parent_path());
        std::ofstream(model_file(id).parent_path() / "installed.json") << "{}";
        std::ofstream(model_file(id)) << "x";
    }

    void reply(std::string text) { generator_->push(llm::ScriptedGenerator::reply(std::move(text))); }
    std::vector<llm::GenerationRequest> requests() const { return generator_->requests(); }

    std::vector<FinishedStep> finished_steps() const {
        std::vector<FinishedStep> out;
        for (const json::Value& event :
             test_support::diagnostics_events(root_ / std::string(storage::kDiagnosticsFolder))) {
            auto text = [&event](std::string_view key) { return test_support::event_text(event, key); };
            if (text("type") != "step_finished") continue;
            FinishedStep s{text("op"), text("step")};
            const json::Value* ok = event.find("ok");
            s.ok = ok && ok->as_bool() && *ok->as_bool();
            s.code = text("code");
            if (const json::Value* m = event.find("metrics"); m && m->as_array()) {
                for (const json::Value& pair : *m->as_array()) {
                    const auto& p = *pair.as_array();
                    const json::Number* n = p[1].as_number();
                    double v = -1;
                    if (n != nullptr) v = n->kind == json::NumberKind::Unsigned ? static_cast<double>(n->u) : n->f;
                    s.metrics.emplace_back(*p[0].as_string(), v);
                }
            }
            out.push_back(std::move(s));
        }
        return out;
    }

    std::filesystem::path root_;
    std::shared_ptr<llm::ScriptedGenerator> generator_;
    std::optional<JournalRecorder> journal_;
};

}  // namespace dovar::knowledge::test
