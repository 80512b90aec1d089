#pragma once
// Character classes and small operations on UTF-8 text that the text rules
// share. Ill-formed bytes count as one character each that is neither a
// letter, a digit nor white space.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dovar::text {

// The Unicode White_Space property (tab, line feed, no-break space, the
// ideographic space, …).
bool is_white_space(char32_t c) noexcept;
// Alphabetic letters of any script.
bool is_alphabetic(char32_t c) noexcept;
// Alphabetic, or a number of any script (decimal digits, letter numbers such
// as Roman numerals, other numbers such as "²").
bool is_letter_or_digit(char32_t c) noexcept;

// Appends the full upper-case mapping of one character ("ß" gives "SS").
void append_uppercase(std::string& out, char32_t c);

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
