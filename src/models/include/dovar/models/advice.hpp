#pragma once
// Which models suit this user on this machine: every catalog model rated for
// the spoken languages, for speed and for memory and disk, and the
// recommended set with a message key for each choice. Pure computation from
// the catalog, the machine, the installation markers and the measured speeds.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dovar/common/json_record.hpp"
#include "dovar/models/benchmark.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/platform/hardware.hpp"

namespace dovar::models {

enum class RatingLevel : std::uint8_t { Green, Yellow, Red };

constexpr auto json_enum(std::type_identity<RatingLevel>) {
    return json::enumeration<RatingLevel>(
               "RatingLevel", {{"green", RatingLevel::Green}, {"yellow", RatingLevel::Yellow}, {"red", RatingLevel::Red}})
        .strings_only();
}

// Why a model is recommended: a front-end message key with its values.
struct AdviceReason {
    std::string key;
    std::vector<std::string> languages;  // the spoken languages a recogniser serves
    std::optional<double> ramGb;         // with the keys whose sentence names the memory

    bool operator==(const AdviceReason&) const = default;
};

constexpr auto json_record(std::type_identity<AdviceReason>) {
    using namespace json;
    using R = AdviceReason;
    return record("AdviceReason", field("key", &R::key),
                  field("languages", &R::languages, defaulted).only_when_not_empty(),
                  field("ramGb", &R::ramGb, optional_none).only_when_present());
}

struct ModelAdvice {
    std::string id;
    std::optional<AdviceReason> reason;
    double hourSeconds = 0;  // one decimal
    double memoryShare = 0;  // two decimals
    bool recommended = false;
    RatingLevel quality = RatingLevel::Red;
    RatingLevel speed = RatingLevel::Red;
    RatingLevel fit = RatingLevel::Red;

    bool operator==(const ModelAdvice&) const = default;
};

// The row's "rating" in the models overview (the id is the row's).
constexpr auto json_record(std::type_identity<ModelAdvice>) {
    using namespace json;
    using A = ModelAdvice;
    return record("ModelAdvice", field("quality", &A::quality), field("speed", &A::speed), field("fit", &A::fit),
                  field("hourSeconds", &A::hourSeconds), field("memoryShare", &A::memoryShare),
                  field("recommended", &A::recommended), field("reason", &A::reason, optional_none));
}

// Model id → advice, ascending by the id's bytes; one entry per catalog model.
using ModelAdviceMap = std::map<std::string, ModelAdvice>;

// One model seen from one language.
struct ModelLanguageEntry {
    std::string modelId;
    std::uint8_t quality = 0;
    bool installed = false;

    bool operator==(const ModelLanguageEntry&) const = default;
};

constexpr auto json_record(std::type_identity<ModelLanguageEntry>) {
    using namespace json;
    using E = ModelLanguageEntry;
    return record("ModelLanguageEntry", field("modelId", &E::modelId), field("quality", &E::quality),
                  field("installed", &E::installed));
}

// Rates every catalog model and picks the recommended set; reads
// "benchmarks.json" once. Never fails.
ModelAdviceMap build_model_advice(const platform::Hardware& hardware, std::span<const std::string> spoken_languages);

// Embedding and reranking models, and language models whose roles are all
// "llm-chat" (at least one).
bool is_search_or_chat_model(const CatalogModel& model);

// The level of the model for one language: its "languageQuality" entry; with
// a map that lacks the language 1 for a language model and 0 otherwise; with
// no map its "quality".
std::uint8_t language_level(const CatalogModel& model, std::string_view language);

ModelLanguageEntry make_model_language_entry(const CatalogModel& model, std::string_view language);

// The lowest non-zero level over the languages (0 when all are 0); the
// catalog "quality" for an empty list or an empty map.
std::uint8_t model_language_quality(const CatalogModel& model, std::span<const std::string> languages);

// The languages of the list, in list order, that the model serves (level 2 or more).
std::vector<std::string> languages_covered(const CatalogModel& model, std::span<const std::string> languages);

// Seconds of computing per hour of audio on that class of machine, from the
// measured speeds, else the reference speeds, else the defaults (720 for a
// recogniser, 117 + 90 for a language model, 10 for embedding and reranking).
double estimate_hour_seconds(const CatalogModel& model, std::string_view hardware_class);
double estimate_hour_seconds(const CatalogModel& model, std::string_view hardware_class,
                             const BenchmarkMap& measured);

// The JSON object of one reason.
std::string advice_reason_json(const AdviceReason& reason);

}  // namespace dovar::models
