#pragma once
// Word documents (DOCX) from a title and a text: the title bold at 14 pt, then
// one paragraph per line at 11 pt, on A4 in Calibri. A plain text (a
// transcript) keeps every character as written; a text in the program's line
// markup (a summary, a rewrite) gets headings, Word lists for its bullets
// ("- " and "• ") and numbers (shown as written), bold, italic and
// underline. Control characters become spaces.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/processing/zip_writer.hpp"

namespace dovar::processing {

// How the text (and the title) is read: as written, or as the line markup.
enum class TextForm : std::uint8_t { Plain, Markup };

// What the package says of itself.
struct DocxPackage {
    std::string_view title;
    std::string_view text;
    bool machine_generated = false;  // adds the two custom properties
    std::uint64_t created_ms = 0;    // the core properties' creation time (UTC), also the entries' date
    TextForm form = TextForm::Markup;
};

// word/document.xml of the package.
std::string docx_document_xml(std::string_view title, std::string_view text, TextForm form);

// Every part of the package into an open archive.
Status write_docx_parts(ZipWriter& zip, const DocxPackage& package);

// The document written through "<path>.part" to a granted export target.
// E-APP-02 with the I/O detail when the file cannot be created (a refused
// target is "permission denied"); E-EXPORT-01 for any failure after that,
// the existing file then untouched.
Status write_transcript_docx(const std::filesystem::path& path, std::string_view title, std::string_view text,
                             bool machine_generated, TextForm form);

}  // namespace dovar::processing
