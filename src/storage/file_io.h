#pragma once
// Small POSIX file helpers shared by the sealed files and the blobs.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/fd_io.hpp"

namespace dovar::storage::detail {

// fsync of a folder ("." for an empty path); false with errno set.
bool sync_folder(const std::filesystem::path& folder) noexcept;
// fsync of an opened descriptor, which is closed after; errno is the sync's. False for fd < 0.
bool sync_and_close(int fd) noexcept;

// The whole file; E-APP-02 with the I/O kind on failure.
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// The same into `buffer`, reusing its storage: only bytes it did not hold yet
// are zero-filled before the read, so a buffer kept across files of one size
// is never cleared. On failure its contents are unspecified.
Status read_whole_file_into(const std::filesystem::path& path, std::vector<std::uint8_t>& buffer);

}  // namespace dovar::storage::detail
