/*
 * Cleans the parts of a person's name, takes initials from them and joins them for display.
 */
#include "dovar/text/person_names.hpp"

#include "dovar/common/utf8.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::text {
namespace {

void append_first_upper(std::string& out, std::string_view name) {
    if (name.empty()) return;
    // Decodes a whole character, so a name starting with "É" gives that letter and not its first
    // byte.
    const Utf8Step step = utf8_decode_step(name, 0);
    append_uppercase(out, step.scalar);
}

}  // namespace

std::string clean_name_part(std::string_view text) {
    const std::string kept = strip_control_chars(text);
    std::string joined;
    for (const std::string_view word : split_words(kept)) {
        if (!joined.empty()) joined += ' ';
        joined.append(word);
    }
    // The cut counts characters and comes after joining, so repeated blanks don't use up the
    // limit.
    return std::string(utf8_prefix_scalars(joined, kPersonNameMaxChars));
}

std::string person_initials_from_name(std::string_view first, std::string_view last) {
    std::string out;
    append_first_upper(out, first);
    append_first_upper(out, last);
    return out;
}

std::string format_person_name(const Person& person) {
    const std::string joined = person.firstName + " " + person.lastName;
    // Removes the joining blank when either name is empty.
    return std::string(trim_white_space(joined));
}

}  // namespace dovar::text
