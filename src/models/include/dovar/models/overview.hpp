#pragma once
// The models overview: the machine, every usable catalog model with its
// state, hardware fit and rating, the estimates, the missing recommended
// models, whether dictation can run and the running downloads.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dovar/common/json_record.hpp"
#include "dovar/models/advice.hpp"
#include "dovar/models/benchmark.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/downloads.hpp"
#include "dovar/platform/hardware.hpp"

namespace dovar::models {

struct ModelFit {
    std::string level;   // "recommended", "possible" or "unsuitable"
    std::string reason;  // "models.fit.good", "models.fit.slow", "models.fit.ram_low" or "models.fit.disk"
    double neededGb = 0;     // the model's recommended memory
    double availableGb = 0;  // the machine's memory

    bool operator==(const ModelFit&) const = default;
};

constexpr auto json_record(std::type_identity<ModelFit>) {
    using namespace json;
    using F = ModelFit;
    return record("ModelFit", field("level", &F::level), field("reason", &F::reason), field("neededGb", &F::neededGb),
                  field("availableGb", &F::availableGb));
}

// The first rule that applies: too little disk for a model not installed,
// memory below the minimum, below the recommendation, a large GGUF model on
// a CPU-only x86 machine, else good. Memory equal to a limit passes.
ModelFit hardware_fit(const CatalogModel& model, const platform::Hardware& hardware);

struct ModelOverviewRow {
    CatalogModel model;
    bool installed = false;
    bool downloading = false;
    std::vector<std::string> activeRoles;
    ModelFit fit;
    std::optional<ModelAdvice> rating;

    bool operator==(const ModelOverviewRow&) const = default;
};

constexpr auto json_record(std::type_identity<ModelOverviewRow>) {
    using namespace json;
    using R = ModelOverviewRow;
    return record("ModelOverviewRow", field("model", &R::model), field("installed", &R::installed),
                  field("downloading", &R::downloading), field("activeRoles", &R::activeRoles), field("fit", &R::fit),
                  field("rating", &R::rating, optional_none));
}

struct ModelsOverview {
    platform::Hardware hardware;
    std::vector<ModelOverviewRow> models;
    std::vector<EstimateRow> estimates;
    std::vector<std::string> missing;
    bool ready = false;
    std::vector<ModelProgress> downloads;
};

constexpr auto json_record(std::type_identity<ModelsOverview>) {
    using namespace json;
    using O = ModelsOverview;
    return record("ModelsOverview", field("hardware", &O::hardware), field("models", &O::models),
                  field("estimates", &O::estimates), field("missing", &O::missing), field("ready", &O::ready),
                  field("downloads", &O::downloads));
}

// What every row of one overview shares.
struct OverviewContext {
    platform::Hardware hardware;
    ModelAdviceMap advice;
    std::optional<std::string> embed_id;   // the model selected for "embed"
    std::optional<std::string> rerank_id;  // the model selected for "rerank"
    DownloadViews downloads;
};

// The roles for which the model is the selected one, in the order "asr",
// "vad", "llm-fast", "llm-quality", "llm-chat", "embed", "rerank".
std::vector<std::string> active_roles_of(std::string_view model_id, const OverviewContext& context);

ModelOverviewRow build_model_overview_row(const CatalogModel& model, const OverviewContext& context);

// The recommended recognition, voice-activity, diarisation, language-
// identification and dictation models that are not installed, ascending by id.
std::vector<std::string> list_missing_recommended_models(const platform::Hardware& hardware);

// Probe, advice for the settings' spoken languages, the "embed" and "rerank"
// selections, one row per catalog model without pending runtime support,
// estimates, missing models, readiness and the downloads. Never fails.
ModelsOverview build_models_overview(const DownloadViews& downloads);

std::string write_models_overview_json(const ModelsOverview& overview);

}  // namespace dovar::models
