/*
 * Builds a Word document from a title and a text and writes it as the parts of a ZIP package.
 * write_transcript_docx opens the output, has write_docx_parts add the entries, and commits last.
 * document_xml makes one paragraph per line, as plain text or as markup, by appending to one
 * string. It also fills NumberedLists, which numbering() reads afterwards, so the body has to be
 * built first. Style ids used in paragraphs must match those in styles(), and the flag for custom
 * properties must be the same in the content types, the relationships and the entries.
 */
#include "dovar/processing/docx_writer.hpp"

#include <algorithm>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/text/markup_guard.hpp"
#include "dovar/text/plain_text.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::processing {
namespace {

constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
constexpr std::string_view kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Characters XML 1.0 does not allow (readers refuse the whole file).
bool xml_illegal(char32_t c) {
    // Tab, LF and CR are the only characters below 0x20 that XML 1.0 accepts.
    return (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF;
}

// Used for element text and for the title property. Works by decoded character, so a malformed
// sequence is replaced instead of copied.
void append_escaped(std::string& out, std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_decode_step(text, pos);
        const std::string_view bytes = text.substr(pos, step.length);
        // Progress depends on a step length above zero; a zero would loop forever.
        pos += step.length;
        const char32_t c = step.scalar;
        // A space in its place, so the words on either side stay apart.
        if (step.valid && xml_illegal(c)) {
            out += ' ';
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            if (step.valid) {
                out.append(bytes);
            } else {
                // Malformed UTF-8 would make the part unreadable as XML, so each bad step becomes
                // a replacement character.
                utf8_append(out, kReplacementChar);
            }
        }
    }
}

// A run's text: tabs become tab elements, line breaks go, every text element
// keeps its spaces.
void append_run_text(std::string& out, std::string_view text) {
    std::string piece;
    // Closes the text gathered so far, so that a tab element can stand between two text elements:
    // "a\tb" gives a text, a tab and a text. Nothing gathered, nothing written.
    auto flush = [&] {
        if (piece.empty()) return;
        out += "<w:t xml:space=\"preserve\">";
        append_escaped(out, piece);
        out += "</w:t>";
        piece.clear();
    };
    // Records that a tab was written, so a run of tabs alone gets no empty text element after it.
    bool any = false;
    // Going byte by byte is fine here: these three characters never occur inside a multi-byte
    // UTF-8 sequence.
    for (const char c : text) {
        if (c == '\n' || c == '\r') continue;
        if (c == '\t') {
            flush();
            out += "<w:tab/>";
            any = true;
            continue;
        }
        piece += c;
    }
    // Writes what follows the last tab. For an empty text, or one of line breaks alone, it writes
    // one empty text element, so the run is not left without content.
    if (!piece.empty() || !any) {
        out += "<w:t xml:space=\"preserve\">";
        append_escaped(out, piece);
        out += "</w:t>";
    }
}

// A run; a size of 0 leaves it to the paragraph's style.
void append_run(std::string& out, std::string_view text, bool bold, bool italic, bool underline, int half_points) {
    out += "<w:r><w:rPr>";
    if (bold) out += "<w:b/>";
    if (italic) out += "<w:i/>";
    if (underline) out += "<w:u w:val=\"single\"/>";
    // Counted in half-points, so 22 is 11 pt and 28 is 14 pt. The second element sets the same
    // size for complex scripts.
    if (half_points > 0) {
        const std::string size = std::to_string(half_points);
        out += "<w:sz w:val=\"" + size + "\"/><w:szCs w:val=\"" + size + "\"/>";
    }
    out += "</w:rPr>";
    append_run_text(out, text);
    out += "</w:r>";
}

// Shared by heading_level, which caps at it, and styles(), which defines one style per level.
// Raising it needs another entry in kHeadingSizes.
constexpr int kHeadingLevels = 3;
constexpr std::string_view kBulletMark = "\xE2\x80\xA2";  // "•"
// Lists are Word's own, defined in word/numbering.xml: one instance for
// every bullet, and one for each run of numbers, starting at its first.
constexpr std::uint32_t kBulletNumId = 1;

// The numbered lists of a document as they are met: each starts where the
// text's number says, and goes on while the numbers count up by one, so the
// numbers shown are the numbers written.
struct NumberedLists {
    std::vector<std::uint32_t> starts;  // instance kBulletNumId + 1 + i starts at starts[i]
    // The number before, whichever list it was in. Other lines between two numbers do not reset
    // it, so "1.", a paragraph, "2." stay one list.
    std::uint32_t last = 0;

