/*
 * Finds the user's language in the environment. The first non-empty entry of LANGUAGE wins, then
 * LC_ALL, LC_MESSAGES and LANG in that order.
 */
#include "dovar/common/locale.hpp"

#include <cstdlib>
#include <string_view>

namespace dovar {

namespace {

std::string_view env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

// Skips empty entries: ":de:en" gives "de".
std::string_view first_language_entry(std::string_view list) {
    while (!list.empty()) {
        const auto colon = list.find(':');
        const auto entry = list.substr(0, colon);
        if (!entry.empty()) return entry;
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return {};
}

}  // namespace

std::optional<std::string> preferred_language() {
    std::string_view value = first_language_entry(env("LANGUAGE"));
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (!value.empty()) break;
        value = env(name);
    }
    // Cutting comes before the comparison, so "C.UTF-8" counts as "C"; "de_DE.UTF-8" becomes
    // "de_DE".
    value = value.substr(0, value.find_first_of(".@"));
    if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
    return std::string(value);
}

}  // namespace dovar
