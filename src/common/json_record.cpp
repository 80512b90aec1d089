/*
 * Puts together the texts of read errors: one function joins the kind, what was found and what was
 * expected, the other writes names as a backticked list.
 */
#include "dovar/common/json_record.hpp"

namespace dovar::json::detail {

std::string error_text(ReadErrorKind kind, std::string_view found, std::string_view expected) {
    std::string text(read_error_kind_text(kind));
    text += ": ";
    text += found;
    text += ", expected ";
    text += expected;
    return text;
}

std::string quoted_list(const std::string_view* names, std::size_t count) {
    if (count == 0) return "no variants";
    // One name gives "`a`", two give "one of `a`, `b`".
    std::string text = count == 1 ? "" : "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ", ";
        text += '`';
        text += names[i];
        text += '`';
    }
    return text;
}

}  // namespace dovar::json::detail
