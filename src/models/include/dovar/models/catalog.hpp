#pragma once
// The built-in model catalog as the rest of the program reads it: an ordered,
// read-only list shared by the whole process, and the one view of which
// models are installed. The catalog document and its reader arrive with model
// management, which publishes the parsed list at start-up; until then the
// list is empty.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovar::models {

enum class ModelEngine : std::uint8_t {
    SherpaTransducer,
    SherpaWhisper,
    SherpaSenseVoice,
    SherpaVad,
    SherpaDiarization,
    SherpaLanguageId,
    LlamaGguf,
};

// "sherpa-transducer", …, "llama-gguf".
std::string_view model_engine_text(ModelEngine engine) noexcept;
// The engine of a stored text; none for any other text.
std::optional<ModelEngine> parse_model_engine(std::string_view text) noexcept;

struct Archive {
    std::string url;
    std::string sha256;
    std::string kind;
    std::string stripPrefix;
    std::vector<std::string> keep;

    bool operator==(const Archive&) const = default;
};

struct SingleFile {
    std::string url;
    std::string sha256;
    std::string name;
    std::uint64_t sizeBytes = 0;

    bool operator==(const SingleFile&) const = default;
};

struct EmbeddingSpec {
    std::uint32_t dimensions = 0;
    std::string pooling;
    std::uint32_t maxTokens = 0;
    std::string queryPrefix;
    std::string documentPrefix;  // may hold "{title}"

    bool operator==(const EmbeddingSpec&) const = default;
};

// Metric name → hardware class → reference value.
using ReferenceSpeeds = std::map<std::string, std::map<std::string, double, std::less<>>, std::less<>>;

// Members in declaration order of the catalog entry (the written key order).
struct CatalogModel {
    std::string id;
    std::string task;
    ModelEngine engine = ModelEngine::SherpaTransducer;
    std::string name;
    std::string version;
    std::vector<std::string> languages;
    std::string license;
    std::string attribution;
    std::uint64_t sizeBytes = 0;
    double minRamGb = 0;
    double recommendedRamGb = 0;
    std::optional<Archive> archive;
    std::optional<SingleFile> file;
    ReferenceSpeeds reference;
    std::vector<std::string> roles;
    bool isDefault = false;  // "default"
    std::uint8_t quality = 2;
    std::map<std::string, std::uint8_t, std::less<>> languageQuality;
    std::vector<SingleFile> extraFiles;
    std::optional<EmbeddingSpec> embedding;
    std::optional<std::string> runtimePending;

    bool operator==(const CatalogModel&) const = default;
};

using Catalog = std::vector<CatalogModel>;

// The published catalog (empty before one is published). Holders keep the
// list they got even when a later publish replaces it.
std::shared_ptr<const Catalog> model_catalog();
// Replaces the process-wide list: model management at start-up, and tests.
void publish_model_catalog(Catalog models);

// A copy of the entry with that id, or none.
std::optional<CatalogModel> find_catalog_model(std::string_view id);

inline constexpr std::string_view kModelsFolder = "modelle";
inline constexpr std::string_view kInstalledMarker = "installed.json";

// modelle/<id> inside the data folder.
std::filesystem::path model_folder(std::string_view id);
// modelle/<id>/"installed.json" is a regular file (links followed). An id
// that is not a single plain path component is never installed.
bool is_model_installed(std::string_view id);

}  // namespace dovar::models
