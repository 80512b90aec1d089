/*
 * Lays a transcript out as a PDF. The title, a subtitle with date and duration, and the transcript
 * are first turned into a flat list of styled lines, wrapped with the widths of the faces that
 * later draw them. A second pass walks down that list, places the lines from the top of the page
 * and starts new pages. Fonts and their fallbacks must therefore be in the document before the
 * lines are made.
 */
#include "dovar/processing/transcript_pdf.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "dovar/common/texts.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/text/transcript_lines.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::processing {
namespace {

inline constexpr std::string_view kJoin = " \xC2\xB7 ";  // " · "
// Offsets of 26 hours or more, in either direction, count as invalid.
inline constexpr std::int64_t kMaxOffsetSeconds = 26 * 3600;

// Width in ems, each character as drawn (half an em for one no face has).
double text_ems(const FontFace& face, std::string_view text) {
    double ems = 0.0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_decode_step(text, pos);
        pos += step.length;
        ems += face.char_em(step.valid ? step.scalar : kReplacementChar);
    }
    return ems;
}

// A word wider than a line cut into pieces that fit, each as long as it can
// be (one character at least), so that nothing runs off the page.
std::vector<std::string_view> cut_word(const FontFace& face, std::string_view word, double max_ems) {
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    double ems = 0.0;
    for (std::size_t pos = 0; pos < word.size();) {
        const Utf8Step step = utf8_decode_step(word, pos);
        const double w = face.char_em(step.valid ? step.scalar : kReplacementChar);
        // The test pos > from gives a piece at least one character, even one wider than the line;
        // without it the loop would cut empty pieces. With a limit of 3 and characters 1 wide,
        // "abcdefgh" gives "abc", "def" and "gh".
        if (pos > from && ems + w > max_ems) {
            // A piece never ends in a hyphen: readers take a line that does
            // for a hyphenated word and drop the hyphen.
            std::size_t cut = pos;
            // Moves the hyphen to the next piece unless it is the only character in this one. With
            // a limit of 3, "ab-cd" is cut into "ab" and "-cd". Comparing a byte is enough, as no
            // part of a longer UTF-8 character equals '-'.
            if (word[cut - 1] == '-' && cut - 1 > from) --cut;
            pieces.push_back(word.substr(from, cut - from));
            // The new piece starts with the width of a hyphen carried over, or with 0 if none was.
            ems = text_ems(face, word.substr(cut, pos - cut));
            from = cut;
        }
        ems += w;
        pos += step.length;
    }
    pieces.push_back(word.substr(from));
    return pieces;
}

}  // namespace

// Fills lines greedily, word by word. Words are joined again with one space, so runs of white
// space collapse, and a text without words gives no lines at all.
std::vector<std::string> wrap_pdf_text(const FontFace& face, std::string_view text, float size) {
    std::vector<std::string> lines;
    const double to_mm = static_cast<double>(size) * kPointToMm;
    const double max_ems = kPdfLineWidthMm / to_mm;
    const double space = text_ems(face, " ");
    double line_ems = 0.0;
    for (const std::string_view word : text::split_words(text)) {
        const double word_ems = text_ems(face, word);
        // line_ems is the width of the last line in the list, so it has to be updated wherever a
        // line is added or extended.
        if (!lines.empty() && (line_ems + space + word_ems) * to_mm <= kPdfLineWidthMm) {
            lines.back() += ' ';
            lines.back().append(word);
            line_ems += space + word_ems;
            continue;
        }
        if (word_ems * to_mm <= kPdfLineWidthMm) {
            lines.emplace_back(word);
            line_ems = word_ems;
            continue;
        }
        for (const std::string_view piece : cut_word(face, word, max_ems)) {
            lines.emplace_back(piece);
            // The last piece stays open, so the next word may still join its line.
            line_ems = text_ems(face, piece);
        }
    }
    return lines;
}

std::int32_t pdf_utc_offset() {
    const auto offset = local_utc_offset_seconds();
    // An unknown or invalid offset becomes 0, and the time is then shown unshifted.
    if (!offset || std::llabs(static_cast<long long>(*offset)) >= kMaxOffsetSeconds) return 0;
    return *offset;
}

// German gets "05.03.2024, 09:07", any other language "2024-03-05 09:07". The separator and the
// duration follow.
std::string pdf_subtitle(std::uint64_t recorded_ms, double duration_seconds, std::string_view language,
                         std::int32_t utc_offset_seconds) {
    std::string date;
    // Checked while still unsigned, so the cast below cannot turn a huge value into a negative
    // one.
    if (recorded_ms < kYear10000Ms) {
        const std::int64_t shifted =
            static_cast<std::int64_t>(recorded_ms) + static_cast<std::int64_t>(utc_offset_seconds) * 1000;
        // Checked again, because a positive offset can push a time just below the limit into the
        // year 10000, which the four-digit formats do not allow for.
        if (shifted < static_cast<std::int64_t>(kYear10000Ms)) {
            const DateTime t = date_time_from_ms(shifted);
            char buf[64];
            if (language == "de") {
                std::snprintf(buf, sizeof buf, "%02u.%02u.%04lld, %02u:%02u", t.date.day, t.date.month,
                              static_cast<long long>(t.date.year), t.hour, t.minute);
            } else {
                std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u", static_cast<long long>(t.date.year),
                              t.date.month, t.date.day, t.hour, t.minute);
            }
            date = buf;
        }
    }
    // With no usable date the subtitle begins with the separator.
    return date + std::string(kJoin) + format_short_time(duration_seconds);
}

