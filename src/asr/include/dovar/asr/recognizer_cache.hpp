#pragma once
// The process-wide cache of the two most recently used recognisers, the
// lookup of model files inside a model folder, and the choice of the catalog
// model that recognises a language best.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/asr/engine.hpp"
#include "dovar/common/error.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/selection.hpp"

namespace dovar::asr {

using models::AsrModels;

inline constexpr std::size_t kRecognizerCacheSize = 2;

// A hit costs the lookup; a miss builds the recogniser under the cache lock.
// E-MODEL-01 "silero-vad" when the detector file is missing, E-MODEL-01 with
// the model id when a model file is missing, E-MODEL-04 with the model id when
// the recogniser cannot be created. A failed build leaves the cache unchanged.
Result<std::shared_ptr<RecognizerHandle>> get_recognizer(const AsrModels& models);

// Empties the cache; recognisers that sessions still hold live on with them.
void release_recognizers();

// Start-up: resolves the recognition models and builds their recogniser into
// the cache; every failure is dropped.
void warm_up_recognizer();

// The family the catalog entry's engine names; a transducer for any other
// engine and for an id the catalog does not list.
ModelFamily model_family(std::string_view model_id);

// clamp(cores / 2, 2, 8).
int recognizer_thread_count(std::uint64_t cores) noexcept;

// modelle/<id>/<name> when it is a regular file, else the first regular file
// (in path order) of the folder whose name ends with `name`; E-MODEL-01 with
// the model id otherwise. Invalid UTF-8 in the path is replaced.
Result<std::string> find_model_file(const AsrModels& models, std::string_view name);

// The first entry, in listing order, whose whole path ends with `name`.
std::optional<std::string> find_file_by_suffix(const std::filesystem::path& folder, std::string_view name);

// The quality of a model for a language code: its languageQuality entry (a
// missing code is 1 for "llm" models and 0 otherwise), or its quality when the
// map is empty.
int language_quality(const models::CatalogModel& model, std::string_view language);

// The current model when it is good enough (2 or more) for the language, else
// the best candidate above 0 (higher quality, then the smaller or equal size
// later in the list), else the current model's entry, else none.
std::optional<models::CatalogModel> catalog_model_for_language(std::string_view language,
                                                               std::span<const models::CatalogModel> candidates,
                                                               std::string_view current_model_id);

// The path as compared in keys: lexically normal, no trailing separator.
std::filesystem::path key_path(const std::filesystem::path& path);

namespace testing {
// The model ids in the cache, least recently used first.
std::vector<std::string> cached_model_ids();
}  // namespace testing

}  // namespace dovar::asr
