/*
 * Turns a title and a text into a mail draft with an unsent marker and writes it to an export
 * target. The text is split into subject and body, each is cleaned, and the body becomes a plain
 * and an HTML version of the same content, sent as two Base64 parts of one multipart/alternative
 * message. One boundary string has to run through the header, both parts and the closing line. The
 * string helpers share no state; write_eml_draft adds the logging, a fresh boundary and the file.
 */
#include "dovar/processing/email_draft.hpp"

#include "dovar/common/base64.hpp"
#include "dovar/common/hex.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/llm/prompt.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/text/markup_render.hpp"
#include "dovar/text/plain_text.hpp"
#include "dovar/text/text_shapes.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::processing {
namespace {

ByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Takes off one CR at most, so lines split at LF come out alike whether the text used LF or CRLF.
std::string_view without_cr(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

constexpr std::string_view kCrLf = "\r\n";
constexpr std::size_t kSubjectChars = 200;
// Bytes of subject per encoded word: 52 Base64 characters, so that an
// encoded word stays at 64 and the first header line at 73 characters
// (RFC 2047 allows 75 and 76).
constexpr std::size_t kEncodedWordBytes = 39;

// The subject header: encoded words of whole characters, folded onto
// continuation lines; one empty encoded word for an empty subject.
std::string subject_header(std::string_view subject) {
    std::string out = "Subject:";
    std::size_t at = 0;
    do {
        std::size_t end = at;
        while (end < subject.size()) {
            const Utf8Step step = utf8_decode_step(subject, end);
            // A character that would cross the limit starts the next word: after 38 bytes a
            // two-byte character would make 40, so the word ends at 38. The end > at test lets the
            // first character of a word through whatever its length, so each round moves forward.
            if (end + step.length - at > kEncodedWordBytes && end > at) break;
            end += step.length;
        }
        // The line break and the space that opens the next literal form the fold. Mail readers
        // drop white space between neighbouring encoded words, so the subject joins up again
        // without a gap.
        if (at > 0) out.append(kCrLf);
        out += " =?UTF-8?B?";
        out += base64_encode(Base64::Standard, bytes_of(subject.substr(at, end - at)));
        out += "?=";
        at = end;
    } while (at < subject.size());
    return out;
}

// Stops at the first byte that does not decode, so malformed input is kept from there on.
std::string_view trim_start_white_space(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const Utf8Step step = utf8_decode_step(text, at);
        if (!step.valid || !text::is_white_space(step.scalar)) break;
        at += step.length;
    }
    return text.substr(at);
}


// Expects lone LFs: a CR already in front of an LF would be doubled. That is why eml_draft_text
// normalizes the line breaks of the body before it calls this.
std::string crlf_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Base64 carries non-ASCII text and lines of any length as short ASCII lines. Its alphabet has no
// hyphen, so the content cannot contain a line that looks like a boundary.
void part(std::string& out, std::string_view boundary, std::string_view type, std::string_view content) {
    out.append("--").append(boundary).append(kCrLf);
    out.append("Content-Type: ").append(type).append("; charset=UTF-8").append(kCrLf);
    out.append("Content-Transfer-Encoding: base64").append(kCrLf);
    // The empty line ends the headers of the part; without it the content would be read as more
    // headers.
    out.append(kCrLf);
    const std::string encoded = encode_mime_base64_lines(bytes_of(content));
    out.append(encoded).append(kCrLf);
}

}  // namespace

std::string encode_mime_base64_lines(ByteSpan bytes) {
    const std::string flat = base64_encode(Base64::Standard, bytes);
    std::string out;
    // Two bytes of line break for each 76 characters are one in 38. For example, 100 bytes give
    // 136 characters, written as lines of 76 and 60 with one break, 138 in total.
    out.reserve(flat.size() + flat.size() / 38 + 2);
    for (std::size_t at = 0; at < flat.size(); at += 76) {
        // Breaks stand between lines only, so the result has none at its end and empty input stays
        // empty; part() adds the final one.
        if (at > 0) out.append(kCrLf);
        out.append(flat, at, 76);
    }
    return out;
}

// Each line that is not blank becomes a paragraph of its own and blank lines vanish: "a\n\nb"
// gives <p>a</p><p>b</p>. Escaping keeps a typed "<" as text.
std::string plain_text_html(std::string_view text) {
    std::string out;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = without_cr(text.substr(from, end - from));
        if (!text::trim_white_space(line).empty()) {
            out += "<p>";
            out += text::escape_html(line);
            out += "</p>";
        }
        // Without a further LF this lands one past the end of the text, which still ends the loop.
        from = end + 1;
    }
    return out;
}

