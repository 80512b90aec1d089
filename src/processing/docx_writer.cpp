#include "dovar/processing/docx_writer.hpp"

#include "dovar/common/clock.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/text/markup_guard.hpp"
#include "dovar/text/plain_text.hpp"

namespace dovar::processing {
namespace {

constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
constexpr std::string_view kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Characters XML 1.0 does not allow (readers refuse the whole file).
bool xml_illegal(char32_t c) {
    return (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF;
}

void append_escaped(std::string& out, std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_decode_step(text, pos);
        const std::string_view bytes = text.substr(pos, step.length);
        pos += step.length;
        const char32_t c = step.scalar;
        if (xml_illegal(c)) continue;
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            if (step.valid) {
                out.append(bytes);
            } else {
                utf8_append(out, kReplacementChar);
            }
        }
    }
}

// A run's text: tabs become tab elements, line breaks go, every text element
// keeps its spaces.
void append_run_text(std::string& out, std::string_view text) {
    std::string piece;
    auto flush = [&] {
        if (piece.empty()) return;
        out += "<w:t xml:space=\"preserve\">";
        append_escaped(out, piece);
        out += "</w:t>";
        piece.clear();
    };
    bool any = false;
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
    if (!piece.empty() || !any) {
        out += "<w:t xml:space=\"preserve\">";
        append_escaped(out, piece);
        out += "</w:t>";
    }
}

void append_run(std::string& out, std::string_view text, bool bold, bool italic, bool underline, int half_points) {
    out += "<w:r><w:rPr>";
    if (bold) out += "<w:b/>";
    if (italic) out += "<w:i/>";
    if (underline) out += "<w:u w:val=\"single\"/>";
    const std::string size = std::to_string(half_points);
    out += "<w:sz w:val=\"" + size + "\"/><w:szCs w:val=\"" + size + "\"/></w:rPr>";
    append_run_text(out, text);
    out += "</w:r>";
}

constexpr std::string_view kListIndent = "<w:pPr><w:ind w:left=\"360\" w:hanging=\"360\"/></w:pPr>";

void append_line(std::string& out, std::string_view line) {
    const text::MarkupBlock block = text::parse_inline_markup(line);
    if (block.kind == text::MarkupKind::Blank) {
        out += "<w:p/>";
        return;
    }
    out += "<w:p>";
    if (block.kind == text::MarkupKind::Bullet) {
        out += kListIndent;
        append_run(out, "\xE2\x80\xA2\t", false, false, false, 22);
    } else if (block.kind == text::MarkupKind::Numbered) {
        out += kListIndent;
        append_run(out, std::to_string(block.number) + ".\t", false, false, false, 22);
    }
    for (const text::MarkupRun& run : block.runs) append_run(out, run.text, run.bold, run.italic, run.underline, 22);
    out += "</w:p>";
}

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
           "<Override PartName=\"/docProps/core.xml\" "
           "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
           "<Override PartName=\"/docProps/app.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>";
    if (custom) {
        out += "<Override PartName=\"/docProps/custom.xml\" "
               "ContentType=\"application/vnd.openxmlformats-officedocument.custom-properties+xml\"/>";
    }
    out += "</Types>";
    return out;
}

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

std::string document_rels() {
    std::string out(kXmlHead);
    out += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
           "Target=\"styles.xml\"/>"
           "<Relationship Id=\"rId2\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/settings\" "
           "Target=\"settings.xml\"/>"
           "</Relationships>";
    return out;
}

std::string styles() {
    std::string out(kXmlHead);
    out += "<w:styles xmlns:w=\"";
    out += kW;
    out += "\"><w:docDefaults><w:rPrDefault><w:rPr>"
           "<w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:eastAsia=\"Calibri\" w:cs=\"Calibri\"/>"
           "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang w:val=\"en-US\"/>"
           "</w:rPr></w:rPrDefault><w:pPrDefault/></w:docDefaults>"
           "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
           "<w:qFormat/></w:style>"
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
    out += "\"><w:defaultTabStop w:val=\"708\"/><w:compat><w:compatSetting w:name=\"compatibilityMode\" "
           "w:uri=\"http://schemas.microsoft.com/office/word\" w:val=\"15\"/></w:compat></w:settings>";
    return out;
}

std::string core(std::string_view title, std::uint64_t created_ms) {
    const std::string created = format_rfc3339(created_ms - created_ms % 1000).value_or("1970-01-01T00:00:00Z");
    std::string out(kXmlHead);
    out += "<cp:coreProperties "
           "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
           "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:title>";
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

}  // namespace

std::string docx_document_xml(std::string_view title, std::string_view text) {
    std::string out(kXmlHead);
    out.reserve(text.size() * 2 + 1024);
    out += "<w:document xmlns:w=\"";
    out += kW;
    out += "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body><w:p>";
    append_run(out, text::markdown_to_plain_text(title), true, false, false, 28);
    out += "</w:p>";
    // Lines at LF; a CR before it goes, a final LF opens no empty line.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        append_line(out, line);
        start = end + 1;
    }
    out += "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
           "<w:pgMar w:top=\"1985\" w:right=\"1701\" w:bottom=\"1701\" w:left=\"1701\" w:header=\"851\" "
           "w:footer=\"992\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
    return out;
}

Status write_docx_parts(ZipWriter& zip, const DocxPackage& package) {
    const bool mark = package.machine_generated;
    const std::string plain_title = text::markdown_to_plain_text(package.title);
    if (auto s = zip.add_entry("[Content_Types].xml", content_types(mark)); !s) return s;
    if (auto s = zip.add_entry("_rels/.rels", package_rels(mark)); !s) return s;
    if (auto s = zip.add_entry("word/document.xml", docx_document_xml(package.title, package.text)); !s) return s;
    if (auto s = zip.add_entry("word/_rels/document.xml.rels", document_rels()); !s) return s;
    if (auto s = zip.add_entry("word/styles.xml", styles()); !s) return s;
    if (auto s = zip.add_entry("word/settings.xml", settings()); !s) return s;
    if (auto s = zip.add_entry("docProps/core.xml", core(plain_title, package.created_ms)); !s) return s;
    if (auto s = zip.add_entry("docProps/app.xml", app()); !s) return s;
    if (mark) {
        if (auto s = zip.add_entry("docProps/custom.xml", custom()); !s) return s;
    }
    return {};
}

Status write_transcript_docx(const std::filesystem::path& path, std::string_view title, std::string_view text,
                             bool machine_generated) {
    auto part = platform::open_export_part(path);
    if (!part) return std::unexpected(std::move(part.error()));
    auto zip = ZipWriter::open(*part);
    if (!zip) return fail(ErrorCode::E_EXPORT_01);
    const DocxPackage package{title, text, machine_generated, system_clock().now_ms()};
    if (!write_docx_parts(*zip, package) || !zip->finish()) return fail(ErrorCode::E_EXPORT_01);
    if (!part->commit()) return fail(ErrorCode::E_EXPORT_01);
    return {};
}

}  // namespace dovar::processing
