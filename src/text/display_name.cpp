/*
 * Reduces typed names and titles to short single-line text and maps language codes to an enum
 * value. Both cleaners run collapse with their own set of unwanted characters, then cut by
 * character count and trim. They differ at the end: a display name with nothing left is an error,
 * a file name falls back to a fixed text.
 */
#include "dovar/text/display_name.hpp"

#include <array>
#include <utility>

#include "dovar/common/utf8.hpp"
#include "dovar/text/plain_text.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::text {
namespace {

// Replaces every scalar for which `to_space` holds by a space, then splits at
// white space and joins the pieces with single spaces.
template <class Pred>
std::string collapse(std::string_view text, Pred to_space) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_decode_step(text, pos);
        const char32_t c = step.scalar;
        if (to_space(c) || is_white_space(c)) {
            // Set only once something has been written, so leading space vanishes; a space still
            // pending at the end is never written.
            pending_space = !out.empty();
        } else {
            if (pending_space) out.push_back(' ');
            pending_space = false;
            if (step.valid) {
                out.append(text.substr(pos, step.length));
            } else {
                // Ill-formed bytes are re-encoded from the decoded scalar instead of copied, which
                // keeps the result well-formed UTF-8.
                utf8_append(out, c);
            }
        }
        pos += step.length;
    }
    return out;
}

}  // namespace

Result<std::string> clean_display_name(std::string_view text) {
    const std::string joined =
        collapse(text, [](char32_t c) { return is_control_char(c) || c == U'\\' || c == U'/'; });
    // The cut can land right behind a word and leave a space as the last character, hence the trim
    // after it.
    std::string cut(trim_white_space(utf8_prefix_scalars(joined, kDisplayNameMaxChars)));
    if (cut.empty()) return fail(ErrorCode::E_APP_03, "name_empty");
    return cut;
}

RecordingLanguage language_from_code(std::string_view code) noexcept {
    const std::size_t end = code.find_first_of("_-");
    const std::string_view head = code.substr(0, end);
    if (head.size() != 2) return RecordingLanguage::Other;
    // Setting bit 0x20 lower-cases ASCII letters and turns no other byte into a letter, so "DE-at"
    // gives 'd' and 'e'.
    const char a = static_cast<char>(head[0] | 0x20);
    const char b = static_cast<char>(head[1] | 0x20);
    static constexpr std::array<std::pair<std::string_view, RecordingLanguage>, 9> kCodes{{
        {"de", RecordingLanguage::De},
        {"en", RecordingLanguage::En},
        {"fr", RecordingLanguage::Fr},
        {"es", RecordingLanguage::Es},
        {"it", RecordingLanguage::It},
        {"nl", RecordingLanguage::Nl},
        {"pl", RecordingLanguage::Pl},
        {"pt", RecordingLanguage::Pt},
        {"tr", RecordingLanguage::Tr},
    }};
    for (const auto& [name, language] : kCodes) {
        if (name[0] == a && name[1] == b) return language;
    }
    return RecordingLanguage::Other;
}

std::string sanitize_file_name(std::string_view title) {
    // Markup has to be resolved before collapse, which would turn characters such as "*" into
    // spaces.
    const std::string plain = markdown_to_plain_text(title);
    const std::string joined = collapse(plain, [](char32_t c) {
        if (is_control_char(c)) return true;
        switch (c) {
        case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
            return true;
        default:
            return false;
        }
    });
    // Dots and the spaces between them all go, so that no name starts hidden.
    std::string_view rest = joined;
    while (!rest.empty() && (rest.front() == '.' || rest.front() == ' ')) rest.remove_prefix(1);
    // The dots went first, so the limit counts from the first character kept; a title of dots
    // alone is empty here.
    std::string out(trim_white_space(utf8_prefix_scalars(rest, kFileNameMaxChars)));
    if (out.empty()) return std::string(kFileNameFallback);
    return out;
}

}  // namespace dovar::text
