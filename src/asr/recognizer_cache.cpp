/*
 * Turns the model files on disk into loaded recognizers and shares them through one process-wide
 * list, ordered by last use and guarded by a single mutex. A request first looks for an entry with
 * the same model id and normalised paths. On a miss it checks the detector file, finds the files
 * the model family needs, builds the recognizer and stores it as the newest entry. Separate from
 * that list, the catalog functions choose which model suits a spoken language.
 */
#include "dovar/asr/recognizer_cache.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <system_error>

#include "dovar/common/utf8.hpp"
#include "dovar/platform/system_facts.hpp"

namespace dovar::asr {

namespace {

namespace fs = std::filesystem;

struct Cache {
    std::mutex mutex;
    std::list<std::shared_ptr<RecognizerHandle>> entries;  // least recently used first
};

Cache& cache() {
    static Cache c;
    return c;
}

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// The detector path belongs to the key because create_asr_session builds its detector from the
// handle's vad_model_path; matching on the model alone could bring in another detector.
bool same_key(const RecognizerHandle& h, const AsrModels& m) {
    return h.model_id == m.model_id && key_path(h.model_folder) == key_path(m.model_folder) &&
           key_path(h.vad_model_path) == key_path(m.vad_model_path);
}

// Each slot points into config, so storing a found path fills the result directly. The first file
// that cannot be found ends the search with its error.
Result<RecognizerConfig> recognizer_config(const AsrModels& models) {
    RecognizerConfig config;
    config.family = model_family(models.model_id);
    std::vector<std::pair<std::string*, std::string_view>> wanted;
    switch (config.family) {
        case ModelFamily::Transducer:
            wanted = {{&config.encoder, "encoder.int8.onnx"},
                      {&config.decoder, "decoder.int8.onnx"},
                      {&config.joiner, "joiner.int8.onnx"}};
            break;
        case ModelFamily::Whisper:
            wanted = {{&config.encoder, "encoder.int8.onnx"}, {&config.decoder, "decoder.int8.onnx"}};
            break;
        case ModelFamily::SenseVoice:
            wanted = {{&config.model, "model.int8.onnx"}};
            break;
    }
    wanted.emplace_back(&config.tokens, "tokens.txt");
    for (const auto& [slot, name] : wanted) {
        auto file = find_model_file(models, name);
        if (!file) return std::unexpected(std::move(file.error()));
        *slot = std::move(*file);
    }
    config.num_threads = recognizer_thread_count(platform::online_processor_count());
    return config;
}

}  // namespace

// Works on the text alone, without disk access: "models/./en/" becomes "models/en/" and then
// "models/en". Two symbolic links to one folder therefore stay different keys.
fs::path key_path(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // "a/b/" normalises to "a/b/" with an empty last element; "a/b" has none.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// Half the cores, held between 2 and 8: 1 core gives 0 and so 2, 12 give 6, 32 give 16 and so 8.
int recognizer_thread_count(std::uint64_t cores) noexcept {
    return static_cast<int>(std::clamp<std::uint64_t>(cores / 2, 2, 8));
}

// An id absent from the catalog counts as a transducer, so recognizer_config then also asks for a
// joiner file.
ModelFamily model_family(std::string_view model_id) {
    const auto entry = models::find_catalog_model(model_id);
    if (!entry) return ModelFamily::Transducer;
    switch (entry->engine) {
        case models::ModelEngine::SherpaWhisper: return ModelFamily::Whisper;
        case models::ModelEngine::SherpaSenseVoice: return ModelFamily::SenseVoice;
        default: return ModelFamily::Transducer;
    }
}

// The exact name wins; otherwise a prefixed file such as "base-tokens.txt" is accepted for
// "tokens.txt".
Result<std::string> find_model_file(const AsrModels& models, std::string_view name) {
    const fs::path direct = models.model_folder / fs::path(std::string(name));
    if (regular_file(direct)) return path_text(direct);
    std::error_code ec;
    fs::directory_iterator it(models.model_folder, ec);
    if (ec) return fail(ErrorCode::E_MODEL_01, models.model_id);
    std::vector<fs::path> matches;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string file_name = it->path().filename().native();
        // The library may end the process on a path that is not a file.
        if (file_name.ends_with(name) && regular_file(it->path())) matches.push_back(it->path());
    }
    if (matches.empty()) return fail(ErrorCode::E_MODEL_01, models.model_id);
    // Directory order is unspecified; sorting makes the choice among several matches repeatable.
    std::ranges::sort(matches);
    return path_text(matches.front());
}

// Takes the first match in directory order, whatever its kind; identify_language checks afterwards
// that it is a regular file.
std::optional<std::string> find_file_by_suffix(const fs::path& folder, std::string_view name) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string text = path_text(it->path());
        if (text.ends_with(name)) return text;
    }
    return std::nullopt;
}

