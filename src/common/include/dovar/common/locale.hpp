#pragma once
// The user's preferred language as the environment names it.

#include <optional>
#include <string>

namespace dovar {

// The first entry of LANGUAGE (a colon-separated list, empty entries
// skipped), else the first non-empty of LC_ALL, LC_MESSAGES and LANG, with
// codeset and modifier dropped ("de_DE.UTF-8@euro" gives "de_DE"). Nothing
// when none is set or the value names the C or POSIX locale.
std::optional<std::string> preferred_language();

}  // namespace dovar
