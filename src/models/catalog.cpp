/*
 * Supplies the process-wide model list and answers questions about single models by id. Readers
 * take a shared pointer from an atomic slot, or the lazily parsed built-in list while the slot is
 * null, so publishing never changes a list someone already holds. Display names come from the
 * message texts, and installation is judged by a marker file in the model's folder.
 */
#include "dovar/models/catalog.hpp"

#include "dovar/common/texts.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <system_error>

#include "catalog_files.h"
#include "dovar/common/json_writer.hpp"
#include "dovar/platform/data_folder.hpp"

namespace dovar::models {

namespace {

// Indexed by the value of ModelEngine in both directions, so the order must match the enumerators:
// index 6 is LlamaGguf, "llama-gguf".
constexpr std::array<std::string_view, 7> kEngineTexts = {
    "sherpa-transducer", "sherpa-whisper",     "sherpa-sense-voice", "sherpa-vad",
    "sherpa-diarization", "sherpa-language-id", "llama-gguf",
};

// Only "models" is read; every other top-level key is skipped.
struct CatalogDocument {
    Catalog models;
};

constexpr auto json_record(std::type_identity<CatalogDocument>) {
    return json::record("CatalogDocument", json::field("models", &CatalogDocument::models));
}

// A published list, when there is one, stands in for the built-in list.
std::atomic<std::shared_ptr<const Catalog>>& published_slot() {
    static std::atomic<std::shared_ptr<const Catalog>> slot;
    return slot;
}

const std::shared_ptr<const Catalog>& builtin_catalog() {
    static std::once_flag once;
    static std::shared_ptr<const Catalog> list;
    // The result is kept for the life of the process, even the empty list that a failed parse
    // gives.
    std::call_once(once, [] { list = std::make_shared<const Catalog>(parse_model_catalog(builtin_catalog_text())); });
    return list;
}


}  // namespace

std::string_view model_engine_text(ModelEngine engine) noexcept {
    const auto i = static_cast<std::size_t>(engine);
    return i < kEngineTexts.size() ? kEngineTexts[i] : std::string_view();
}

std::optional<ModelEngine> parse_model_engine(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kEngineTexts.size(); ++i) {
        if (kEngineTexts[i] == text) return static_cast<ModelEngine>(i);
    }
    return std::nullopt;
}

std::string_view builtin_catalog_text() noexcept { return embedded::catalog; }

Catalog parse_model_catalog(std::string_view text) {
    auto document = json::from_text<CatalogDocument>(text);
    if (!document) return {};
    return std::move(document->models);
}

std::shared_ptr<const Catalog> model_catalog() {
    // Loaded once into a local, so a concurrent restore cannot turn the pointer null between the
    // test and the return.
    if (auto published = published_slot().load()) return published;
    return builtin_catalog();
}

void publish_model_catalog(Catalog models) {
    published_slot().store(std::make_shared<const Catalog>(std::move(models)));
}

void restore_builtin_model_catalog() { published_slot().store(nullptr); }

std::string catalog_model_json(const CatalogModel& model) { return json::to_json(model); }

// Only dots change: "a.b-1" gives "models2.names.a_b-1".
std::string model_name_key(std::string_view id) {
    std::string key = "models2.names.";
    for (const char c : id) key += c == '.' ? '_' : c;
    return key;
}

std::string display_model_name(const CatalogModel& model) {
    const std::string key = model_name_key(model.id);
    const std::string language = current_ui_language();
    if (auto name = lookup_native_message(language, key)) return *name;
    // English was already tried when it is the interface language.
    if (language != "en") {
        if (auto name = lookup_native_message("en", key)) return *name;
    }
    return model.name;
}

std::optional<CatalogModel> find_catalog_model(std::string_view id) {
    // The local pointer keeps the list alive during the loop, even if another one is published
    // meanwhile.
    const auto catalog = model_catalog();
    for (const auto& m : *catalog) {
        if (m.id == id) return m;
    }
    return std::nullopt;
}

// Ids name a folder under "modelle": one plain component, nothing that climbs out.
bool is_plain_model_id(std::string_view id) noexcept {
    if (id.empty() || id == "." || id == "..") return false;
    for (const char c : id) {
        if (c == '/' || c == '\0') return false;
    }
    return true;
}

// Does not check the id; callers test is_plain_model_id first, because an absolute path on the
// right of "/" would replace the data folder.
std::filesystem::path model_folder(std::string_view id) {
    return data_path(kModelsFolder) / std::filesystem::path(std::string(id));
}

bool is_model_installed(std::string_view id) {
    if (!is_plain_model_id(id)) return false;
    std::error_code ec;
    // With the error_code overload a missing folder or failed lookup gives false instead of
    // throwing.
    return std::filesystem::is_regular_file(model_folder(id) / kInstalledMarker, ec);
}

}  // namespace dovar::models
