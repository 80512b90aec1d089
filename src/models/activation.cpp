/*
 * Makes installed models active for a role, removes them, and frees the runtimes that hold them in
 * memory. The release callbacks sit in one process-wide slot, filled through
 * set_model_runtime_releases, so this code needs no direct link to the caches. Activation and
 * removal both go through unload_model_runtime and the stored settings, and log the change last,
 * once everything else has succeeded.
 */
#include "dovar/models/activation.hpp"

#include <array>
#include <mutex>
#include <system_error>
#include <utility>

#include "dovar/models/catalog.hpp"
#include "dovar/storage/data_wipe.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::models {

namespace {

// The mutex guards `releases`; both reading and replacing them take it.
struct ReleaseSlot {
    std::mutex mutex;
    ModelRuntimeReleases releases;
};

ReleaseSlot& release_slot() {
    static ReleaseSlot slot;
    return slot;
}

void call(const std::function<void()>& release) {
    // Calling an empty std::function throws, so a callback that was not set is skipped.
    if (release) release();
}

void log_model_changed(const CatalogModel& model, std::string_view action) {
    (void)storage::log_diagnostic_event(storage::ModelChangedEvent{
        std::string(canonical_model_task(model.task)), model.id, std::string(action)});
}

constexpr std::array<std::string_view, 4> kActivatableRoles{"asr", "vad", "llm-fast", "llm-quality"};

}  // namespace

// The returned view points to a static name, never into the argument, so it may outlive `task`.
std::string_view canonical_model_task(std::string_view task) noexcept {
    static constexpr std::array<std::string_view, 7> names{"asr",   "vad",    "llm",        "lid",
                                                           "embed", "rerank", "diarization"};
    for (const std::string_view name : names) {
        if (task == name) return name;
    }
    return "other";
}

// Replaces the whole set; callbacks left empty in the new one are no longer called.
void set_model_runtime_releases(ModelRuntimeReleases releases) {
    std::lock_guard lock(release_slot().mutex);
    release_slot().releases = std::move(releases);
}

void unload_model_runtime(std::string_view task) {
    ModelRuntimeReleases releases;
    {
        std::lock_guard lock(release_slot().mutex);
        // Working on a copy lets a callback run while another thread replaces the set. A task
        // without a branch below, such as "vad", releases nothing.
        releases = release_slot().releases;
    }
    // Each release takes its own cache's lock; none is held here.
    if (task == "asr") return call(releases.recognizers);
    if (task == "llm") return call(releases.llm_models);
    if (task == "lid") return call(releases.language_identifier);
    if (task == "embed" || task == "rerank") return call(releases.embedding_workers);
    if (task == "diarization") {
        call(releases.diarizer);
        call(releases.speaker_extractor);
    }
}

Status activate_model(std::string_view role, std::string_view id) {
    bool known_role = false;
    for (const std::string_view r : kActivatableRoles) known_role = known_role || r == role;
    if (!known_role) return fail(ErrorCode::E_APP_03);
    const auto model = find_catalog_model(id);
    if (!model) return fail(ErrorCode::E_MODEL_01, id);
    if (!is_model_installed(model->id)) return fail(ErrorCode::E_MODEL_01, display_model_name(*model));
    // Settings are saved before the unload, so a failed save leaves the running model in place.
    auto saved = storage::update_settings(
        [&](storage::Settings& s) { s.activeModels.insert_or_assign(std::string(role), model->id); });
    if (!saved) return std::unexpected(std::move(saved.error()));
    unload_model_runtime(model->task);
    log_model_changed(*model, "activate");
    return {};
}

Status remove_model(std::string_view id) {
    const auto model = find_catalog_model(id);
    if (!model) return fail(ErrorCode::E_MODEL_01, id);
    // The runtime is released before the folder goes, so the cached model is let go before its
    // files are deleted.
    unload_model_runtime(model->task);
    // Only a plain id names a folder of its own under "modelle".
    if (is_plain_model_id(model->id)) {
        const auto folder = model_folder(model->id);
        std::error_code ec;
        // With the error code overload a missing or unreadable folder counts as no directory
        // instead of throwing, and the settings are still cleaned up.
        if (std::filesystem::is_directory(folder, ec)) {
            // A link to a folder elsewhere loses only the link.
            if (auto removed = storage::remove_path(folder); !removed) return std::unexpected(removed.error());
        }
    }
    auto saved = storage::update_settings([&](storage::Settings& s) {
        // One model may be active for several roles; each such entry is erased.
        std::erase_if(s.activeModels, [&](const auto& entry) { return entry.second == model->id; });
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    log_model_changed(*model, "remove");
    return {};
}

}  // namespace dovar::models
