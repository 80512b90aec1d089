#pragma once
// The built-in lists of frequent English and German words: function and
// everyday words with their common forms, in lower case. They keep ordinary
// word confusions ("their" → "there", "das" → "dass") out of the learned
// vocabulary. Built at build time and compiled in; each set is built once per
// process on first use and read without locks afterwards.

#include <string_view>

#include "dovar/text/record_types.hpp"

namespace dovar::text {

// The word, lower-cased with the full mapping and not trimmed, is in the
// German list (De), the English list (En), or either (every other language).
bool is_common_word(std::string_view word, RecordingLanguage language);

// The list texts as compiled in, comment lines included.
std::string_view common_words_text_en() noexcept;
std::string_view common_words_text_de() noexcept;

}  // namespace dovar::text