    // Numbers 1, 2, 3, 1, 2, 5 give the ids 2, 2, 2, 3, 3, 4 and leave starts as 1, 1, 5. A
    // repeated number opens a new list too.
    std::uint32_t num_id_for(std::uint32_t number) {
        // The empty test matters for a first number of 1: last is 0 then, so 1 would pass for a
        // continuation of a list that does not exist.
        if (starts.empty() || number != last + 1) starts.push_back(number);
        last = number;
        return kBulletNumId + static_cast<std::uint32_t>(starts.size());
    }
};

// Leaves the paragraph open; the caller adds the runs and the closing tag.
void append_list_paragraph_start(std::string& out, std::uint32_t num_id) {
    out += "<w:p><w:pPr><w:pStyle w:val=\"ListParagraph\"/><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"" +
           std::to_string(num_id) + "\"/></w:numPr></w:pPr>";
}

// A plain-text line: one run, every character as written.
void append_plain_line(std::string& out, std::string_view line) {
    // An empty paragraph keeps the blank line visible.
    if (line.empty()) {
        out += "<w:p/>";
        return;
    }
    out += "<w:p>";
    append_run(out, line, false, false, false, 22);
    out += "</w:p>";
}

// The level of a Markdown heading line ("# " to "###### ", the deeper ones
// at the last level), 0 for any other line; `rest` is then its text.
int heading_level(std::string_view line, std::string_view& rest) {
    const std::string_view t = text::trim_white_space(line);
    std::size_t hashes = 0;
    while (hashes < t.size() && t[hashes] == '#') ++hashes;
    // Needs one to six hashes followed by a space or tab: "#tag", a lone "#" and seven hashes are
    // not headings.
    if (hashes == 0 || hashes > 6 || hashes >= t.size() || (t[hashes] != ' ' && t[hashes] != '\t')) return 0;
    rest = text::trim_white_space(t.substr(hashes));
    // Closing hashes belong to the syntax, not the text.
    while (rest.ends_with('#')) rest.remove_suffix(1);
    rest = text::trim_white_space(rest);
    // Nothing but hashes, as in "# ##", is no heading. `rest` has been overwritten by now, so use
    // it only when the result is above 0.
    if (rest.empty()) return 0;
    // "## Plan" gives 2 and "##### Plan" gives min(5, 3) = 3.
    return std::min(static_cast<int>(hashes), kHeadingLevels);
}

// Writes exactly one paragraph per line. Headings are tried first, then the line is read as a list
// item, a blank or ordinary text.
void append_markup_line(std::string& out, std::string_view line, NumberedLists& lists) {
    std::string_view heading;
    if (const int level = heading_level(line, heading); level > 0) {
        const text::MarkupBlock block = text::parse_inline_markup(heading);
        out += "<w:p><w:pPr><w:pStyle w:val=\"Heading" + std::to_string(level) + "\"/></w:pPr>";
        // A size of 22 here would override the larger one of the heading style.
        for (const text::MarkupRun& run : block.runs) append_run(out, run.text, run.bold, run.italic, run.underline, 0);
        out += "</w:p>";
        return;
    }
    // The summary writes its items after "• "; they are list items as "- " ones are.
    const std::string_view t = text::trim_white_space(line);
    const std::string_view item =
        t.starts_with(kBulletMark) ? text::trim_white_space(t.substr(kBulletMark.size())) : std::string_view();
    // True only if white space stood between the mark and the text. The mark takes 3 bytes: "• a"
    // is 5 bytes and 1 + 3 < 5, so it is an item; "•a" is 4 bytes and 1 + 3 is not less, so it is
    // parsed as written.
    const bool dotted = !item.empty() && item.size() + kBulletMark.size() < t.size();
    // The string made here ends with this statement, while the runs are read further down, so the
    // parsed block must not point into it.
    const text::MarkupBlock block = text::parse_inline_markup(dotted ? "- " + std::string(item) : std::string(line));
    if (block.kind == text::MarkupKind::Blank) {
        out += "<w:p/>";
        return;
    }
    if (block.kind == text::MarkupKind::Bullet) {
        append_list_paragraph_start(out, kBulletNumId);
    } else if (block.kind == text::MarkupKind::Numbered) {
        // Called once per numbered line, in text order: the call itself advances the record, and a
        // second one for the same line would open a new list.
        append_list_paragraph_start(out, lists.num_id_for(block.number));
    } else {
        out += "<w:p>";
    }
    for (const text::MarkupRun& run : block.runs) append_run(out, run.text, run.bold, run.italic, run.underline, 22);
    // Closes the paragraph that whichever branch above opened.
    out += "</w:p>";
}

// One bullet list and one decimal list, each a single level indented as the
// list paragraphs were before; an instance of the decimal list per run of
// numbers, restarting at its first number.
std::string numbering(const NumberedLists& lists) {
    // Common to both lists. The hanging indent equals the left indent, 360 twentieths of a point
    // or 18 pt, so the mark sits at the margin and the text 18 pt in.
    constexpr std::string_view kLevel =
        "<w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"360\" w:hanging=\"360\"/></w:pPr>";
    std::string out(kXmlHead);
    out += "<w:numbering xmlns:w=\"";
    out += kW;
    out += "\"><w:abstractNum w:abstractNumId=\"0\"><w:multiLevelType w:val=\"singleLevel\"/>"
           "<w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"bullet\"/><w:lvlText w:val=\"";
    out += kBulletMark;
    out += "\"/>";
    out += kLevel;
    // "%1" stands for the current number of the first level, so items show as "1.", "2.".
    out += "</w:lvl></w:abstractNum><w:abstractNum w:abstractNumId=\"1\"><w:multiLevelType w:val=\"singleLevel\"/>"
           "<w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%1.\"/>";
    out += kLevel;
    out += "</w:lvl></w:abstractNum>";
    // Instances come after the abstract definitions, as the schema wants the two groups in that
    // order.
    out += "<w:num w:numId=\"" + std::to_string(kBulletNumId) + "\"><w:abstractNumId w:val=\"0\"/></w:num>";
    // The ids repeat the arithmetic of num_id_for: starts of 1 and 5 become instance 2 starting at
    // 1 and instance 3 starting at 5. Without the override, instances sharing a definition would
    // go on counting from one another.
    for (std::size_t i = 0; i < lists.starts.size(); ++i) {
        out += "<w:num w:numId=\"" + std::to_string(kBulletNumId + 1 + i) +
               "\"><w:abstractNumId w:val=\"1\"/><w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"" +
               std::to_string(lists.starts[i]) + "\"/></w:lvlOverride></w:num>";
    }
    out += "</w:numbering>";
    return out;
}

// Declares the type of each part. The names here must match the entries written by
// write_docx_parts; a part without an override would be taken as plain XML.
std::string content_types(bool custom) {
    std::string out(kXmlHead);
    out += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
           "<Override PartName=\"/word/document.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
           "<Override PartName=\"/word/styles.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
           "<Override PartName=\"/word/settings.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml\"/>"
           "<Override PartName=\"/word/numbering.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/>"
           "<Override PartName=\"/docProps/core.xml\" "
           "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
           "<Override PartName=\"/docProps/app.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>";
    // Declared only when the part is written, as an override for a missing part can make a reader
    // reject the package.
    if (custom) {
        out += "<Override PartName=\"/docProps/custom.xml\" "
               "ContentType=\"application/vnd.openxmlformats-officedocument.custom-properties+xml\"/>";
    }
    out += "</Types>";
    return out;
}

// Links from the package root: this is how a reader finds the main document and the property
// parts. Ids need to be unique within this one part, so document_rels can use rId1 again.
std::string package_rels(bool custom) {
    std::string out(kXmlHead);
    out += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
           "Target=\"word/document.xml\"/>"
           "<Relationship Id=\"rId2\" "
           "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" "
           "Target=\"docProps/core.xml\"/>"
           "<Relationship Id=\"rId3\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties\" "
           "Target=\"docProps/app.xml\"/>";
    if (custom) {
        out += "<Relationship Id=\"rId4\" "
               "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/custom-properties\" "
               "Target=\"docProps/custom.xml\"/>";
    }
    out += "</Relationships>";
    return out;
}

// Targets are relative to the word folder, where document.xml lies. The body refers to styles and
// lists by their own ids, not by these relationship ids.
std::string document_rels() {
    std::string out(kXmlHead);
    out += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
           "Target=\"styles.xml\"/>"
           "<Relationship Id=\"rId2\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/settings\" "
           "Target=\"settings.xml\"/>"
           "<Relationship Id=\"rId3\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering\" "
           "Target=\"numbering.xml\"/>"
           "</Relationships>";
    return out;
}

// Defaults first, then the styles that paragraphs name. "Heading1" to "Heading3" and
// "ListParagraph" must stay spelled as in the paragraph writers, or the text falls back to the
// default style.
std::string styles() {
    std::string out(kXmlHead);
    out += "<w:styles xmlns:w=\"";
    out += kW;
    out += "\"><w:docDefaults><w:rPrDefault><w:rPr>"
           "<w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:eastAsia=\"Calibri\" w:cs=\"Calibri\"/>"
           "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang w:val=\"en-US\"/>"
           "</w:rPr></w:rPrDefault><w:pPrDefault/></w:docDefaults>"
           "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
           "<w:qFormat/></w:style>";
    // Word's built-in headings, so that readers take them as the outline.
    constexpr int kHeadingSizes[kHeadingLevels] = {32, 28, 24};
    // Headings count from 1 but outline levels from 0: level 1 takes kHeadingSizes[0], 32
    // half-points or 16 pt, and outline level 0.
    for (int level = 1; level <= kHeadingLevels; ++level) {
        const std::string n = std::to_string(level);
        const std::string size = std::to_string(kHeadingSizes[level - 1]);
        out += "<w:style w:type=\"paragraph\" w:styleId=\"Heading" + n + "\"><w:name w:val=\"heading " + n +
               "\"/><w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/><w:qFormat/>"
               "<w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before=\"240\" w:after=\"60\"/><w:outlineLvl w:val=\"" +
               std::to_string(level - 1) + "\"/></w:pPr><w:rPr><w:b/><w:bCs/><w:sz w:val=\"" + size +
               "\"/><w:szCs w:val=\"" + size + "\"/></w:rPr></w:style>";
    }
    // Word's built-in style of list items; the numbering indents them.
    out += "<w:style w:type=\"paragraph\" w:styleId=\"ListParagraph\"><w:name w:val=\"List Paragraph\"/>"
           "<w:basedOn w:val=\"Normal\"/><w:uiPriority w:val=\"34\"/><w:qFormat/></w:style>";
    out +=
           "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"DefaultParagraphFont\">"
           "<w:name w:val=\"Default Paragraph Font\"/><w:uiPriority w:val=\"1\"/><w:semiHidden/>"
           "<w:unhideWhenUsed/></w:style>"
           "</w:styles>";
    return out;
}

std::string settings() {
    std::string out(kXmlHead);
    out += "<w:settings xmlns:w=\"";
    out += kW;
    // Without a compatibilityMode setting Word opens the file in compatibility mode.
    out += "\"><w:defaultTabStop w:val=\"708\"/><w:compat><w:compatSetting w:name=\"compatibilityMode\" "
           "w:uri=\"http://schemas.microsoft.com/office/word\" w:val=\"15\"/></w:compat></w:settings>";
    return out;
}

std::string core(std::string_view title, std::uint64_t created_ms) {
    // Cuts to whole seconds: 1234567 ms becomes 1234000. If the time cannot be formatted, the
    // epoch stands in, so the element always holds a date.
    const std::string created = format_rfc3339(created_ms - created_ms % 1000).value_or("1970-01-01T00:00:00Z");
    std::string out(kXmlHead);
    out += "<cp:coreProperties "
           "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
           "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:title>";
    // The title is outside text, so it is escaped here; the formatted date goes in as it is.
    append_escaped(out, title);
    out += "</dc:title><dcterms:created xsi:type=\"dcterms:W3CDTF\">" + created +
           "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + created +
           "</dcterms:modified></cp:coreProperties>";
    return out;
}

std::string app() {
    std::string out(kXmlHead);
    out += "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
           "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
           "<Application>Dovar Ziror</Application></Properties>";
    return out;
}

// Two string properties marking the text as generated. Custom property ids start at 2, since 0 and
// 1 are reserved, and each property needs its own.
std::string custom() {
    std::string out(kXmlHead);
    out += "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/custom-properties\" "
           "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
           "<property fmtid=\"{D5CDD505-2E9C-101B-9397-08002B2CF9AE}\" pid=\"2\" name=\"AIGenerated\">"
           "<vt:lpwstr>true</vt:lpwstr></property>"
           "<property fmtid=\"{D5CDD505-2E9C-101B-9397-08002B2CF9AE}\" pid=\"3\" name=\"AIGenerator\">"
           "<vt:lpwstr>Dovar Ziror (local model)</vt:lpwstr></property></Properties>";
    return out;
}

// The title as the document shows it: a title written as markup loses its markers.
std::string shown_title(std::string_view title, TextForm form) {
    // Plain text has no markers to lose, so asterisks or hashes in such a title stay.
    if (form != TextForm::Markup) return std::string(title);
    return text::markdown_to_plain_text(text::controls_as_spaces(title));
}

// Besides returning the XML it records the numbered lists in `lists`; pass a fresh one, or ids
// continue from an earlier document.
std::string document_xml(std::string_view shown, std::string_view text, TextForm form, NumberedLists& lists) {
    const bool markup = form == TextForm::Markup;
    std::string out(kXmlHead);
    // An estimate to save reallocations; a longer result simply grows the string.
    out.reserve(text.size() * 2 + 1024);
    out += "<w:document xmlns:w=\"";
    out += kW;
    out += "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body><w:p>";
    // The title paragraph is written even for an empty title, bold at 14 pt.
    append_run(out, shown, true, false, false, 28);
    out += "</w:p>";
    // Lines at LF; a CR before it goes, a final LF opens no empty line.
    std::size_t start = 0;
    // "a\r\n\nb\n" gives the lines "a", "" and "b": after the last LF, start equals the size and
    // the loop ends. An empty text leaves the title alone.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (markup) {
            append_markup_line(out, line, lists);
        } else {
            append_plain_line(out, line);
        }
        // On the last line this goes one past the size, which ends the loop too.
        start = end + 1;
    }
    // Section properties must be the last element of the body. The page is A4 in twentieths of a
    // point: 11906 / 20 = 595.3 pt, or 210 mm.
    out += "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
           "<w:pgMar w:top=\"1985\" w:right=\"1701\" w:bottom=\"1701\" w:left=\"1701\" w:header=\"851\" "
           "w:footer=\"992\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
    return out;
}

}  // namespace

