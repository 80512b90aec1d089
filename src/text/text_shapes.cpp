/*
 * Brings raw text into a uniform shape: line breaks and invisible characters, a JSON object
 * embedded in other text, and blanks within lines. The functions don't depend on each other, and
 * each makes one forward pass and returns a new string.
 */
#include "dovar/text/text_shapes.hpp"

#include "dovar/common/utf8.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::text {
namespace {

// Tab and line feed are the only control characters kept. Zero-width characters, direction marks
// and the byte order mark go as well.
constexpr bool is_dropped(char32_t c) noexcept {
    if (c < 0x20) return c != U'\t' && c != U'\n';
    if (c >= 0x7F && c <= 0x9F) return true;
    return c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string normalize_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_decode_step(text, pos);
        pos += step.length;
        if (!step.valid) {
            utf8_append(out, kReplacementChar);
            continue;
        }
        const char32_t c = step.scalar;
        if (c == U'\r') {
            out += '\n';
            // A carriage return with a line feed counts as one break, a lone one as a break too.
            if (pos < text.size() && text[pos] == '\n') ++pos;
        } else if (!is_dropped(c)) {
            utf8_append(out, c);
        }
    }
    // Normalising comes last because dropping a character can bring a letter and its accent
    // together: e, U+200B, U+0301 becomes é only now.
    return normalize_nfc(out);
}

// Cuts from the first brace to the one that closes it, without checking that the content is valid
// JSON. Braces in strings don't count: x {"a":"}"} y gives {"a":"}"}. An object that never closes
// gives nothing.
std::optional<std::string> extract_json_object(std::string_view text) {
    const std::size_t open = text.find('{');
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    // Bytes are enough: every character that counts is ASCII, and no byte of
    // a longer UTF-8 sequence equals one.
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            if (!escaped) in_string = !in_string;
            escaped = false;
        } else if (c == '\\' && in_string) {
            // Toggles, so in \\" the second backslash cancels the first and the quote ends the
            // string.
            escaped = !escaped;
        } else {
            escaped = false;
            if (in_string) continue;
            if (c == '{') {
                ++depth;
            } else if (c == '}') {
                // The scan starts on an opening brace and returns at depth 1, so the decrement
                // cannot go below zero.
                if (depth == 1) return std::string(text.substr(open, i - open + 1));
                --depth;
            }
        }
    }
    return std::nullopt;
}

std::string collapse_line_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool line_has_words = false;
    bool space_pending = false;
    for (const char c : text) {
        if (c == '\n') {
            out += '\n';
            line_has_words = false;
            space_pending = false;
        } else if (c == ' ') {
            // A blank is only noted and is written before the next other character, so blanks at
            // either end of a line vanish: "  a   b  " becomes "a b".
            space_pending = line_has_words;
        } else {
            if (space_pending) out += ' ';
            space_pending = false;
            line_has_words = true;
            out += c;
        }
    }
    return out;
}

}  // namespace dovar::text
