/*
 * Reduces Markdown to a small set of markers, to plain running text, or to a short title. Each
 * stage builds on the one before: clean_title uses markdown_to_plain_text, which uses
 * strip_markdown_markup, which repairs the encoding and cleans each line by itself. Line cleaning
 * brings different spellings of a marker to one form, so the later stages look only for double
 * asterisks, dashes and lower-case underline tags. The general string helpers here are used
 * throughout and keep no state.
 */
#include "dovar/text/plain_text.hpp"

#include <vector>

#include "dovar/common/utf8.hpp"
#include "dovar/text/regex.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::text {

namespace {

constinit const LazyRegex kLink("\\[([^\\]]*)\\]\\([^)]*\\)");
constinit const LazyRegex kTag("(?i)</?([a-z][a-z0-9]*)[^>]*>");
// At least one blank must follow the signs, so a word like "#tag" is not taken for a heading.
constinit const LazyRegex kHeading("^\\s{0,3}#{1,6}\\s+");
// The blank after a single sign keeps a line that opens with a bold marker from becoming a bullet.
constinit const LazyRegex kBullet("^\\s*[*•+]\\s+");

// Characters nobody sees that would still end up in titles and file names.
bool is_invisible(char32_t c) {
    // The tab is let through because it separates words. A carriage return inside a line falls in
    // the first range and is dropped.
    return (c < 0x20 && c != U'\t') || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

std::string without_invisible(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    std::size_t pos = 0;
    while (pos < line.size()) {
        const Utf8Step step = utf8_decode_step(line, pos);
        if (!is_invisible(step.scalar)) out.append(line.substr(pos, step.length));
        pos += step.length;
    }
    return out;
}

std::size_t count_str(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    // Counts hits that don't overlap. The searched string must not be empty, or the position would
    // never move.
    for (std::size_t pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

std::string apply(const LazyRegex& pattern, std::string text, std::string_view replacement) {
    // Without a usable pattern the text is returned unchanged.
    if (const Regex* r = pattern.get()) return r->replace_all(text, replacement);
    return text;
}

// Pieces between line feeds, a carriage return before a line feed belonging
// to the break; no line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        const bool last = nl == std::string_view::npos;
        if (last) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

std::string join_words(std::string_view text) {
    std::string out;
    for (const std::string_view word : split_words(text)) {
        if (!out.empty()) out += ' ';
        out.append(word);
    }
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string strip_line(std::string_view raw) {
    // Comes first, since a hidden character between two signs would keep them from being seen as
    // one marker.
    std::string line = without_invisible(raw);
    line = replace_all_str(line, "`", "");
    line = apply(kLink, std::move(line), "$1");
    if (const Regex* tag = kTag.get()) {
        line = tag->replace_all_with(line, [](const Match& m) {
            // Underline tags are put in lower case, so the count below and later removals need to
            // know one spelling.
            const std::string lower = ascii_lowercase(m.text());
            return lower == "<u>" || lower == "</u>" ? lower : std::string();
        });
    }
    line = apply(kHeading, std::move(line), "");
    line = apply(kBullet, std::move(line), "- ");
    // Both spellings of bold become one. This follows the bullet step, which needs its sign as
    // written.
    line = replace_all_str(line, "__", "**");
    line = replace_all_str(line, "~~", "");
    // An underline that does not close would run into the rest of the text.
    if (count_str(line, "<u>") != count_str(line, "</u>")) {
        line = replace_all_str(line, "<u>", "");
        line = replace_all_str(line, "</u>", "");
    }
    // Only the end is trimmed, so indentation at the front stays.
    return std::string(trim_white_space_end(line));
}

}  // namespace

namespace {

template <class Part>
std::string join_parts(std::span<const Part> parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

}  // namespace

std::string join_text(std::span<const std::string> parts, std::string_view sep) { return join_parts(parts, sep); }

std::string join_text(std::span<const std::string_view> parts, std::string_view sep) {
    return join_parts(parts, sep);
}

std::string replace_all_str(std::string_view text, std::string_view from, std::string_view to) {
    // An empty search string would be found at every position without moving on.
    if (from.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = text.find(from, pos);
        if (at == std::string_view::npos) break;
        out.append(text.substr(pos, at - pos));
        out.append(to);
        // Goes on after the hit in the source, so inserted text is never searched and may contain
        // the searched string itself.
        pos = at + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string strip_markdown_markup(std::string_view input) {
    std::string repaired;
    if (!utf8_valid(input)) {
        repaired = utf8_lossy(input);
        // The view now points into the repaired string, which is therefore declared outside the
        // block: the lines cut below refer to it.
        input = repaired;
    }
    std::vector<std::string> lines;
    for (const std::string_view raw : split_lines(input)) {
        std::string line = strip_line(raw);
        // Several blank lines become one. Those at the very start or end go with the final trim.
        if (line.empty() && !lines.empty() && lines.back().empty()) continue;
        lines.push_back(std::move(line));
    }
    return std::string(trim_white_space(join_text(lines, "\n")));
}

std::string controls_as_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Step step = utf8_decode_step(text, at);
        const char32_t c = step.scalar;
        // Bytes that don't decode are copied as they are, and the three controls used for layout
        // stay.
        if (step.valid && is_control_char(c) && c != '\t' && c != '\n' && c != '\r') {
            out += ' ';
        } else {
            out.append(text, at, step.length);
        }
        at += step.length;
    }
    return out;
}

std::string markdown_to_plain_text(std::string_view text) {
    std::string t = strip_markdown_markup(text);
    t = replace_all_str(t, "**", "");
    t = replace_all_str(t, "<u>", "");
    t = replace_all_str(t, "</u>", "");
    std::vector<std::string> lines;
    // Dashes are removed in a loop because bullets can be stacked: "- - a" becomes "a".
    for (std::string_view line : split_lines(t)) {
        while (starts_with(line, "- ")) line.remove_prefix(2);
        lines.emplace_back(trim_white_space(line));
    }
    // Double asterisks are already gone, so this takes the single ones, also those between words:
    // "2 * 3" becomes "2 3" once the words are joined again.
    t = replace_all_str(join_text(lines, " "), "*", "");
    return join_words(t);
}

std::string clean_title(std::string_view text) {
    const std::string plain = markdown_to_plain_text(text);
    std::string_view t = trim_chars(plain, U" \"'«»“”„");
    t = trim_start_chars(t, U":-");
    t = trim_white_space(t);
    // Cuts the six bytes of the label. Case matters, and since both labels are tested in turn, one
    // after the other is removed as well.
    if (starts_with(t, "Titel:")) t = trim_white_space(t.substr(6));
    if (starts_with(t, "Title:")) t = trim_white_space(t.substr(6));

    constexpr std::size_t kMaxWords = 6;
    constexpr std::size_t kMaxChars = 60;
    std::string out;
    std::size_t out_chars = 0;
    std::size_t words = 0;
    for (const std::string_view word : split_words(t)) {
        const std::size_t word_chars = utf8_count_scalars(word);
        // The joining blank isn't in this sum: 53 characters and a word of 6 make 59 and pass, and
        // with the blank the title has 60, the most it can reach. Whole words are kept or left
        // out, so a first word of 60 characters gives an empty title.
        if (words == kMaxWords || out_chars + word_chars >= kMaxChars) break;
        if (!out.empty()) {
            out += ' ';
            ++out_chars;
        }
        out.append(word);
        out_chars += word_chars;
        ++words;
    }
    // Stopping at a word limit can leave a comma or dash at the end, which would look cut off.
    return std::string(trim_white_space(trim_end_chars(out, U",.!-:;?–…")));
}

}  // namespace dovar::text
