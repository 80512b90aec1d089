/*
 * Decides which catalog model serves a role and where its files are. A choice stored in the
 * settings is tried first; after that catalog defaults, installed state and RAM decide. llm-chat
 * can fall back to llm-quality, and that to llm-fast, where the calls between the selectors end.
 * The resolve functions sit on top and give out paths only for models that are installed. Tests
 * can replace the hardware and RAM figures, which are kept in one Machine behind a mutex.
 */
#include "dovar/models/selection.hpp"

#include <algorithm>
#include <mutex>

#include "dovar/platform/system_facts.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::models {

namespace {

struct Machine {
    std::mutex mutex;
    HardwareSource hardware;               // empty: the real probe
    std::optional<double> ram_override;    // none: the once-per-process figure
};

Machine& machine() {
    static Machine m;
    return m;
}

bool has_role(const CatalogModel& m, std::string_view role) {
    return std::ranges::find(m.roles, role) != m.roles.end();
}

std::optional<std::string> active_choice(std::string_view role) {
    const storage::Settings settings = storage::get_current_settings();
    if (const auto it = settings.activeModels.find(role); it != settings.activeModels.end()) return it->second;
    return std::nullopt;
}

// "llm-quality" is only for machines that can carry it; large GGUF models on
// CPU-only x86 are too slow to be the quality choice.
bool fits_for_quality(const CatalogModel& m, const platform::Hardware& hw) {
    // A model that recommends 32 GB is refused on a 24 GB machine even if its minimum is met.
    if (hw.ram_gb < m.minRamGb || hw.ram_gb < m.recommendedRamGb) return false;
    if (m.engine == ModelEngine::LlamaGguf && hw.hardware_class == "x86-cpu" && m.minRamGb >= 12) return false;
    return is_model_installed(m.id);
}

bool qualifies_for_chat(const CatalogModel& m) {
    return m.task == "llm" && !m.runtimePending && (has_role(m, "llm-quality") || has_role(m, "llm-chat")) &&
           is_model_installed(m.id);
}

bool is_dedicated_chat(const CatalogModel& m) {
    // The empty test is needed because all_of is true for an empty list, which would make a model
    // without roles count as chat-only.
    return !m.roles.empty() && std::ranges::all_of(m.roles, [](const std::string& r) { return r == "llm-chat"; });
}

}  // namespace

platform::Hardware machine_hardware() {
    // The source is copied under the lock and called after its release, so a slow probe doesn't
    // hold up other threads and a source that calls back into this code can't deadlock.
    HardwareSource source;
    {
        std::lock_guard lock(machine().mutex);
        source = machine().hardware;
    }
    return source ? source() : platform::probe_hardware();
}

// "llm-fast" gives "llm", while "asr" gives "asr" itself. In the second case the result views the
// argument's characters and lives only as long as they do.
std::string_view task_of_role(std::string_view role) noexcept {
    return role.starts_with("llm") ? std::string_view("llm") : role;
}

double process_ram_gb() {
    {
        std::lock_guard lock(machine().mutex);
        if (machine().ram_override) return *machine().ram_override;
    }
    // Measured on the first call that has no override, then kept for the life of the process. The
    // override is looked at before it, so a test can still change the answer later.
    static const double figure = platform::gib_one_decimal(platform::physical_memory_bytes());
    return figure;
}

std::optional<CatalogModel> select_model_for_role(std::string_view role) {
    if (role == "llm-chat") return select_chat_model();
    const auto catalog = model_catalog();
    // A stored choice is returned without a look at task or installed state, so callers that need
    // files test is_model_installed themselves. An id the catalog lacks falls through to the
    // defaults.
    if (const auto chosen = active_choice(role)) {
        for (const auto& m : *catalog) {
            if (m.id == *chosen) return m;
        }
    }
    const std::string_view task = task_of_role(role);
    std::vector<const CatalogModel*> candidates;
    for (const auto& m : *catalog) {
        if (m.task == task && m.isDefault) candidates.push_back(&m);
    }
    if (role == "llm-fast") {
        for (const auto* m : candidates) {
            if (has_role(*m, "llm-fast")) return *m;
        }
        return std::nullopt;
    }
    if (role == "llm-quality") {
        const platform::Hardware hw = machine_hardware();
        for (const auto* m : candidates) {
            if (has_role(*m, "llm-quality") && fits_for_quality(*m, hw)) return *m;
        }
        return select_model_for_role("llm-fast");
    }
    if (candidates.empty()) return std::nullopt;
    // For the remaining roles catalog order settles it: the first default wins.
    return *candidates.front();
}

