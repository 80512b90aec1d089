/*
 * Exports a single recording, either as a DOCX transcript or as its stored audio. The DOCX path
 * logs a UI event and leaves the writing to write_transcript_docx inside record_export. The audio
 * path copies a blob chunk by chunk into an export part and commits it at the end.
 */
#include "dovar/processing/entry_exports.hpp"

#include "dovar/platform/export_target.hpp"
#include "dovar/processing/docx_writer.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/storage/diagnostics.hpp"

namespace dovar::processing {

Status export_docx_file(const std::filesystem::path& path, std::string_view title, std::string_view text,
                        bool ai_generated, TextForm form) {
    (void)storage::log_diagnostic_event(storage::UiEvent{"entry.export_docx"});
    return storage::record_export("docx", [&] { return write_transcript_docx(path, title, text, ai_generated, form); });
}

Status export_audio_task(std::string_view id, const std::filesystem::path& path) {
    // The Original blob is preferred and Audio is the fallback. If both fail to open, the caller
    // gets the error of the second attempt.
    auto reader = storage::open_stored_blob(storage::BlobKind::Original, id);
    if (!reader) reader = storage::open_stored_blob(storage::BlobKind::Audio, id);
    if (!reader) return std::unexpected(std::move(reader.error()));
    const std::filesystem::path name = path.filename();
    // A path without a real file name is refused before the target is opened.
    if (name.empty() || name == "." || name == "..") return fail(ErrorCode::E_EXPORT_01);
    auto part = platform::open_export_part(path);
    if (!part) return fail(ErrorCode::E_EXPORT_01);
    for (std::uint32_t i = 0; i < reader->manifest().chunks; ++i) {
        auto chunk = storage::blob_load_chunk(*reader, i);
        // The part goes with its handle on every early return.
        if (!chunk || !part->write_all(chunk->data(), chunk->size())) return fail(ErrorCode::E_EXPORT_01);
    }
    storage::drop_opened_blob(std::move(*reader));
    // Commit comes last, after each chunk is written, so a failed copy is never committed.
    if (!part->commit()) return fail(ErrorCode::E_EXPORT_01);
    return {};
}

}  // namespace dovar::processing
