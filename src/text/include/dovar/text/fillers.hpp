#pragma once
// Language data of the cleanup for French, Spanish, Italian, Dutch, Polish
// and Turkish: filler sounds, phrases that introduce a self-correction and
// the ordinal words of enumerations. German and English data lives with the
// cleanup itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/text/record_types.hpp"
#include "dovar/text/regex.hpp"

namespace dovar::text {

// The compiled form of one filler file.
struct FillerRules {
    // Every self-correction phrase escaped and joined with "|"; empty when
    // the file lists none.
    std::string selfCorrectionAlternation;
    std::vector<std::string> ordinals;
    // Absent when the file lists no fillers or they do not compile.
    std::optional<Regex> fillerPattern;
};

// A filler file ({"fillers": [...], "selfCorrections": [...], "ordinals":
// [...]}) in its compiled form. A text that does not parse as one gives empty
// rules.
FillerRules parse_filler_file(std::string_view json);

// The built-in rules of fr, es, it, nl, pl and tr, built on first use; null
// for every other language.
const FillerRules* filler_file_for_language(RecordingLanguage language);

}  // namespace dovar::text
