#pragma once
// One recording's text or audio saved to a file the user chose.

#include <filesystem>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/processing/docx_writer.hpp"

namespace dovar::processing {

// Writes "entry.export_docx", the document of the title (as given) and the
// text in its form, and the activity entry "docx". E-APP-02 with the I/O detail when the
// file cannot be created, E-EXPORT-01 when the document cannot be written.
Status export_docx_file(const std::filesystem::path& path, std::string_view title, std::string_view text,
                        bool ai_generated, TextForm form);

// The recording's original, else its recorded audio, decrypted chunk by
// chunk into "<path>.part" and renamed over the path when complete. The blob
// opener's error when there is neither; every failure after that is
// E-EXPORT-01 without detail, the file at the path then as it was. Two
// exports to one target share its ".part" and must not overlap.
Status export_audio_task(std::string_view id, const std::filesystem::path& path);

}  // namespace dovar::processing
