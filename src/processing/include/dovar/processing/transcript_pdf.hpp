#pragma once
// The PDF form of a transcript: title, subtitle (date and duration) and one
// paragraph per transcript line, laid out top-down on A4 pages in Noto Sans.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/processing/pdf_writer.hpp"
#include "dovar/processing/transcript_render.hpp"

namespace dovar::processing {

inline constexpr double kPdfLeftMm = 22.0;
inline constexpr double kPdfTopMm = 275.0;
inline constexpr double kPdfBottomMm = 22.0;
inline constexpr double kPdfLineWidthMm = 166.0;
inline constexpr double kPointToMm = 0.352778;
inline constexpr double kPdfLineSpacing = 1.45;
inline constexpr PdfColor kPdfTextColor{0.1, 0.1, 0.12};
inline constexpr PdfColor kPdfMutedColor{0.45, 0.45, 0.5};
inline constexpr std::string_view kPdfLayer = "Text";

// One laid-out line; an empty text is a spacer.
struct PdfLine {
    std::string text;
    float size = 11.0f;
    bool bold = false;
    bool muted = false;
    bool keep_with_next = false;  // a heading: never the last line of a page

    bool operator==(const PdfLine&) const = default;
};

// The text's words on lines of at most 166 mm at the size, measured as the
// face and its fallbacks draw them (half an em for a character none has); a
// word wider than a line is cut into pieces that fill lines of their own.
std::vector<std::string> wrap_pdf_text(const FontFace& face, std::string_view text, float size);

// "05.03.2026, 14:07 · 1:02:05" for "de", "2026-03-05 14:07 · 1:02:05"
// otherwise: the recording time at the given offset from UTC (seconds east),
// then the duration. A date in the year 10000 or later is left empty.
std::string pdf_subtitle(std::uint64_t recorded_ms, double duration_seconds, std::string_view language,
                         std::int32_t utc_offset_seconds);

// The system's offset now; 0 when unknown or 26 hours or more.
std::int32_t pdf_utc_offset();

// The lines of the document in order: title, subtitle, spacer, then per
// transcript line its header, its wrapped text and a spacer. The title and
// the headers are wrapped with the bold face, the text with the regular one.
std::vector<PdfLine> transcript_pdf_lines(const Vorgang& vorgang, std::span<const Person> people,
                                          const TranscriptOptions& options, const FontFace& regular,
                                          const FontFace& bold, std::string_view subtitle);

// The whole PDF, subtitle in the interface language and the system's offset.
Result<SecureBytes> build_transcript_pdf(const Vorgang& vorgang, std::span<const Person> people,
                                         const TranscriptOptions& options);

}  // namespace dovar::processing
