#pragma once
// Cleaning of a person's names and the initials made from them.

#include <string>
#include <string_view>

#include "dovar/text/record_types.hpp"

namespace dovar::text {

inline constexpr std::size_t kPersonNameMaxChars = 60;

// Control characters (tabs and line breaks included) dropped, the rest split
// at white space and joined with single spaces, at most 60 characters.
std::string clean_name_part(std::string_view text);
// The same cleaning under the name the people store uses.
inline std::string clean_person_name(std::string_view text) { return clean_name_part(text); }

// The upper-cased first character of the first name, then that of the last
// name when it is not empty; one character may give two ("ß" → "SS").
std::string person_initials_from_name(std::string_view first, std::string_view last);

// First name, a blank and last name, trimmed of white space.
std::string format_person_name(const Person& person);

}  // namespace dovar::text
