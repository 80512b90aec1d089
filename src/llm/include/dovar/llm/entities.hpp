#pragma once
// The model pass of anonymisation: the language model lists the texts that
// identify a person or a case, each with a type that is mapped onto the
// anonymisation categories.

#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/text/anonymize.hpp"

namespace dovar::llm {

inline constexpr std::uint32_t kEntitiesMaxTokens = 1024;

// The category of a reply type, compared upper-cased: PERSON; FIRMA for
// FIRMA, COMPANY, ORGANISATION, ORGANIZATION; ORT for ORT, CITY, PLACE;
// ADRESSE for ADRESSE, ADDRESS; DATUM for DATUM, DATE; AKTENZEICHEN for
// AKTENZEICHEN, CASE; every other type, the empty one too, NUMMER.
std::string_view entity_category(std::string_view type);

// The findings of a reply: its first JSON object read as {"entities":
// [{"text", "type"}, …]}, other keys skipped. No object, or one that does not
// read, gives none.
std::vector<text::Finding> read_entity_reply(std::string_view reply);

// Asks the "llm-quality" model (else "llm-fast") greedily, with at most 1,024
// new tokens, for the entities of the text in that language (a language
// code). Errors: the model path's E-MODEL-01 "llm", and the generator's.
// Writes the diagnostics step ("vorgang", "entities") with "findings".
Result<std::vector<text::Finding>> find_entities_with_model(std::string_view recording_id, std::string_view text,
                                                            std::string_view language,
                                                            Generator& generator = llm::generator());

// Puts find_entities_with_model behind the anonymisation's finder, with the
// generator installed at the time of each call.
void install_entity_finder();

}  // namespace dovar::llm
