#include "dovar/models/catalog.hpp"

#include <array>
#include <atomic>
#include <system_error>

#include "dovar/platform/data_folder.hpp"

namespace dovar::models {

namespace {

constexpr std::array<std::string_view, 7> kEngineTexts = {
    "sherpa-transducer", "sherpa-whisper",     "sherpa-sense-voice", "sherpa-vad",
    "sherpa-diarization", "sherpa-language-id", "llama-gguf",
};

std::atomic<std::shared_ptr<const Catalog>>& catalog_slot() {
    static std::atomic<std::shared_ptr<const Catalog>> slot{std::make_shared<const Catalog>()};
    return slot;
}

// Ids name a folder under "modelle": one plain component, nothing that climbs out.
bool is_plain_component(std::string_view id) noexcept {
    if (id.empty() || id == "." || id == "..") return false;
    for (const char c : id) {
        if (c == '/' || c == '\0') return false;
    }
    return true;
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

std::shared_ptr<const Catalog> model_catalog() { return catalog_slot().load(); }

void publish_model_catalog(Catalog models) {
    catalog_slot().store(std::make_shared<const Catalog>(std::move(models)));
}

std::optional<CatalogModel> find_catalog_model(std::string_view id) {
    const auto catalog = model_catalog();
    for (const auto& m : *catalog) {
        if (m.id == id) return m;
    }
    return std::nullopt;
}

std::filesystem::path model_folder(std::string_view id) {
    return data_path(kModelsFolder) / std::filesystem::path(std::string(id));
}

bool is_model_installed(std::string_view id) {
    if (!is_plain_component(id)) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(model_folder(id) / kInstalledMarker, ec);
}

}  // namespace dovar::models
