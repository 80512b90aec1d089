#pragma once
// The built-in model catalog: the document "roduz-urera-vadoroz/1" compiled
// into the program, parsed once on first use into an ordered, read-only list
// shared by the whole process; and the one view of which models are
// installed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dovar/common/json_record.hpp"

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

constexpr auto json_enum(std::type_identity<ModelEngine>) {
    return json::enumeration<ModelEngine>("ModelEngine", {{"sherpa-transducer", ModelEngine::SherpaTransducer},
                                                          {"sherpa-whisper", ModelEngine::SherpaWhisper},
                                                          {"sherpa-sense-voice", ModelEngine::SherpaSenseVoice},
                                                          {"sherpa-vad", ModelEngine::SherpaVad},
                                                          {"sherpa-diarization", ModelEngine::SherpaDiarization},
                                                          {"sherpa-language-id", ModelEngine::SherpaLanguageId},
                                                          {"llama-gguf", ModelEngine::LlamaGguf}})
        .strings_only();
}

struct Archive {
    std::string url;
    std::string sha256;
    std::string kind;
    std::string stripPrefix;
    std::vector<std::string> keep;

    bool operator==(const Archive&) const = default;
};

constexpr auto json_record(std::type_identity<Archive>) {
    using namespace json;
    using A = Archive;
    return record("Archive", field("url", &A::url), field("sha256", &A::sha256), field("kind", &A::kind),
                  field("stripPrefix", &A::stripPrefix), field("keep", &A::keep));
}

struct SingleFile {
    std::string url;
    std::string sha256;
    std::string name;
    std::uint64_t sizeBytes = 0;

    bool operator==(const SingleFile&) const = default;
};

constexpr auto json_record(std::type_identity<SingleFile>) {
    using namespace json;
    using F = SingleFile;
    return record("SingleFile", field("url", &F::url), field("sha256", &F::sha256), field("name", &F::name),
                  field("sizeBytes", &F::sizeBytes, defaulted));
}

struct EmbeddingSpec {
    std::uint32_t dimensions = 0;
    std::string pooling;
    std::uint32_t maxTokens = 0;
    std::string queryPrefix;
    std::string documentPrefix;  // may hold "{title}"

    bool operator==(const EmbeddingSpec&) const = default;
};

constexpr auto json_record(std::type_identity<EmbeddingSpec>) {
    using namespace json;
    using E = EmbeddingSpec;
    return record("EmbeddingSpec", field("dimensions", &E::dimensions), field("pooling", &E::pooling),
                  field("maxTokens", &E::maxTokens), field("queryPrefix", &E::queryPrefix, defaulted),
                  field("documentPrefix", &E::documentPrefix, defaulted));
}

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

// Reading and writing share one description: the written form has every key
// in this order, absent values as null. Repeated keys inside the three maps
// keep the last value.
constexpr auto json_record(std::type_identity<CatalogModel>) {
    using namespace json;
    using M = CatalogModel;
    return record("CatalogModel", field("id", &M::id), field("task", &M::task), field("engine", &M::engine),
                  field("name", &M::name), field("version", &M::version), field("languages", &M::languages),
                  field("license", &M::license), field("attribution", &M::attribution),
                  field("sizeBytes", &M::sizeBytes), field("minRamGb", &M::minRamGb),
                  field("recommendedRamGb", &M::recommendedRamGb), field("archive", &M::archive, optional_none),
                  field("file", &M::file, optional_none),
                  field<LastWins<LastWins<Codec<double>>>>("reference", &M::reference, defaulted),
                  field("roles", &M::roles, defaulted), field("default", &M::isDefault, defaulted),
                  field("quality", &M::quality, defaulted),
                  field<LastWins<Codec<std::uint8_t>>>("languageQuality", &M::languageQuality, defaulted),
                  field("extraFiles", &M::extraFiles, defaulted), field("embedding", &M::embedding, optional_none),
                  field("runtimePending", &M::runtimePending, optional_none));
}

using Catalog = std::vector<CatalogModel>;

inline constexpr std::string_view kCatalogFormat = "roduz-urera-vadoroz/1";

// The built-in document as compiled in.
std::string_view builtin_catalog_text() noexcept;

// A catalog document's "models" in document order; any fault (syntax, type,
// missing field, repeated key, unknown engine, number out of range, trailing
// text) gives an empty list, silently.
Catalog parse_model_catalog(std::string_view text);

// The process-wide list: the built-in document, parsed by the first caller
// under a one-time initialisation (concurrent first callers wait), unless a
// list was published. Holders keep the list they got even when a later
// publish replaces it.
std::shared_ptr<const Catalog> model_catalog();
// Replaces the process-wide list (tests publish the models they need).
void publish_model_catalog(Catalog models);
// Goes back to the built-in list.
void restore_builtin_model_catalog();

// The entry as one compact JSON object with all 21 keys.
std::string catalog_model_json(const CatalogModel& model);

// The name shown to the user in the interface language: the text under
// "models2.names." and the id (dots as "_"), else the catalog's "name".
std::string display_model_name(const CatalogModel& model);
std::string model_name_key(std::string_view id);

// A copy of the first entry whose id is exactly this one (case matters), or none.
std::optional<CatalogModel> find_catalog_model(std::string_view id);

inline constexpr std::string_view kModelsFolder = "modelle";
inline constexpr std::string_view kInstalledMarker = "installed.json";

// One plain path component: not empty, not "." or "..", no "/" or NUL.
bool is_plain_model_id(std::string_view id) noexcept;
// modelle/<id> inside the data folder.
std::filesystem::path model_folder(std::string_view id);
// modelle/<id>/"installed.json" is a regular file (links followed). An id
// that is not a single plain path component is never installed.
bool is_model_installed(std::string_view id);

}  // namespace dovar::models
