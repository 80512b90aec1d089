#pragma once
// Anonymisation: data that identifies a person or a case replaced by tokens
// "[CATEGORY_n]", with a table of entries mapping each token back to what it
// replaced. Findings the user marked and those of the model pass are applied
// first, longest first; a fixed rule table then runs over what is left.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/text/record_types.hpp"
#include "dovar/text/regex.hpp"

namespace dovar::text {

inline constexpr std::string_view kFindingSourceManual = "manual";
inline constexpr std::string_view kFindingSourceModel = "model";
inline constexpr std::string_view kFindingSourceRule = "rule";

// A text to replace, with its category ("PERSON", "FIRMA", …) and source.
struct Finding {
    std::string text;
    std::string category;
    std::string source;

    bool operator==(const Finding&) const = default;
};

constexpr auto json_record(std::type_identity<Finding>) {
    using namespace json;
    return record("Finding", field("text", &Finding::text), field("category", &Finding::category),
                  field("source", &Finding::source));
}

// The "manual" argument of the anonymise commands: a list of findings, each
// an object with the three keys or an array of three strings. A missing or
// repeated key is an error.
std::expected<std::vector<Finding>, json::ReadError> parse_manual_findings(json::Value manual);

// "\[([A-ZÄÖÜ]+)_(\d+)\]": a token, group 1 its category, group 2 its number.
// Null when it does not compile.
const Regex* anonymization_token_pattern();

struct AnonymizationRule {
    std::string category;
    Regex pattern;
    unsigned group = 0;  // 1: only the first capture group is replaced
};

// The rule table in the order it is applied: EMAIL, IBAN, STEUERID, TELEFON,
// GEBURTSDATUM, AKTENZEICHEN, URNR, GRUNDBUCH, ADRESSE, ORT, PERSON. A rule
// whose pattern does not compile is left out.
std::vector<AnonymizationRule> build_anonymization_rules();
// The table, built once per process.
const std::vector<AnonymizationRule>& anonymization_rules();

// The tokens of one run. Numbers restart at 1 in every run.
struct AnonymizationRun {
    std::vector<Entry> entries;                   // in the order their tokens were made
    std::map<std::string, std::size_t> keys;      // "CATEGORY:normalised text" → entry index
    std::map<std::string, std::size_t> counters;  // per category
};

// The token of this category and text (compared lower-cased, white space
// runs as one space), made and recorded when new.
std::string placeholder_for(AnonymizationRun& run, std::string_view category, std::string_view text,
                            std::string_view source);

// The text with the findings and then the rules applied; `excluded` empty.
Anonymized anonymize_with_rules(std::string_view text, std::span<const Finding> findings);

// The entries whose original equals an excluded text (trimmed, letter case
// ignored) are dropped and their tokens put back as the original; `excluded`
// becomes the texts exactly as given.
Anonymized apply_anonymization_exclusions(Anonymized result, std::span<const std::string> excluded);

// ---- the model pass -------------------------------------------------------------
// It generates with a language model, which sits above this area; that area
// installs it at start-up.

// Recording id, text and language code in; findings with source "model" out.
using EntityFinder = std::function<Result<std::vector<Finding>>(
    std::string_view recording_id, std::string_view text, std::string_view language)>;

// Replaces the finder; an empty function restores the stand-in.
void set_entity_finder(EntityFinder finder);

// Runs the installed finder and marks its findings "model". Until one is
// installed: E-MODEL-01 "llm". A finder that throws gives E-APP-01. Callers
// drop any failure and anonymise with the other findings.
Result<std::vector<Finding>> find_model_entities(std::string_view recording_id, std::string_view text,
                                                 std::string_view language);

// Where the model's findings go among the manual ones: after them for the
// run with exclusions, before them for the one-shot anonymisation.
enum class ModelFindingsPlace : std::uint8_t { AfterManual, BeforeManual };

// The findings a command applies: the manual ones with those of the model
// pass, which adds nothing when it failed.
std::vector<Finding> join_model_findings(std::span<const Finding> manual,
                                         const Result<std::vector<Finding>>& model, ModelFindingsPlace place);

}  // namespace dovar::text
