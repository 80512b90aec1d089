/*
 * Collects what the models overview shows: the machine, a row for each usable catalog model, speed
 * estimates, missing recommendations and downloads. build_models_overview gathers hardware, advice
 * and the chosen embed and rerank ids once into an OverviewContext, and the row builder and its
 * helpers read from that. Nothing is cached here, so a new call looks at settings and installed
 * models again.
 */
#include "dovar/models/overview.hpp"

#include <array>

#include "dovar/common/json_writer.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::models {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

constexpr std::array<std::string_view, 5> kSelectedRoles = {"asr", "vad", "llm-fast", "llm-quality", "llm-chat"};

ModelFit make_fit(std::string level, std::string reason, const CatalogModel& m, const platform::Hardware& h) {
    return {std::move(level), std::move(reason), m.recommendedRamGb, h.ram_gb};
}

}  // namespace

// The first test that matches decides. With minRamGb 8 and recommendedRamGb 16, a machine of 6 GB
// is unsuitable, one of 12 GB possible, and one of 16 GB goes on to the engine test.
ModelFit hardware_fit(const CatalogModel& m, const platform::Hardware& h) {
    // The size counts with a tenth on top, so a model of 10 GiB needs 11 free. An installed model
    // already has its space, and the test below passes it by.
    const double disk_need = static_cast<double>(m.sizeBytes) / kGiB * 1.1;
    if (h.free_disk_gb < disk_need && !is_model_installed(m.id)) {
        return make_fit("unsuitable", "models.fit.disk", m, h);
    }
    if (h.ram_gb < m.minRamGb) return make_fit("unsuitable", "models.fit.ram_low", m, h);
    if (h.ram_gb < m.recommendedRamGb) return make_fit("possible", "models.fit.slow", m, h);
    if (m.engine == ModelEngine::LlamaGguf && h.hardware_class == "x86-cpu" && m.minRamGb >= 12) {
        return make_fit("possible", "models.fit.slow", m, h);
    }
    return make_fit("recommended", "models.fit.good", m, h);
}

// The result follows the order of kSelectedRoles, then embed and rerank; a model that fills no
// role gets an empty list.
std::vector<std::string> active_roles_of(std::string_view model_id, const OverviewContext& context) {
    std::vector<std::string> roles;
    for (const std::string_view role : kSelectedRoles) {
        const auto selected = select_model_for_role(role);
        if (selected && selected->id == model_id) roles.emplace_back(role);
    }
    if (context.embed_id == model_id) roles.emplace_back("embed");
    if (context.rerank_id == model_id) roles.emplace_back("rerank");
    return roles;
}

ModelOverviewRow build_model_overview_row(const CatalogModel& model, const OverviewContext& context) {
    ModelOverviewRow row;
    row.model = model;
    row.model.name = display_model_name(model);
    row.installed = is_model_installed(model.id);
    // The callback may be unset, so it is tested before the call.
    row.downloading = context.downloads.is_running && context.downloads.is_running(model.id);
    row.activeRoles = active_roles_of(model.id, context);
    row.fit = hardware_fit(model, context.hardware);
    if (const auto it = context.advice.find(model.id); it != context.advice.end()) row.rating = it->second;
    return row;
}

std::vector<std::string> list_missing_recommended_models(const platform::Hardware& hardware) {
    const storage::Settings settings = storage::get_current_settings();
    const ModelAdviceMap advice = build_model_advice(hardware, settings.spokenLanguages);
    std::vector<std::string> missing;
    for (const auto& [id, row] : advice) {
        if (!row.recommended || is_model_installed(id)) continue;
        const auto model = find_catalog_model(id);
        // Advice for ids that the catalog lacks is dropped, and search and chat models are not
        // reported as missing.
        if (!model || is_search_or_chat_model(*model)) continue;
        missing.push_back(id);
    }
    return missing;
}

ModelsOverview build_models_overview(const DownloadViews& downloads) {
    ModelsOverview overview;
    overview.hardware = machine_hardware();
    const storage::Settings settings = storage::get_current_settings();

    // Filled once before the loop, so the advice and the two embedding choices are not worked out
    // again for each model.
    OverviewContext context;
    context.hardware = overview.hardware;
    context.advice = build_model_advice(overview.hardware, settings.spokenLanguages);
    if (auto embed = select_embedding_model("embed")) context.embed_id = std::move(embed->id);
    if (auto rerank = select_embedding_model("rerank")) context.rerank_id = std::move(rerank->id);
    context.downloads = downloads;

    const auto catalog = model_catalog();
    for (const CatalogModel& m : *catalog) {
        if (m.runtimePending) continue;
        overview.models.push_back(build_model_overview_row(m, context));
    }
    if (const auto asr = select_model_for_role("asr")) {
        // quality stays alive across the call that takes its address; without a quality model the
        // estimate gets a null pointer. With no ASR model the estimates keep their initial value.
        const auto quality = select_model_for_role("llm-quality");
        overview.estimates =
            estimate_model_speed(*asr, quality ? &*quality : nullptr, overview.hardware.hardware_class);
    }
    overview.missing = list_missing_recommended_models(overview.hardware);
    overview.ready = resolve_asr_models().has_value();
    if (downloads.list) overview.downloads = downloads.list();
    return overview;
}

std::string write_models_overview_json(const ModelsOverview& overview) { return json::to_json(overview); }

}  // namespace dovar::models
