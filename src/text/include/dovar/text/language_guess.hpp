#pragma once
// The language of a short dictated text: a usable language-code hint wins,
// otherwise counts of very frequent function words decide.

#include <string_view>

#include "dovar/text/record_types.hpp"

namespace dovar::text {

// A hint that starts with two ASCII letters (after trimming) is taken as a
// code: "de_DE", "EN", "pt-BR" give de, en, pt, "zh" and "deu" give Other.
// Otherwise a candidate language wins with at least 3 function words and
// more than 1.5 times the German or English count; else English when it has
// more words than German, else German (also for an empty text).
RecordingLanguage guess_text_language(std::string_view text, std::string_view hint);

}  // namespace dovar::text
