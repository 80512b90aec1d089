/*
 * Splits one line of inline markup into styled runs, and cleans a model's reply before it is used.
 * The two jobs are separate: the parser is a single left-to-right scan with three on/off styles,
 * while the cleaner is a chain in which each step works on the text the last one left. In that
 * chain links, tags and script prefixes go first, then the tokens that find_invented_tokens
 * reports against the source, and white space is tidied last. Nothing is kept between calls.
 */
#include "dovar/text/markup_guard.hpp"

#include "dovar/text/fact_guard.hpp"
#include "dovar/text/shared_patterns.hpp"
#include "dovar/text/text_shapes.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::text {
namespace {

constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Copies the stretches between hits into a new string, so the text is searched once and not
// shifted for each hit. An empty piece must return early: it would be found at the same place for
// ever.
void remove_all(std::string& text, std::string_view piece) {
    if (piece.empty()) return;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, from)) {
        out.append(text, from, at - from);
        from = at + piece.size();
    }
    // A hit moves this past a non-empty piece, so zero means there was none and the text stays as
    // it is.
    if (from == 0) return;
    out.append(text, from);
    text = std::move(out);
}

}  // namespace

MarkupBlock parse_inline_markup(std::string_view line) {
    MarkupBlock block;
    std::string_view rest = trim_white_space(line);
    if (rest.empty()) {
        block.kind = MarkupKind::Blank;
        return block;
    }
    // The line is already trimmed, so a lone dash has lost its blank and stays ordinary text.
    if (rest.size() >= 2 && rest.starts_with("- ")) {
        block.kind = MarkupKind::Bullet;
        rest.remove_prefix(2);
    } else if (const std::size_t dot = rest.find(". "); dot >= 1 && dot <= 3) {
        // One to three characters stand before the dot, so the number is at most 999 and cannot
        // overflow. "12. Milk" has its dot at 2, gives 12 and loses four bytes; "ab. Milk" fails
        // the digit test and keeps its text.
        const std::string_view digits = rest.substr(0, dot);
        bool all_digits = true;
        std::uint32_t number = 0;
        for (const char c : digits) {
            if (!is_ascii_digit(c)) {
                all_digits = false;
                break;
            }
            number = number * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (all_digits) {
            block.kind = MarkupKind::Numbered;
            block.number = number;
            rest.remove_prefix(dot + 2);
        }
    }

    bool bold = false;
    bool italic = false;
    bool underline = false;
    std::string current;
    // Stores the text gathered so far with the styles that applied to it, so it has to run before
    // a flag changes. Empty text makes no run, which lets markers stand side by side.
    const auto close = [&] {
        if (current.empty()) return;
        block.runs.push_back({std::move(current), bold, italic, underline});
        current.clear();
    };
    // Byte steps suffice: the markers are ASCII and no byte of a longer
    // character equals one of theirs.
    for (std::size_t i = 0; i < rest.size();) {
        const std::string_view here = rest.substr(i);
        // Tested before the single asterisk, which would otherwise read a bold marker as italic on
        // and off again. A marker that is never closed styles the rest of the line.
        if (here.starts_with("**")) {
            close();
            bold = !bold;
            i += 2;
        } else if (here.starts_with("<u>")) {
            close();
            underline = true;
            i += 3;
        } else if (here.starts_with("</u>")) {
            close();
            underline = false;
            i += 4;
        } else if (here.front() == '*') {
            close();
            italic = !italic;
            i += 1;
        } else {
            current += here.front();
            i += 1;
        }
    }
    close();
    return block;
}

std::string strip_unsafe_markup(std::string_view text) {
    std::string out(text);
    if (const Regex* links = markdown_link_pattern()) out = links->replace_all(out, "$1");
    if (const Regex* tags = html_tag_pattern()) {
        out = tags->replace_all_with(out, [](const Match& m) {
            // Underline tags survive only in their bare form; one with attributes has the same
            // name in group 1 but fails the comparison of the whole match.
            const bool underline = m.group(1) == "u" || m.group(1) == "U";
            if (underline && (equals_ascii_nocase(m.text(), "<u>") || equals_ascii_nocase(m.text(), "</u>"))) {
                return std::string(m.text());
            }
            return std::string();
        });
    }
    if (const Regex* schemes = script_address_prefix_pattern()) out = schemes->replace_all(out, "");
    return out;
}

std::string sanitize_model_output(std::string_view source, std::string_view reply) {
    std::string text = strip_unsafe_markup(normalize_line_breaks(reply));
    // The tokens are looked up in the stripped text, so what stood only inside a removed tag plays
    // no part. Taking them out can leave double blanks, which is why spaces are collapsed
    // afterwards.
    for (const FactToken& fact : find_invented_tokens(source, text)) remove_all(text, fact.text);
    return std::string(trim_white_space(collapse_line_spaces(text)));
}

}  // namespace dovar::text
