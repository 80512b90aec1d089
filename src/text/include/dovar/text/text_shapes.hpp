#pragma once
// Small text shapes shared by the model guards, exports and answers.

#include <optional>
#include <string>
#include <string_view>

namespace dovar::text {

// CR LF and lone CR become LF; the C0 controls other than tab and LF, DEL,
// the C1 controls, U+180E, U+200B..U+200F, U+202A..U+202E, U+2060..U+2064,
// U+2066..U+2069 and U+FEFF are dropped; the result is NFC. U+2028 and
// U+2029 stay. Ill-formed bytes become U+FFFD.
std::string normalize_line_breaks(std::string_view text);

// The first complete JSON object of the text, from its first "{" to the
// matching "}"; braces inside strings do not count. Nothing when the text
// holds no "{" or ends before the object closes (no later "{" is tried).
std::optional<std::string> extract_json_object(std::string_view text);

// Every line (split at LF) with its runs of spaces (U+0020 only) collapsed to
// one and its spaces at both ends removed; tabs and other white space stay,
// empty lines stay.
std::string collapse_line_spaces(std::string_view text);

}  // namespace dovar::text