// A subject line at the top of the text wins over the title. "Betreff: Re: Angebot\n\nHallo" gives
// the subject "Re: Angebot", since only the first colon splits, and the body "Hallo". Without such
// a line the title is the subject and the whole text the body.
EmlSubjectBody eml_subject_and_body(std::string_view title, std::string_view text) {
    const std::size_t lf = text.find('\n');
    // With no LF in the text, lf is npos and the first line is the whole text; a subject line
    // alone then leaves the body empty.
    const std::string_view first = without_cr(text.substr(0, lf));
    if (const std::size_t colon = first.find(':'); colon != std::string_view::npos) {
        const std::string key = text::to_lowercase(text::trim_white_space(first.substr(0, colon)));
        if (key == "betreff" || key == "subject") {
            EmlSubjectBody out;
            out.subject = std::string(text::trim_white_space(first.substr(colon + 1)));
            if (lf != std::string_view::npos) {
                // The remaining lines, each without the CR before its LF.
                std::string_view rest = text.substr(lf + 1);
                std::string body;
                while (true) {
                    const std::size_t next = rest.find('\n');
                    if (next == std::string_view::npos) {
                        body.append(rest);
                        break;
                    }
                    body.append(without_cr(rest.substr(0, next))).append("\n");
                    rest.remove_prefix(next + 1);
                }
                out.body = std::string(trim_start_white_space(body));
            }
            return out;
        }
    }
    return {std::string(title), std::string(trim_start_white_space(text))};
}

std::string clean_eml_subject(std::string_view subject) {
    return clean_plain_eml_subject(text::markdown_to_plain_text(subject));
}

std::string clean_plain_eml_subject(std::string_view subject) {
    // Tabs and line breaks go with the other white space between the words;
    // other controls become spaces before the line-break pass drops them.
    const std::string spaced = text::normalize_line_breaks(text::controls_as_spaces(subject));
    std::string joined;
    for (const std::string_view word : text::split_words(spaced)) {
        if (!joined.empty()) joined += ' ';
        joined.append(word);
    }
    // The limit applies after joining, so runs of white space do not use up any of it.
    return llm::truncate_text_at_word(joined, kSubjectChars).first;
}

// Sixteen bytes in hex make 38 characters with the prefix, within the 70 that MIME allows for a
// boundary.
std::string eml_boundary(const Uuid& uuid) { return "dovar-" + hex_encode(uuid.bytes); }

std::string eml_draft_text(std::string_view title, std::string_view text, bool ai_generated,
                           std::string_view boundary, TextForm form) {
    const bool markup = form == TextForm::Markup;
    EmlSubjectBody sb = eml_subject_and_body(title, text);
    // A control character between two words keeps them apart.
    sb.body = text::normalize_line_breaks(text::controls_as_spaces(sb.body));
    const std::string plain = crlf_line_ends(markup ? text::render_markup_blocks(sb.body) : sb.body);
    std::string html =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body "
        "style=\"font-family:-apple-system,Calibri,sans-serif\">";
    html += markup ? text::markup_to_html(sb.body) : plain_text_html(sb.body);
    html += "</body></html>";
    const std::string subject = markup ? clean_eml_subject(sb.subject) : clean_plain_eml_subject(sb.subject);

    std::string out;
    // Mail programs that know this header open the message for editing instead of showing it as
    // received mail.
    out.append("X-Unsent: 1").append(kCrLf);
    if (ai_generated) out.append("X-AI-Generated: true").append(kCrLf);
    out.append(subject_header(subject)).append(kCrLf);
    out.append("MIME-Version: 1.0").append(kCrLf);
    out.append("Content-Type: multipart/alternative; boundary=\"").append(boundary).append("\"").append(kCrLf);
    out.append(kCrLf);
    // The order matters: in multipart/alternative the richest version comes last, and readers show
    // the last one they can display.
    part(out, boundary, "text/plain", plain);
    part(out, boundary, "text/html", html);
    out.append("--").append(boundary).append("--").append(kCrLf);
    return out;
}

Status write_eml_draft(const std::filesystem::path& path, std::string_view title, std::string_view text,
                       bool ai_generated, TextForm form, const UuidSource& uuid_source) {
    (void)storage::log_diagnostic_event(storage::UiEvent{"entry.export_eml"});
    // The message is built in full before the target is opened, and commit is reached only after a
    // complete write. The Status of the step that failed is what record_export gets back.
    return storage::record_export("eml", [&]() -> Status {
        const std::string content = eml_draft_text(title, text, ai_generated, eml_boundary(uuid_source()), form);
        auto target = platform::open_export_part(path);
        if (!target) return std::unexpected(std::move(target.error()));
        if (auto s = target->write_all(content.data(), content.size()); !s) return s;
        return target->commit();
    });
}

}  // namespace dovar::processing
