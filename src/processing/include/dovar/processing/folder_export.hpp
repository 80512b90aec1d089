#pragma once
// A library folder and everything below it as one ZIP archive: each
// recording's stored audio (stored) and, on request, its text (deflated), in
// directories that mirror the subfolders.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"

namespace dovar::processing {

// "YYYY-MM-DD" of the instant shifted by the offset (seconds east); an
// instant after 9999-12-31 counts as 1970-01-01 00:00 UTC.
std::string zip_date_stamp(std::uint64_t epoch_ms, std::int32_t offset_seconds);

// The offset zip_date_stamp uses: the local one now, 0 when it is unknown or
// beyond ±26 hours.
std::int32_t zip_local_offset(const Clock& clock = system_clock());

// The entry names of one archive.
struct ZipEntryNames {
    std::unordered_set<std::string> used;
    // Per "dir/base" and extension, the counter the last search ended at:
    // every lower one is taken, and names are never given back.
    std::unordered_map<std::string, std::uint64_t> next;
};

// "dir/base.ext" (no "dir/" at the root), or "dir/base (N).ext" with the
// first N from 2 that is not taken yet; the name is then taken.
std::string unique_zip_entry_name(ZipEntryNames& names, std::string_view dir, std::string_view base,
                                  std::string_view ext);

// The extension the audio entry of a recording gets: the original's, else
// the recorded audio's, through the stored-blob rule (1 to 8 ASCII letters or
// digits, else "bin"). The blob opener's error for the recorded audio when
// neither opens.
Result<std::string> recording_audio_extension(std::string_view id);

// "zip-progress" {folderId, done, total} to every window; nothing before the
// shell has installed its handle.
void emit_zip_progress(std::string_view folder_id, std::uint64_t done, std::uint64_t total);

using ZipProgress = std::function<void(std::string_view folder_id, std::uint64_t done, std::uint64_t total)>;

// Writes the archive through "<path>.part" and answers the number of
// recordings processed. Stops before a recording once the folder export's
// cancel flag is set (E-EXPORT-01 "cancelled"). The file at the path changes
// only when the archive is complete.
Result<std::uint64_t> write_folder_zip(std::string_view id, const std::filesystem::path& path, bool with_text,
                                       const ZipProgress& progress = emit_zip_progress,
                                       const Clock& clock = system_clock());

}  // namespace dovar::processing
