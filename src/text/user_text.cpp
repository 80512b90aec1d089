#include "dovar/text/user_text.hpp"

#include <vector>

#include "dovar/common/utf8.hpp"

namespace dovar::text {
namespace {

// Characters nobody sees that would still steer a prompt or a display:
// controls, zero-width marks, direction overrides and isolates, the BOM.
bool is_hidden(char32_t c) noexcept {
    return is_control_char(c) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

void append_char(std::string& out, std::string_view text, const Utf8Step& step, std::size_t pos) {
    if (step.valid) {
        out.append(text.substr(pos, step.length));
    } else {
        utf8_append(out, kReplacementChar);
    }
}

// One line: tabs to spaces, hidden characters and the markup characters
// dropped, space runs collapsed, spaces at both ends dropped.
std::string clean_line(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    bool pending_space = false;
    for (std::size_t pos = 0; pos < line.size();) {
        const Utf8Step step = utf8_decode_step(line, pos);
        const char32_t c = step.valid ? step.scalar : kReplacementChar;
        if (c == U' ' || c == U'\t') {
            pending_space = !out.empty();
        } else if (!is_hidden(c) && c != U'<' && c != U'>' && c != U'`') {
            if (pending_space) out += ' ';
            pending_space = false;
            append_char(out, line, step, pos);
        }
        pos += step.length;
    }
    return out;
}

}  // namespace

std::string sanitize_multiline_text(std::string_view text) {
    // CR LF first, then lone CRs: both end a line.
    std::string unified;
    unified.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            unified += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            unified += text[i];
        }
    }

    std::string joined;
    joined.reserve(unified.size());
    bool have_line = false;
    bool last_empty = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = unified.find('\n', start);
        const std::string_view raw =
            std::string_view(unified).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        std::string line = clean_line(raw);
        // A blank line only after a kept line that is not blank.
        if (!line.empty() || (have_line && !last_empty)) {
            if (have_line) joined += '\n';
            joined += line;
            have_line = true;
            last_empty = line.empty();
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return take_chars(trim_white_space(joined), kMultilineTextMaxChars);
}

std::string sanitize_single_line_text(std::string_view text, std::size_t max_chars) {
    std::string joined;
    joined.reserve(text.size());
    bool pending_space = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_decode_step(text, pos);
        const char32_t c = step.valid ? step.scalar : kReplacementChar;
        pos += step.length;
        if (is_hidden(c) || is_white_space(c)) {
            pending_space = !joined.empty();
            continue;
        }
        switch (c) {
        case U'"': case U'<': case U'>': case U'[': case U'\\': case U']': case U'`': case U'{': case U'|': case U'}':
            continue;  // removed without leaving a gap
        default:
            break;
        }
        if (pending_space) joined += ' ';
        pending_space = false;
        append_char(joined, text, step, pos - step.length);
    }
    return std::string(trim_white_space(take_chars(joined, max_chars)));
}

}  // namespace dovar::text