std::optional<CatalogModel> select_chat_model() {
    const auto catalog = model_catalog();
    std::vector<const CatalogModel*> qualifying;
    for (const auto& m : *catalog) {
        if (qualifies_for_chat(m)) qualifying.push_back(&m);
    }
    if (const auto chosen = active_choice("llm-chat")) {
        for (const auto* m : qualifying) {
            if (m->id == *chosen) return *m;
        }
    }
    const double ram = process_ram_gb();
    const CatalogModel* best = nullptr;
    for (const auto* m : qualifying) {
        // This pass takes chat-only models that fit in RAM. Higher quality wins, then the smaller
        // file, then the later entry: at equal quality a 4 GB model beats one of 6 GB.
        if (!is_dedicated_chat(*m) || m->minRamGb > ram) continue;
        if (!best || m->quality > best->quality ||
            (m->quality == best->quality && m->sizeBytes <= best->sizeBytes)) {
            best = m;
        }
    }
    if (best) return *best;
    // The role has to be tested again because the llm-quality selection may itself have fallen
    // back to a fast model, which is not wanted at this step.
    if (auto quality = select_model_for_role("llm-quality");
        quality && has_role(*quality, "llm-quality") && is_model_installed(quality->id)) {
        return quality;
    }
    // best is still null here, so this pass starts afresh over the models that are not chat-only;
    // equal quality goes to the later entry.
    for (const auto* m : qualifying) {
        if (is_dedicated_chat(*m) || m->minRamGb > ram) continue;
        if (!best || m->quality >= best->quality) best = m;
    }
    if (best) return *best;
    return std::nullopt;
}

std::optional<CatalogModel> pick_embedding_model(std::span<const CatalogModel> candidates, double ram_gb) {
    const CatalogModel* best = nullptr;
    for (const auto& m : candidates) {
        if (m.task != "embed" || m.recommendedRamGb > ram_gb) continue;
        if (!best || m.quality >= best->quality) best = &m;
    }
    if (best) return *best;
    // When no model meets its recommended RAM, the smallest embed model is taken whatever the RAM,
    // and the first one on equal size.
    for (const auto& m : candidates) {
        if (m.task != "embed") continue;
        if (!best || m.sizeBytes < best->sizeBytes) best = &m;
    }
    if (best) return *best;
    return std::nullopt;
}

std::optional<CatalogModel> select_embedding_model(std::string_view role) {
    const auto catalog = model_catalog();
    std::vector<CatalogModel> installed;
    for (const auto& m : *catalog) {
        if (m.task == role && !m.runtimePending && is_model_installed(m.id)) installed.push_back(m);
    }
    if (const auto chosen = active_choice(role)) {
        for (const auto& m : installed) {
            if (m.id == *chosen) return m;
        }
    }
    const double ram = process_ram_gb();
    std::vector<CatalogModel> fitting;
    for (const auto& m : installed) {
        if (m.minRamGb <= ram) fitting.push_back(m);
    }
    std::optional<CatalogModel> picked;
    if (role == "embed") {
        picked = pick_embedding_model(fitting, ram);
    } else if (role == "rerank") {
        const CatalogModel* best = nullptr;
        for (const auto& m : fitting) {
            if (!best || m.quality >= best->quality) best = &m;
        }
        if (best) picked = *best;
    }
    if (picked) return picked;
    // Reached, for example, when no installed model has its minRamGb met; catalog order then
    // decides.
    if (!installed.empty()) return installed.front();
    return std::nullopt;
}

std::filesystem::path model_file_path(const CatalogModel& model) {
    std::string_view name = model.task == "vad" ? kDefaultVadFileName : kDefaultLlmFileName;
    if (model.file) name = model.file->name;
    return model_folder(model.id) / std::filesystem::path(std::string(name));
}

std::optional<ResolvedModelFile> resolve_model_file(std::string_view role) {
    auto model = select_model_for_role(role);
    if (!model || !is_model_installed(model->id)) return std::nullopt;
    return ResolvedModelFile{model->id, model_file_path(*model)};
}

Result<std::filesystem::path> resolve_llm_model_path(std::string_view role) {
    if (auto file = resolve_model_file(role)) return std::move(file->path);
    // A role without an installed model falls back to the fast one; only when that is absent too
    // does the caller get an error.
    if (auto file = resolve_model_file("llm-fast")) return std::move(file->path);
    return fail(ErrorCode::E_MODEL_01, "llm");
}

bool llm_available() { return resolve_model_file("llm-fast") || resolve_model_file("llm-quality"); }

Result<AsrModels> resolve_asr_models() {
    const auto asr = select_model_for_role("asr");
    if (!asr) return fail(ErrorCode::E_MODEL_01, "asr");
    const auto vad = select_model_for_role("vad");
    if (!vad) return fail(ErrorCode::E_MODEL_01, "vad");
    // Both selections are settled before installed state is tested, so a role with no model is
    // reported by role and a model that isn't installed by its display name.
    if (!is_model_installed(asr->id)) return fail(ErrorCode::E_MODEL_01, display_model_name(*asr));
    if (!is_model_installed(vad->id)) return fail(ErrorCode::E_MODEL_01, display_model_name(*vad));
    return AsrModels{asr->id, model_folder(asr->id), model_file_path(*vad)};
}

namespace testing {

void set_machine(HardwareSource hardware, std::optional<double> process_ram) {
    std::lock_guard lock(machine().mutex);
    machine().hardware = std::move(hardware);
    machine().ram_override = process_ram;
}

}  // namespace testing

}  // namespace dovar::models
