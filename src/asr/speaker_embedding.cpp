/*
 * Computes speaker embeddings with one process-wide extractor, kept between calls and rebuilt when
 * the model folder changes. The engine factory sits in its own slot and must be set before the
 * first build, or computing fails with E_MODEL_04. The cache mutex is held through building and
 * computing, so calls run one after another. The factory mutex is taken inside it, and code
 * holding the factory mutex must not wait for the cache.
 */
#include "dovar/asr/speaker_embedding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "dovar/asr/recognizer_cache.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/platform/system_facts.hpp"

namespace dovar::asr {

namespace fs = std::filesystem;

namespace {

struct FactorySlot {
    std::mutex mutex;
    std::shared_ptr<SpeakerEngineFactory> factory;
};

FactorySlot& factory_slot() {
    static FactorySlot slot;
    return slot;
}

struct ExtractorCache {
    std::mutex mutex;
    fs::path folder;
    std::unique_ptr<SpeakerExtractor> extractor;
    int dimension = 0;
    std::size_t builds = 0;
};

ExtractorCache& extractor_cache() {
    static ExtractorCache cache;
    return cache;
}

}  // namespace

// An extractor that is already cached stays in use after a swap, until it is released or another
// folder is asked for.
void set_speaker_engine_factory(std::shared_ptr<SpeakerEngineFactory> factory) {
    std::lock_guard lock(factory_slot().mutex);
    factory_slot().factory = std::move(factory);
}

// Hands out a shared owner, so the factory survives for the caller even if another thread replaces
// it meanwhile.
std::shared_ptr<SpeakerEngineFactory> speaker_engine_factory() {
    std::lock_guard lock(factory_slot().mutex);
    return factory_slot().factory;
}

int speaker_thread_count(std::uint64_t online_processors) noexcept {
    // A quarter of the processors, held between 1 and 4: 2 gives 0 and is raised to 1, 12 gives 3,
    // and 32 gives 8 and is cut to 4.
    return static_cast<int>(std::clamp<std::uint64_t>(online_processors / 4, 1, 4));
}

int speaker_thread_count() { return speaker_thread_count(platform::online_processor_count()); }

// The first installed model in catalog order wins. An unreadable catalog ends in the same error as
// having none installed.
Result<fs::path> diarization_model_dir() {
    const auto catalog = models::model_catalog();
    if (catalog) {
        for (const models::CatalogModel& model : *catalog) {
            if (model.task == kDiarizationTask && models::is_model_installed(model.id)) {
                return models::model_folder(model.id);
            }
        }
    }
    return fail(ErrorCode::E_MODEL_01, kDiarizationTask);
}

Result<std::string> model_file_path(const fs::path& folder, std::string_view name) {
    const fs::path path = folder / fs::path(std::string(name));
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return fail(ErrorCode::E_MODEL_01, kDiarizationTask);
    return utf8_lossy(path.native());
}

Result<std::optional<std::vector<float>>> compute_speaker_embedding(const fs::path& folder,
                                                                    std::span<const float> samples) {
    ExtractorCache& cache = extractor_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.extractor == nullptr || key_path(cache.folder) != key_path(folder)) {
        auto model = model_file_path(folder, kEmbeddingModelFile);
        if (!model) return std::unexpected(std::move(model.error()));
        const auto factory = speaker_engine_factory();
        std::unique_ptr<SpeakerExtractor> built =
            factory ? factory->create_extractor(*model, speaker_thread_count()) : nullptr;
        if (built == nullptr) return fail(ErrorCode::E_MODEL_04, kDiarizationTask);
        // The cache changes only after a successful build, so a failed one leaves the previous
        // extractor usable for its folder. The dimension is read before built is moved from.
        cache.dimension = built->dimension();
        cache.extractor = std::move(built);  // the previous one goes here
        cache.folder = folder;
        ++cache.builds;
    }
    std::optional<std::vector<float>> embedding = cache.extractor->compute(samples);
    // A success without a value means this audio gave no usable embedding; errors are kept for
    // model trouble.
    if (!embedding || embedding->empty()) return std::optional<std::vector<float>>{};
    // A NaN in the store would make the whole file unreadable.
    if (!std::ranges::all_of(*embedding, [](float x) { return std::isfinite(x); })) {
        return std::optional<std::vector<float>>{};
    }
    return embedding;
}

// The build count is left alone, so it keeps growing across releases. The next compute builds
// anew.
void release_speaker_extractor() {
    ExtractorCache& cache = extractor_cache();
    std::lock_guard lock(cache.mutex);
    cache.extractor.reset();
    cache.folder.clear();
    cache.dimension = 0;
}

namespace testing {
std::size_t speaker_extractor_builds() {
    std::lock_guard lock(extractor_cache().mutex);
    return extractor_cache().builds;
}
}  // namespace testing

}  // namespace dovar::asr
