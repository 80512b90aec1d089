#pragma once
// The language and vocabulary settings: which installed and recommended
// models serve each spoken language (models_languages), the spoken languages
// (languages_set), what was learned from corrections (vocab_list, vocab_undo,
// vocab_remove) and whether learning runs (vocab_learning_set).

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/models/advice.hpp"
#include "dovar/text/profile.hpp"

namespace dovar::commands {

class Dispatcher;

// ---- The vocabulary view ------------------------------------------------------------

struct VocabView {
    std::vector<std::string> learned;
    std::vector<text::Replacement> replacements;  // newest lastMs first
    bool learnFromEdits = false;

    bool operator==(const VocabView&) const = default;
};

constexpr auto json_record(std::type_identity<VocabView>) {
    using namespace json;
    using V = VocabView;
    return record("VocabView", field("learned", &V::learned), field("replacements", &V::replacements),
                  field("learnFromEdits", &V::learnFromEdits));
}

// The profile's learned terms, its replacements sorted by lastMs (largest
// first, stable) and the current learnFromEdits setting.
VocabView build_vocab_view(text::Profile profile);
// The view's JSON, or the error.
Result<std::string> respond_with_vocab_view(Result<VocabView> view);

// ---- The languages view --------------------------------------------------------------

struct LanguageRow {
    std::string code;
    std::optional<models::ModelLanguageEntry> asr;
    std::optional<models::ModelLanguageEntry> llm;
    std::optional<models::ModelLanguageEntry> recommendedAsr;
    std::optional<models::AdviceReason> asrReason;
    std::optional<models::ModelLanguageEntry> recommendedLlm;
    std::optional<models::AdviceReason> llmReason;

    bool operator==(const LanguageRow&) const = default;
};

constexpr auto json_record(std::type_identity<LanguageRow>) {
    using namespace json;
    using R = LanguageRow;
    return record("LanguageRow", field("code", &R::code), field("asr", &R::asr, optional_none),
                  field("llm", &R::llm, optional_none), field("recommendedAsr", &R::recommendedAsr, optional_none),
                  field("asrReason", &R::asrReason, optional_none),
                  field("recommendedLlm", &R::recommendedLlm, optional_none),
                  field("llmReason", &R::llmReason, optional_none));
}

struct InstallRecommendation {
    std::vector<std::string> models;
    std::uint64_t missingBytes = 0;
    bool installed = false;

    bool operator==(const InstallRecommendation&) const = default;
};

constexpr auto json_record(std::type_identity<InstallRecommendation>) {
    using namespace json;
    using I = InstallRecommendation;
    return record("InstallRecommendation", field("models", &I::models), field("missingBytes", &I::missingBytes),
                  field("installed", &I::installed));
}

struct LanguageModelsView {
    std::vector<std::string> spoken;
    std::vector<std::string> available;
    std::vector<LanguageRow> rows;
    InstallRecommendation recommendation;

    bool operator==(const LanguageModelsView&) const = default;
};

constexpr auto json_record(std::type_identity<LanguageModelsView>) {
    using namespace json;
    using L = LanguageModelsView;
    return record("LanguageModelsView", field("spoken", &L::spoken), field("available", &L::available),
                  field("rows", &L::rows), field("recommendation", &L::recommendation));
}

// The view for the machine (the probe, or what a test injected), the
// catalog, the installation markers and the spoken languages. Never fails.
LanguageModelsView build_language_models_view();

// ---- The commands ---------------------------------------------------------------------

// models_languages, languages_set, vocab_list, vocab_undo, vocab_remove,
// vocab_learning_set.
Status register_language_commands(Dispatcher& dispatcher);

// brain_auto_include_set: the knowledge base's automatic intake switch.
Status register_brain_switch_command(Dispatcher& dispatcher);

}  // namespace dovar::commands
