/*
 * Renders markup text line by line, as plain text or as HTML. Both ways cut the text with the same
 * line walker and have parse_inline_markup turn each line into a block, so they agree on what
 * counts as a bullet, number or blank. Plain text needs only the current line, but HTML also
 * carries the open list from one line to the next. Text is escaped run by run, just before the
 * style tags are put around it.
 */
#include "dovar/text/markup_render.hpp"

#include <cstddef>

namespace dovar::text {
namespace {

// Calls `line` for each line of the text: split at LF, a CR before the LF
// dropped, no empty last line after a final line break.
template <class F>
void for_each_line(std::string_view text, F&& line) {
    std::size_t from = 0;
    // Empty text gives no call at all. "a", LF, LF, "b" gives three, the middle one empty, while
    // "a" with a final LF gives one.
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view piece = text.substr(from, end - from);
        if (!last && piece.ends_with('\r')) piece.remove_suffix(1);
        line(piece);
        if (last) return;
        from = end + 1;
    }
}

void append_escaped(std::string& out, std::string_view text, bool apostrophe = false) {
    // One pass over the input, so the ampersands it writes are not escaped a second time. Bytes of
    // longer characters match no case and pass through.
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'':
            if (apostrophe) {
                out += "&apos;";
            } else {
                out += c;
            }
            break;
        default: out += c; break;
        }
    }
}

void open_tag(std::string& out, std::string_view tag) {
    out += '<';
    out += tag;
    out += '>';
}

void close_tag(std::string& out, std::string_view tag) {
    out += "</";
    out += tag;
    out += '>';
}

}  // namespace

std::string escape_html(std::string_view text, bool apostrophe) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, apostrophe);
    return out;
}

std::string render_markup_line(const MarkupBlock& block) {
    std::string out;
    switch (block.kind) {
    case MarkupKind::Blank: return out;
    case MarkupKind::Bullet: out = "- "; break;
    case MarkupKind::Numbered:
        // Written from the parsed value, so leading zeros are lost: "007. x" comes back as "7. x".
        out = std::to_string(block.number);
        out += ". ";
        break;
    case MarkupKind::Paragraph: break;
    }
    for (const MarkupRun& run : block.runs) out += run.text;
    return out;
}

std::string render_markup_blocks(std::string_view text) {
    std::string out;
    bool first = true;
    for_each_line(text, [&](std::string_view line) {
        // A flag and not a test for empty output, since a blank first line adds nothing yet still
        // needs its break.
        if (!first) out += '\n';
        first = false;
        out += render_markup_line(parse_inline_markup(line));
    });
    return out;
}

std::string markup_run_to_html(const MarkupRun& run) {
    std::string out;
    // Opened in one order and closed in the reverse, so the tags nest properly and each run is
    // complete in itself.
    if (run.bold) out += "<strong>";
    if (run.italic) out += "<em>";
    if (run.underline) out += "<u>";
    append_escaped(out, run.text);
    if (run.underline) out += "</u>";
    if (run.italic) out += "</em>";
    if (run.bold) out += "</strong>";
    return out;
}

std::string markup_to_html(std::string_view text) {
    std::string out;
    std::string_view open;  // "", "ul" or "ol"
    for_each_line(text, [&](std::string_view line) {
        const MarkupBlock block = parse_inline_markup(line);
        const std::string_view needed = block.kind == MarkupKind::Bullet     ? "ul"
                                        : block.kind == MarkupKind::Numbered ? "ol"
                                                                             : "";
        // Runs before the return for blank lines, so a blank line ends a list. Two bullets, a
        // blank and a paragraph give one ul with two items, then the paragraph. Going from bullets
        // to numbers closes the ul before the ol opens.
        if (needed != open) {
            if (!open.empty()) close_tag(out, open);
            if (!needed.empty()) open_tag(out, needed);
            open = needed;
        }
        if (block.kind == MarkupKind::Blank) return;
        const bool item = !needed.empty();
        out += item ? "<li>" : "<p>";
        for (const MarkupRun& run : block.runs) out += markup_run_to_html(run);
        out += item ? "</li>" : "</p>";
    });
    // Text that ends on a list item has no later line to close its list.
    if (!open.empty()) close_tag(out, open);
    return out;
}

}  // namespace dovar::text
