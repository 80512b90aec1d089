/*
 * Writes the recovery words as a one-page PDF to the given path. The page is built and serialized
 * in memory first, then written through an export part whose commit comes last, so a failure on
 * the way returns before the commit.
 */
#include "dovar/sync/recovery/sheet.hpp"

#include <algorithm>

#include "dovar/common/texts.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/processing/pdf_writer.hpp"
#include "dovar/sync/recovery/words.hpp"

namespace dovar::sync {
namespace {

constexpr processing::PdfColor kInk{0.1, 0.1, 0.12};
constexpr processing::PdfColor kGrey{0.45, 0.45, 0.5};
constexpr std::size_t kWriteBuffer = 8 * 1024;

}  // namespace

Status write_recovery_sheet(const std::filesystem::path& path) {
    auto loaded = load_recovery_words();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // Loading can succeed and still find no words, which is an error here.
    if (!*loaded) return fail(ErrorCode::E_SYNC_03);
    std::vector<std::string>& words = **loaded;
    // The destructor clears the words on the returns below as well as at the end. `wipe` is
    // declared after `loaded` and so is destroyed before it, while the words still exist.
    struct Wipe {
        std::vector<std::string>& words;
        ~Wipe() {
            for (auto& w : words) zeroize_free_bytes(w);
        }
    } wipe{words};

    processing::PdfDocument doc(tr("native.vault.pdf.title"));
    doc.add_page();
    auto regular = doc.add_font(processing::noto_sans_regular_ttf());
    auto bold = doc.add_font(processing::noto_sans_bold_ttf());
    if (!regular || !bold) return fail(ErrorCode::E_EXPORT_01);

    doc.set_fill_color(kInk);
    doc.draw_text(*bold, 20, 24, 265, tr("native.vault.pdf.title"));
    doc.set_fill_color(kGrey);
    doc.draw_text(*regular, 10.5, 24, 253, tr("native.vault.pdf.line1"));
    doc.draw_text(*regular, 10.5, 24, 247, tr("native.vault.pdf.line2"));
    doc.draw_text(*regular, 10.5, 24, 241, tr("native.vault.pdf.line3"));
    doc.set_fill_color(kInk);
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The number right-aligned in two places, a full stop, two spaces.
        std::string line = (i + 1 < 10 ? " " : "") + std::to_string(i + 1) + ".  " + words[i];
        // Twelve words fill a column from the top down: word 12 is at x 24, y 117, and word 13
        // starts the next column at x 104, y 227.
        doc.draw_text(*regular, 14, 24.0 + 80.0 * static_cast<double>(i / 12),
                      227.0 - 10.0 * static_cast<double>(i % 12), line);
        // The line holds its own copy of the word, which `wipe` does not reach.
        zeroize_free_bytes(line);
    }
    doc.set_fill_color(kGrey);
    doc.draw_text(*regular, 9, 24, 24, tr("native.vault.pdf.footer"));

    auto bytes = doc.serialize();
    if (!bytes) return fail(ErrorCode::E_EXPORT_01);
    // Mode 0600 lets only the file's owner read and write it.
    auto part = platform::open_export_part(path, 0600);
    if (!part) return std::unexpected(std::move(part.error()));
    // The last piece may be shorter: 20000 bytes go out as 8192, 8192 and 3616.
    for (std::size_t at = 0; at < bytes->size(); at += kWriteBuffer) {
        const std::size_t n = std::min(kWriteBuffer, bytes->size() - at);
        if (!part->write_all(bytes->data() + at, n)) return fail(ErrorCode::E_EXPORT_01);
    }
    if (!part->commit()) return fail(ErrorCode::E_EXPORT_01);
    return {};
}

}  // namespace dovar::sync
