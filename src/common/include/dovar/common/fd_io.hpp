#pragma once
// Writing to a file descriptor.

#include <cstddef>

namespace dovar {

// Writes every byte, retrying short writes and EINTR; false with errno set
// (EIO when the system wrote nothing).
bool write_all_to_fd(int fd, const void* data, std::size_t size) noexcept;

}  // namespace dovar
