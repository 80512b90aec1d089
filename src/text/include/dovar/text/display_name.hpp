#pragma once
// Cleaning of short names the user types (folders, labels, types) and of
// titles that become file names, and the character-exact cut they share.

#include <cstddef>
#include <string>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/text/record_types.hpp"
#include "dovar/text/unicode.hpp"  // take_chars

namespace dovar::text {

inline constexpr std::size_t kDisplayNameMaxChars = 60;
inline constexpr std::size_t kFileNameMaxChars = 80;
inline constexpr std::string_view kFileNameFallback = "Dovar Ziror";

// Control characters, "\" and "/" become spaces, white space collapses to
// single spaces, at most 60 characters, trimmed. E-APP-03 "name_empty" when
// nothing is left.
Result<std::string> clean_display_name(std::string_view text);

// The part before the first "_" or "-", lower-cased: one of the nine
// languages, anything else Other.
RecordingLanguage language_from_code(std::string_view code) noexcept;

// A title as a file name: plain text, characters that file systems refuse
// become spaces, white space collapsed, leading dots removed, at most 80
// characters; "Dovar Ziror" when nothing is left.
std::string sanitize_file_name(std::string_view title);

}  // namespace dovar::text
