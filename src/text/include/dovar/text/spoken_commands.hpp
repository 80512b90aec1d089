#pragma once
// Shared pieces of the spoken-command rules.

#include "dovar/text/regex.hpp"

namespace dovar::text {

// Recognises a lower-cased word as a number: digits with an optional decimal
// separator, German "eins" to "zwölf", English "one" to "ten". Null when the
// pattern does not compile; then no word counts as a number.
const Regex* number_word_pattern();

}  // namespace dovar::text
