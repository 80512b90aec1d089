#pragma once
// The Unicode layer of the text rules, on ICU with the root locale (never
// Turkish or other language-specific rules).
//
// A character is a Unicode scalar value; every length and cut counts them,
// never bytes. Ill-formed bytes read as U+FFFD, one per maximal ill-formed
// part (dovar/common/utf8.hpp), which is neither a letter, a digit nor white
// space; functions that return new text write U+FFFD in their place, and
// nothing reads past the end of a text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dovar::text {

// Character classes, each with one definition for all rules.
// White_Space: tab, line feed, no-break space, U+2028, the ideographic space, …
bool is_white_space(char32_t c) noexcept;
// Alphabetic: letters of any script (and the marks Unicode counts as such).
bool is_alphabetic(char32_t c) noexcept;
// Alphanumeric: Alphabetic, or a number of any script (Nd decimal digits, Nl
// letter numbers such as Roman numerals, No other numbers such as "²").
bool is_letter_or_digit(char32_t c) noexcept;
// The Uppercase and Lowercase properties.
bool is_uppercase(char32_t c) noexcept;
bool is_lowercase(char32_t c) noexcept;

// Full case mapping of a whole text (root rules: "ß" → "SS", "I" → "i",
// final sigma by context).
std::string to_lowercase(std::string_view text);
std::string to_uppercase(std::string_view text);
// Appends the full upper-case mapping of one character ("ß" gives "SS").
void append_uppercase(std::string& out, char32_t c);

// Canonical composition (NFC) and compatibility composition (NFKC: "ﬁ" → "fi").
std::string normalize_nfc(std::string_view text);
std::string normalize_nfkc(std::string_view text);

// Number of characters.
std::size_t count_chars(std::string_view text) noexcept;
// The first n characters (all of the text when it is shorter, empty for
// n = 0); never cuts inside a character.
std::string take_chars(std::string_view text, std::size_t n);

// The text split at runs of white space; no empty words.
std::vector<std::string_view> split_words(std::string_view text);

std::string_view trim_white_space(std::string_view text) noexcept;
std::string_view trim_white_space_end(std::string_view text) noexcept;

// The text without every leading and trailing character that is not a letter
// or digit.
std::string_view trim_to_letters_and_digits(std::string_view text) noexcept;

// The text without the given characters at its start, at its end, or at
// both ends.
std::string_view trim_start_chars(std::string_view text, std::u32string_view chars) noexcept;
std::string_view trim_end_chars(std::string_view text, std::u32string_view chars) noexcept;
std::string_view trim_chars(std::string_view text, std::u32string_view chars) noexcept;

// The last character of the text (U+FFFD for a broken last byte); 0 when empty.
char32_t last_char(std::string_view text) noexcept;

}  // namespace dovar::text
