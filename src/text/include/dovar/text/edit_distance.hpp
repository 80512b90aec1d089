#pragma once
// Edit distances over Unicode scalar values, and the similarities built on
// them: 1 − distance ÷ the longer length, 1 when both texts are empty.

#include <cstddef>
#include <string_view>

namespace dovar::text {

// Insertions, deletions and substitutions.
std::size_t levenshtein_distance(std::u32string_view a, std::u32string_view b);
// Unrestricted Damerau–Levenshtein: also transpositions of adjacent
// characters, and later edits may touch transposed ones ("ca" → "abc" is 2).
std::size_t damerau_levenshtein_distance(std::u32string_view a, std::u32string_view b);

// UTF-8 texts, compared character by character (ill-formed bytes as U+FFFD).
std::size_t levenshtein_distance(std::string_view a, std::string_view b);
std::size_t damerau_levenshtein_distance(std::string_view a, std::string_view b);
double levenshtein_similarity(std::string_view a, std::string_view b);
double damerau_levenshtein_similarity(std::string_view a, std::string_view b);

}  // namespace dovar::text
