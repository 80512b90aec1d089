/*
 * Writes a whole buffer to a descriptor, going on after short writes and interrupted calls. On
 * false, errno holds the reason and part of the data may already be written.
 */
#include "dovar/common/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace dovar {

bool write_all_to_fd(int fd, const void* data, std::size_t size) noexcept {
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // A zero return sets no errno, and retrying could loop forever.
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace dovar
