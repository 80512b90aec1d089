#pragma once
// Cleaning of text the user types before it reaches prompts, file names, the
// web view or synced records. Characters are Unicode scalar values, lengths
// count characters, and none of these trims inside words or changes letters.
// Ill-formed bytes come out as U+FFFD.
//
// The display-name cleaner and the character-exact cut belong to the same
// family: clean_display_name (display_name.hpp) and take_chars (unicode.hpp).

#include <cstddef>
#include <string>
#include <string_view>

#include "dovar/text/display_name.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::text {

inline constexpr std::size_t kMultilineTextMaxChars = 2000;

// Instructions and other multi-line texts: CR LF and CR become LF; tabs become
// spaces; control, zero-width and direction characters, "<", ">" and "`" go;
// space runs collapse and lines are trimmed of spaces; no leading or doubled
// blank lines; the whole trimmed and cut to 2000 characters.
std::string sanitize_multiline_text(std::string_view text);

// Single-line values (names, terms): control, zero-width and direction
// characters become spaces; the quote, "<", ">", "[", "\", "]", "`", "{",
// "|" and "}" go; white space collapses to single spaces; cut to
// `max_chars`, then trimmed.
std::string sanitize_single_line_text(std::string_view text, std::size_t max_chars);

}  // namespace dovar::text
