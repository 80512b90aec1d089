#pragma once
// Shared pieces of the blob code, and its seams for tests and benchmarks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "dovar/storage/blob.hpp"

namespace dovar::storage::blob_internal {

// How chunk data reaches the disk before a finished blob is renamed into place.
enum class SyncMode : std::uint8_t {
    PerChunk,    // fdatasync of every chunk file as it is written
    FileSystem,  // one syncfs of the working folder's file system before the rename
};
void set_sync_mode(SyncMode mode) noexcept;
SyncMode sync_mode() noexcept;

// Replaces rename(2) for the blob folder renames; returns 0 or -1 with errno set.
using RenameHook = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
void set_rename_hook(RenameHook hook);

// Number of single-file blobs converted by this process.
std::uint64_t legacy_conversions() noexcept;
void count_conversion() noexcept;

// Associated data of chunk n, of the manifest, and of the single-file form.
std::string chunk_label(BlobKind kind, std::string_view id, std::uint32_t n);
std::string manifest_label(BlobKind kind, std::string_view id);
std::string_view legacy_label(BlobKind kind) noexcept;

// "000007.bin"; at least six digits.
std::string chunk_file_name(std::uint32_t n);

// F/id.old: where an older blob waits while its replacement is renamed in.
std::filesystem::path old_path(const std::filesystem::path& final_folder);
// Puts back an older blob that a stopped replacement left aside, or removes
// it when the replacement is in place.
void recover_replaced_blob(const std::filesystem::path& final_folder);

}  // namespace dovar::storage::blob_internal
