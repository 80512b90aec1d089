// The model pass of anonymisation.

#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "dovar/common/json.hpp"
#include "dovar/llm/entities.hpp"
#include "dovar/llm/prompt.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/text/display_name.hpp"
#include "dovar/text/text_shapes.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::llm {
namespace {

struct EntityItem {
    std::string type;
    std::string text;
};

// The argument carries no data; its type alone tells this overload from the one for EntityReply.
constexpr auto json_record(std::type_identity<EntityItem>) {
    using namespace json;
    return record("Item", field("type", &EntityItem::type), field("text", &EntityItem::text));
}

struct EntityReply {
    std::vector<EntityItem> entities;
};

constexpr auto json_record(std::type_identity<EntityReply>) {
    using namespace json;
    return record("EntityReply", field("entities", &EntityReply::entities));
}

struct TypeWord {
    // Must be in upper case, because entity_category() converts the model's word before it
    // compares.
    std::string_view type;
    std::string_view category;
};

// Any other type is NUMMER.
constexpr std::array<TypeWord, 14> kTypeWords{{
    {"PERSON", "PERSON"},
    {"FIRMA", "FIRMA"},
    {"COMPANY", "FIRMA"},
    {"ORGANISATION", "FIRMA"},
    {"ORGANIZATION", "FIRMA"},
    {"ORT", "ORT"},
    {"CITY", "ORT"},
    {"PLACE", "ORT"},
    {"ADRESSE", "ADRESSE"},
    {"ADDRESS", "ADRESSE"},
    {"DATUM", "DATUM"},
    {"DATE", "DATUM"},
    {"AKTENZEICHEN", "AKTENZEICHEN"},
    {"CASE", "AKTENZEICHEN"},
}};

}  // namespace

// Ignores case: "city" becomes "CITY" and maps to ORT. A word outside the table, such as "phone",
// falls back to NUMMER, so the finding is kept and not dropped. The result points to static text
// and stays valid.
std::string_view entity_category(std::string_view type) {
    const std::string upper = text::to_uppercase(type);
    for (const TypeWord& word : kTypeWords) {
        if (upper == word.type) return word.category;
    }
    return "NUMMER";
}

// Has no error result: a reply without a JSON object, or with one that does not match EntityReply,
// gives an empty list, just like a reply that names no entities.
std::vector<text::Finding> read_entity_reply(std::string_view reply) {
    std::vector<text::Finding> findings;
    const std::optional<std::string> object = text::extract_json_object(reply);
    if (!object) return findings;
    auto read = json::from_text<EntityReply>(*object);
    if (!read) return findings;
    findings.reserve(read->entities.size());
    // Order and duplicates are kept as the model gave them. Each finding is marked as coming from
    // the model.
    for (EntityItem& item : read->entities) {
        findings.push_back({std::move(item.text), std::string(entity_category(item.type)),
                            std::string(text::kFindingSourceModel)});
    }
    return findings;
}

Result<std::vector<text::Finding>> find_entities_with_model(std::string_view recording_id, std::string_view content,
                                                            std::string_view language, Generator& generator) {
    // Resolved before the diagnostics step starts, so a missing model returns its error without
    // leaving an open step.
    Result<std::filesystem::path> model_path = models::resolve_llm_model_path("llm-quality");
    if (!model_path) return std::unexpected(std::move(model_path.error()));

    storage::DiagStepTimer step = storage::start_diag_step(recording_id, "vorgang", "entities");
    GenerationRequest request;
    request.model_path = std::move(*model_path);
    // The content goes in twice: here it helps to build the system prompt, below it is the user
    // text itself.
    request.system_prompt =
        build_system_prompt(text::RefineFormat::Entities, text::language_from_code(language), content);
    request.user_text = std::string(content);
    request.max_new_tokens = kEntitiesMaxTokens;
    request.temperature = 0.0f;

    Result<GenerationOutput> output = generator.generate(request);
    if (!output) {
        // The step takes its outcome from the result, so this must happen before the error is
        // moved out of it.
        storage::finish_diag_step_for_result(std::move(step), output);
        return std::unexpected(std::move(output.error()));
    }
    // The runtime has already taken the fence markers out of the reply.
    std::vector<text::Finding> findings = read_entity_reply(output->text);
    // Added before the step is handed over on the next line. A run with zero findings still
    // finishes as a success.
    step.add_metric("findings", static_cast<double>(findings.size()));
    storage::finish_diag_step(std::move(step), Status{});
    return findings;
}

void install_entity_finder() {
    text::set_entity_finder([](std::string_view recording_id, std::string_view text, std::string_view language) {
        // generator() is called for each search and not at installation, so the finder can be
        // installed before any model is in use.
        return find_entities_with_model(recording_id, text, language, generator());
    });
}

}  // namespace dovar::llm
