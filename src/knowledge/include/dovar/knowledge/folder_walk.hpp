#pragma once
// A linked folder's Markdown files in a fixed order within fixed bounds, and
// a fresh document entry for one of them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/knowledge/documents.hpp"

namespace dovar::knowledge {

inline constexpr std::uint32_t kWalkMaxDepth = 32;
inline constexpr std::size_t kWalkMaxFiles = 50'000;

// Appends the Markdown files below `folder` (depth 0) as path strings in the
// file system's bytes (the folder's path joined with the names): each
// folder's entries in raw byte order of their names, a subfolder's files at
// its name's place. Hidden names, symbolic links and anything but files and
// folders are skipped; unreadable folders contribute nothing. Never fails.
void walk_linked_folder(const std::filesystem::path& folder, std::uint32_t depth, std::vector<std::string>& out);

// A file's modification time as the metadata gives it.
struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
};

struct FileMetadata {
    std::uint64_t size = 0;
    std::optional<FileTime> modified;
};

// Seconds × 1000 + nanoseconds / 10⁶; 0 when unknown or before the epoch.
std::uint64_t file_time_ms(std::optional<FileTime> time) noexcept;

// walk_linked_folder, also giving each file's metadata as read_file_metadata
// would (none when it cannot be read), read relative to its open folder while
// walking: `metadata[i]` belongs to `out[i]`.
void walk_linked_folder(const std::filesystem::path& folder, std::uint32_t depth, std::vector<std::string>& out,
                        std::vector<std::optional<FileMetadata>>& metadata);

// The metadata of `path` (links followed), or none.
std::optional<FileMetadata> read_file_metadata(const std::filesystem::path& path);

// A new entry for a file whose text the caller read (empty when it could
// not): a new UUID v7, the note's title with the file stem as fallback, the
// hash of exactly `text`; "recordedMs" is the note's date, else the file's
// time, else now. Reads nothing from disk.
DocumentMeta collect_folder_document(const std::filesystem::path& path, std::string_view text,
                                     const FileMetadata& metadata, std::optional<std::string> linked_root,
                                     const Clock& clock = system_clock());

}  // namespace dovar::knowledge
