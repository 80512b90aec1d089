/*
 * Exports one recording's transcript to a file in the format the options name. The record and the
 * people list are loaded first, so a failure there leaves the target untouched. PDF and plain text
 * formats become bytes in memory that share one write path, while the DOCX writer is handed the
 * target path itself.
 */
#include "dovar/processing/transcript_export.hpp"

#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/processing/docx_writer.hpp"
#include "dovar/processing/transcript_pdf.hpp"

namespace dovar::processing {
namespace {

// The steps stop at the first failure, so a part that was not fully written is not committed.
Status write_bytes(const std::filesystem::path& path, const void* data, std::size_t size) {
    auto part = platform::open_export_part(path);
    if (!part || !part->write_all(data, size) || !part->commit()) return fail(ErrorCode::E_EXPORT_01);
    return {};
}

}  // namespace

Status run_transcript_export(std::string_view id, const std::filesystem::path& path,
                             const TranscriptOptions& options) {
    auto vorgang = load_vorgang(id);
    if (!vorgang) return std::unexpected(std::move(vorgang.error()));
    auto people = load_people();
    if (!people) return std::unexpected(std::move(people.error()));

    switch (options.format) {
    case TranscriptFormat::Pdf: {
        auto pdf = build_transcript_pdf(*vorgang, *people, options);
        // The cause of a failed build is replaced by the general export error.
        if (!pdf) return fail(ErrorCode::E_EXPORT_01);
        return write_bytes(path, pdf->data(), pdf->size());
    }
    case TranscriptFormat::Docx: {
        const std::string text = render_transcript(*vorgang, *people, options);
        if (!write_transcript_docx(path, normalize_export_title(vorgang->title), text, false, TextForm::Plain)) {
            return fail(ErrorCode::E_EXPORT_01);
        }
        return {};
    }
    case TranscriptFormat::Txt:
    case TranscriptFormat::Srt:
    case TranscriptFormat::Vtt:
    // These formats differ only in how render_transcript lays out the text, which it learns from
    // the options. With no default label, compilers can warn when a new format is not handled
    // here.
    case TranscriptFormat::Md: break;
    }
    const std::string text = render_transcript(*vorgang, *people, options);
    return write_bytes(path, text.data(), text.size());
}

}  // namespace dovar::processing