// The lock is held through the file search and the model load, so two callers asking for the same
// new model load it once. Failures are not stored, and the next request tries again.
Result<std::shared_ptr<RecognizerHandle>> get_recognizer(const AsrModels& models) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
        if (same_key(**it, models)) {
            c.entries.splice(c.entries.end(), c.entries, it);
            return c.entries.back();
        }
    }
    if (!regular_file(models.vad_model_path)) return fail(ErrorCode::E_MODEL_01, "silero-vad");
    auto config = recognizer_config(models);
    if (!config) return std::unexpected(std::move(config.error()));
    std::unique_ptr<Recognizer> recognizer = engine_factory()->create_recognizer(*config);
    if (!recognizer) return fail(ErrorCode::E_MODEL_04, models.model_id);

    auto handle = std::make_shared<RecognizerHandle>();
    handle->model_id = models.model_id;
    handle->model_folder = models.model_folder;
    handle->vad_model_path = models.vad_model_path;
    handle->recognizer = std::move(recognizer);
    // Eviction drops only the cache's reference; sessions keep theirs.
    if (c.entries.size() >= kRecognizerCacheSize) c.entries.pop_front();
    c.entries.push_back(handle);
    return handle;
}

void release_recognizers() {
    // Declared outside the locked block, so the list's references are dropped after the mutex is
    // free.
    std::list<std::shared_ptr<RecognizerHandle>> released;
    {
        std::lock_guard lock(cache().mutex);
        released.swap(cache().entries);
    }
}

void warm_up_recognizer() {
    auto models = models::resolve_asr_models();
    if (!models) return;
    (void)get_recognizer(*models);
}

// A model without per-language ratings is judged by its overall quality. Where ratings exist, an
// unlisted language gives 0, which rules the model out, except for "llm" models, which get 1.
int language_quality(const models::CatalogModel& model, std::string_view language) {
    if (model.languageQuality.empty()) return model.quality;
    if (const auto it = model.languageQuality.find(language); it != model.languageQuality.end()) return it->second;
    return model.task == "llm" ? 1 : 0;
}

std::optional<models::CatalogModel> catalog_model_for_language(std::string_view language,
                                                               std::span<const models::CatalogModel> candidates,
                                                               std::string_view current_model_id) {
    const models::CatalogModel* current = nullptr;
    for (const auto& m : candidates) {
        if (m.id == current_model_id) {
            current = &m;
            break;
        }
    }
    // The current model is kept when it rates at least 2, even if another rates 3, which avoids
    // needless switching. Below 2 it competes like the rest.
    if (current) {
        const bool good_overall = current->languageQuality.empty() && current->quality >= 2;
        const auto it = current->languageQuality.find(language);
        const bool good_here = it != current->languageQuality.end() && it->second >= 2;
        if (good_overall || good_here) return *current;
    }
    const models::CatalogModel* best = nullptr;
    int best_quality = 0;
    for (const auto& m : candidates) {
        const int q = language_quality(m, language);
        if (q <= 0) continue;
        // On equal quality the smaller model wins, and on equal size too the later one: ratings 2,
        // 3, 3 with sizes 100, 900, 400 choose the third.
        if (!best || q > best_quality || (q == best_quality && m.sizeBytes <= best->sizeBytes)) {
            best = &m;
            best_quality = q;
        }
    }
    if (best) return *best;
    if (current) return *current;
    return std::nullopt;
}

namespace testing {

std::vector<std::string> cached_model_ids() {
    std::lock_guard lock(cache().mutex);
    std::vector<std::string> ids;
    for (const auto& h : cache().entries) ids.push_back(h->model_id);
    return ids;
}

}  // namespace testing

}  // namespace dovar::asr
