#pragma once
// Our PDF writer: titled documents of A4 pages with text in embedded TrueType
// faces, each page's text optionally inside a named optional content group.
//
// Faces go in whole as CID fonts (Identity-H) with a ToUnicode map of every
// drawn glyph, so readers extract the text as written. Positions are in
// millimetres from the lower left corner to the start of the baseline, sizes
// in points. The same calls give the same bytes: there is no creation date.
//
// One document belongs to one thread (FreeType handles are not shared). It
// never logs what it draws, and the drawn text and the serialised bytes live
// in buffers that are zeroed when released, so a sheet of secrets leaves
// nothing behind.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"

namespace dovar::processing {

inline constexpr double kA4WidthMm = 210.0;
inline constexpr double kA4HeightMm = 297.0;

constexpr double mm_to_pt(double mm) noexcept { return mm * 72.0 / 25.4; }

// A TrueType face read with FreeType from bytes that outlive it. Lookups
// remember their answers, so a face is used from one thread at a time.
class FontFace {
public:
    ~FontFace();
    FontFace(const FontFace&) = delete;
    FontFace& operator=(const FontFace&) = delete;

    // The glyph of a character through the Unicode character map; 0 when the
    // face has none.
    std::uint32_t glyph_index(char32_t c) const;
    // The advance of the character's glyph in font units; none when the face
    // has no glyph for it or no advance for the glyph.
    std::optional<std::int32_t> char_advance(char32_t c) const;
    // The advance of a glyph in font units (0 when it has none).
    std::int32_t glyph_advance(std::uint32_t glyph) const;
    // The width of the character in ems as draw_text sets it: from the first
    // of this face and its fallbacks that has it, half an em when none has,
    // nothing for the invisible ones (joiners, direction marks, variation
    // selectors).
    double char_em(char32_t c) const;
    // The first of this face and its fallbacks that has the character.
    const FontFace* face_for(char32_t c) const;
    // At least 1.
    std::uint32_t units_per_em() const noexcept { return units_per_em_; }
    const std::string& postscript_name() const noexcept { return postscript_name_; }

    struct Metrics {
        std::int32_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;  // bounding box, font units
        std::int32_t ascender = 0, descender = 0, cap_height = 0;
    };
    const Metrics& metrics() const noexcept { return metrics_; }
    std::string_view file() const noexcept { return file_; }

private:
    friend class PdfDocument;
    struct Impl;
    explicit FontFace(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
    std::size_t id_ = 0;
    std::vector<const FontFace*> fallbacks_;
    std::string_view file_;
    std::uint32_t units_per_em_ = 1;
    std::string postscript_name_;
    Metrics metrics_;
};

struct PdfColor {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
};

using PdfFontId = std::size_t;

class PdfDocument {
public:
    // A document without pages; the title is its document title.
    explicit PdfDocument(std::string_view title);
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    // Reads a TrueType file (its bytes must outlive the document) and embeds
    // it whole, or, without `embed_unused`, only when something is drawn with
    // it; E-EXPORT-01 when FreeType cannot read it as a face with a Unicode
    // character map.
    Result<PdfFontId> add_font(std::string_view truetype, bool embed_unused = true);
    const FontFace& face(PdfFontId font) const;
    // The faces that draw, in this order, the characters the font lacks.
    void set_fallbacks(PdfFontId font, std::span<const PdfFontId> fallbacks);

    // Starts a new A4 portrait page, on which the drawing calls then act.
    // With a layer name the page's text stands in an optional content group
    // of that name, listed and switched on for the document.
    void add_page(std::optional<std::string_view> layer = std::nullopt);
    std::size_t page_count() const noexcept;

    // The fill colour of the text drawn after it on the current page.
    void set_fill_color(PdfColor color);
    // One line of text, each character in the first of the font and its
    // fallbacks that has it; one that none has is drawn as the replacement
    // character, marked with the character as written for readers to
    // extract. Right-to-left runs (Hebrew, Arabic) are shaped and drawn in
    // the order their glyphs stand, within a left-to-right line. Nothing
    // happens before the first page.
    void draw_text(PdfFontId font, double size_pt, double x_mm, double y_mm, std::string_view text);

    // The whole file: PDF 1.7, Flate-compressed streams, a classic
    // cross-reference table. E-EXPORT-01 when compression fails.
    Result<SecureBytes> serialize() const;

private:
    struct State;
    struct Placed;
    std::vector<Placed> right_to_left(std::string_view text, const std::vector<Placed>& logical);
    std::unique_ptr<State> state_;
};

// The two faces compiled into the program.
std::string_view noto_sans_regular_ttf() noexcept;
std::string_view noto_sans_bold_ttf() noexcept;
// The faces for what those two lack, in the order they are tried: Hebrew,
// Arabic, symbols, and monochrome emoji.
std::vector<std::string_view> pdf_fallback_ttfs(bool bold);

}  // namespace dovar::processing
