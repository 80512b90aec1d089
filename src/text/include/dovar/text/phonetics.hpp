#pragma once
// Phonetic codes for telling sound-alike spellings ("Maier", "Meyer") from
// unrelated ones. Only the letters of a text count; digits, spaces and
// punctuation are dropped first.

#include <string>
#include <string_view>

#include "dovar/text/record_types.hpp"

namespace dovar::text {

struct PhoneticKey {
    std::string primary;
    std::string alternate;  // equal to primary when the code has no second reading

    bool operator==(const PhoneticKey&) const = default;
};

// Kölner Phonetik: digits 0–8; the letters are upper-cased (full mapping,
// "ß" → "SS"), Ä, Ö, Ü read as A, O, U, and letters outside A–Z are ignored.
// Vowel codes are kept only at the start; adjacent equal codes are written once.
std::string cologne_phonetic(std::string_view text);

// Double Metaphone, both codes, without a length limit. "0" stands for the
// "th" sound.
PhoneticKey double_metaphone(std::string_view text);

// German (De): the Kölner code as both codes; every other language: Double Metaphone.
PhoneticKey phonetic_word_key(std::string_view text, RecordingLanguage language);

}  // namespace dovar::text
