#pragma once
// The writing-style switches that apply by rule to every finished text:
// capitals for the German informal address, "ss" for "ß", guillemets.

#include <string>
#include <string_view>

#include "dovar/text/record_types.hpp"

namespace dovar::text {

// Reads `duCapital`, `swissSs` and `guillemets` from the current settings at
// each call. The first two apply to German only; with nothing to do the text
// comes back byte for byte.
std::string apply_writing_preferences(std::string_view text, RecordingLanguage language);

}  // namespace dovar::text
