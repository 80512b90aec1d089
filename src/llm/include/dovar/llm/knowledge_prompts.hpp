#pragma once
// The fixed texts of the knowledge worker's model calls: the extraction
// instructions and grammar, and the dossier system prompts. Byte-exact: the
// replies a model gives depend on every character.

#include <string_view>

namespace dovar::llm {

// What to extract, in English and German; the sections' header form is named
// in both, so the model can cite section numbers.
extern const std::string_view kExtractionInstructionEnglish;
extern const std::string_view kExtractionInstructionGerman;

// GBNF, start rule "root": the reply object with its keys in fixed order.
extern const std::string_view kExtractionGrammar;

extern const std::string_view kDossierSystemPromptEnglish;
extern const std::string_view kDossierSystemPromptGerman;

inline std::string_view extraction_instruction(bool english) noexcept {
    return english ? kExtractionInstructionEnglish : kExtractionInstructionGerman;
}

// German when the interface language is "de".
inline std::string_view dossier_system_prompt(std::string_view ui_language) noexcept {
    return ui_language == "de" ? kDossierSystemPromptGerman : kDossierSystemPromptEnglish;
}

}  // namespace dovar::llm