std::vector<PdfLine> transcript_pdf_lines(const Vorgang& vorgang, std::span<const Person> people,
                                          const TranscriptOptions& options, const FontFace& regular,
                                          const FontFace& bold, std::string_view subtitle) {
    std::vector<PdfLine> out;
    // Bold lines are measured as the bold face draws them, which is wider.
    for (std::string& line : wrap_pdf_text(bold, normalize_export_title(vorgang.title), 18.0f)) {
        out.push_back({std::move(line), 18.0f, true, false, true});
    }
    out.push_back({std::string(subtitle), 10.0f, false, true});
    out.push_back({"", 10.0f, false, false});
    // Decided once from all segments, so speaker labels are switched on or off for the whole
    // transcript.
    const bool flag = transcript_speaker_flag(vorgang.segments, options);
    for (const text::TranscriptLine& line : text::transcript_lines(vorgang.segments, people)) {
        std::string header;
        if (options.timestamps) header = format_short_time(line.start);
        // A line without a label still gets its time; with both, the header reads time, separator,
        // label.
        if (flag && line.label) {
            if (!header.empty()) header += kJoin;
            header += *line.label;
        }
        // Two people's full names can be longer than a line.
        for (std::string& wrapped : wrap_pdf_text(bold, header, 9.0f)) {
            out.push_back({std::move(wrapped), 9.0f, true, true, true});
        }
        for (std::string& wrapped : wrap_pdf_text(regular, line.text, 11.0f)) {
            out.push_back({std::move(wrapped), 11.0f, false, false});
        }
        // An empty line of 6 points makes the gap between two blocks.
        out.push_back({"", 6.0f, false, false});
    }
    return out;
}

Result<SecureBytes> build_transcript_pdf(const Vorgang& vorgang, std::span<const Person> people,
                                         const TranscriptOptions& options) {
    PdfDocument doc(normalize_export_title(vorgang.title));
    doc.add_page(kPdfLayer);
    auto regular = doc.add_font(noto_sans_regular_ttf());
    if (!regular) return std::unexpected(std::move(regular.error()));
    auto bold = doc.add_font(noto_sans_bold_ttf());
    if (!bold) return std::unexpected(std::move(bold.error()));
    // Scripts and emoji Noto Sans lacks come from faces embedded only when
    // used; a face both chains hold is added once and shared.
    std::vector<std::pair<const char*, PdfFontId>> added;
    for (const auto& [font, is_bold] : {std::pair{*regular, false}, std::pair{*bold, true}}) {
        std::vector<PdfFontId> chain;
        for (const std::string_view ttf : pdf_fallback_ttfs(is_bold)) {
            // Faces are matched by the address of their data, not by content, so sharing works
            // when both chains refer to the same bytes.
            const auto known = std::find_if(added.begin(), added.end(), [&](const auto& a) { return a.first == ttf.data(); });
            if (known != added.end()) {
                chain.push_back(known->second);
                continue;
            }
            auto id = doc.add_font(ttf, false);
            if (!id) return std::unexpected(std::move(id.error()));
            added.emplace_back(ttf.data(), *id);
            chain.push_back(*id);
        }
        doc.set_fallbacks(font, chain);
    }

    const std::string subtitle =
        pdf_subtitle(vorgang.recordedMs, vorgang.durationSeconds, current_ui_language(), pdf_utc_offset());
    double y = kPdfTopMm;
    // The faces come from the document itself, so wrapping measures with the fonts that draw_text
    // uses below.
    const std::vector<PdfLine> lines =
        transcript_pdf_lines(vorgang, people, options, doc.face(*regular), doc.face(*bold), subtitle);
    auto height = [](const PdfLine& line) { return static_cast<double>(line.size) * kPointToMm * kPdfLineSpacing; };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const PdfLine& line = lines[i];
        const double h = height(line);
        // A heading goes to the next page with the first line it heads.
        double needed = h;
        // Adds the heights of the lines that must stay together. For two header lines of 9 points
        // before a text line of 11, the first header asks for room for 29 points times the line
        // spacing.
        for (std::size_t k = i; k + 1 < lines.size() && lines[k].keep_with_next; ++k) needed += height(lines[k + 1]);
        // y runs from the top down to the bottom margin. The second test skips the break on a
        // fresh page, where a block taller than the page would otherwise leave an empty page
        // behind.
        if (y - needed < kPdfBottomMm && y < kPdfTopMm) {
            doc.add_page(kPdfLayer);
            y = kPdfTopMm;
        }
        // Moves down before drawing, so the text sits at the lower edge of its own line height.
        y -= h;
        // Empty lines have taken up their height by now and need no drawing.
        if (line.text.empty()) continue;
        doc.set_fill_color(line.muted ? kPdfMutedColor : kPdfTextColor);
        doc.draw_text(line.bold ? *bold : *regular, line.size, kPdfLeftMm, y, line.text);
    }
    return doc.serialize();
}

}  // namespace dovar::processing
