#pragma once
// E-mail drafts of a text: an unsent multipart/alternative message with a
// plain and an HTML part, both UTF-8 in Base64, every line ended by CR LF.
// A plain text (a transcript) goes into both parts as written; a text in the
// line markup (a summary, a rewrite) is rendered from it. Control characters
// other than tab and line breaks become spaces in the headers and the body.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "dovar/common/bytes.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/processing/docx_writer.hpp"

namespace dovar::processing {

// Standard padded Base64 cut into lines of 76 characters joined by CR LF; no
// line end after the last line, nothing for no bytes.
std::string encode_mime_base64_lines(ByteSpan bytes);

// Plain text as HTML: each non-blank line a paragraph, HTML-escaped.
std::string plain_text_html(std::string_view text);

// Subject and body of a draft: a first line "Betreff: …" or "Subject: …"
// (key trimmed, any case) gives the subject and leaves the rest as body;
// otherwise the title is the subject and the whole text the body. The body
// never starts with white space.
struct EmlSubjectBody {
    std::string subject;
    std::string body;
    bool operator==(const EmlSubjectBody&) const = default;
};
EmlSubjectBody eml_subject_and_body(std::string_view title, std::string_view text);

// The subject as the header carries it before encoding: plain text, control
// characters as spaces, single spaces between words, at most 200 characters.
std::string clean_eml_subject(std::string_view subject);
// The same for a subject that is plain text: no markup is taken out.
std::string clean_plain_eml_subject(std::string_view subject);

// "dovar-" and the 32 lower-case hex digits of the UUID.
std::string eml_boundary(const Uuid& uuid);

// The whole file. The subject is folded into encoded words of at most 39
// bytes of whole characters each.
std::string eml_draft_text(std::string_view title, std::string_view text, bool ai_generated,
                           std::string_view boundary, TextForm form);

using UuidSource = std::function<Uuid()>;

// Writes "entry.export_eml", the draft through "<path>.part" (a fresh
// boundary from `uuid_source` each time) and the activity entry "eml".
// E-APP-02 with the I/O detail when the file cannot be written (a refused
// target is "permission denied"); the file at the path then as it was.
Status write_eml_draft(const std::filesystem::path& path, std::string_view title, std::string_view text,
                       bool ai_generated, TextForm form, const UuidSource& uuid_source = uuid_v4);

}  // namespace dovar::processing
