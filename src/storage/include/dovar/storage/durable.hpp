#pragma once
// Durable whole-file replacement: temporary file, fsync, rename, fsync of the folder.

#include <cstddef>
#include <filesystem>
#include <span>

#include "dovar/common/error.hpp"

namespace dovar::storage {

// Writes `bytes` to `temp`, flushes it, renames it over `target` and flushes the folder.
// Errors are E-APP-02 with the I/O kind as detail; on failure `target` is untouched
// and `temp` removed (unless `temp` could not be created, e.g. a folder is in its place).
// Once the rename is done the write counts as done: a folder that cannot be
// flushed afterwards is not reported. `mode` is the new file's permission
// bits before the umask; a file only its owner may read passes 0600.
Status write_file_durably(const std::filesystem::path& target, const std::filesystem::path& temp,
                          std::span<const std::byte> bytes, unsigned mode = 0666);

}  // namespace dovar::storage