// Returns the body alone. The list record is dropped at the end, so the list ids in the result
// refer to definitions the caller does not get.
std::string docx_document_xml(std::string_view title, std::string_view text, TextForm form) {
    NumberedLists lists;
    return document_xml(shown_title(title, form), text, form, lists);
}

// Adds the entries in a fixed order and stops at the first failure, returning its status; entries
// added by then remain in the archive. Finishing the archive is left to the caller.
Status write_docx_parts(ZipWriter& zip, const DocxPackage& package) {
    const bool mark = package.machine_generated;
    // Made once, so the heading in the body and the title property agree.
    const std::string plain_title = shown_title(package.title, package.form);
    if (auto s = zip.add_entry("[Content_Types].xml", content_types(mark)); !s) return s;
    if (auto s = zip.add_entry("_rels/.rels", package_rels(mark)); !s) return s;
    NumberedLists lists;
    // Must run before numbering(lists) below: until the body is built the record is empty, and
    // numbered paragraphs would name undefined lists.
    const std::string document = document_xml(plain_title, package.text, package.form, lists);
    if (auto s = zip.add_entry("word/document.xml", document); !s) return s;
    if (auto s = zip.add_entry("word/_rels/document.xml.rels", document_rels()); !s) return s;
    if (auto s = zip.add_entry("word/numbering.xml", numbering(lists)); !s) return s;
    if (auto s = zip.add_entry("word/styles.xml", styles()); !s) return s;
    if (auto s = zip.add_entry("word/settings.xml", settings()); !s) return s;
    if (auto s = zip.add_entry("docProps/core.xml", core(plain_title, package.created_ms)); !s) return s;
    if (auto s = zip.add_entry("docProps/app.xml", app()); !s) return s;
    if (mark) {
        if (auto s = zip.add_entry("docProps/custom.xml", custom()); !s) return s;
    }
    return {};
}

// Only a failure to open the output keeps its own error; later ones are reported as E_EXPORT_01.
Status write_transcript_docx(const std::filesystem::path& path, std::string_view title, std::string_view text,
                             bool machine_generated, TextForm form) {
    auto part = platform::open_export_part(path);
    if (!part) return std::unexpected(std::move(part.error()));
    // Read once, so the archive and the document properties carry the same time.
    const std::uint64_t now = system_clock().now_ms();
    auto zip = ZipWriter::open(*part, now);
    if (!zip) return fail(ErrorCode::E_EXPORT_01);
    const DocxPackage package{title, text, machine_generated, now, form};
    // finish() runs only if the parts were all added.
    if (!write_docx_parts(*zip, package) || !zip->finish()) return fail(ErrorCode::E_EXPORT_01);
    // Last, once the archive is complete: each earlier return leaves the output uncommitted.
    if (!part->commit()) return fail(ErrorCode::E_EXPORT_01);
    return {};
}

}  // namespace dovar::processing
