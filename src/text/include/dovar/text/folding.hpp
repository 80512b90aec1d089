#pragma once
// A comparison form for names and short texts, so that 'Herr Dr. Müller',
// 'MUELLER' and 'Müller' compare equal.

#include <string>
#include <string_view>

namespace dovar::text {

// NFKC, full lower case, every character that is not a letter or digit as a
// space, "ä" "ö" "ü" "ß" spelled "ae" "oe" "ue" "ss", leading salutations and
// titles (dr, mr, ms, hr, fr, mrs, herr, frau, prof, dipl) dropped while
// another word follows, words joined by single spaces. Never fails.
std::string fold_german_for_matching(std::string_view text);

}  // namespace dovar::text
