#include "dovar/storage/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "file_io.h"

namespace dovar::storage {

Status write_file_durably(const std::filesystem::path& target, const std::filesystem::path& temp,
                          std::span<const std::byte> bytes, unsigned mode) {
    // A fresh file every time: a leftover, or a link that would lead the
    // write out of the folder, is removed first (a folder in its place is not).
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd < 0) return std::unexpected(app_error_from_errno());
    auto fail_and_remove = [&](int err) -> Status {
        ::unlink(temp.c_str());
        errno = err;
        return std::unexpected(app_error_from_errno());
    };
    if (!write_all_to_fd(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return fail_and_remove(err);
    }
    if (::close(fd) != 0) return fail_and_remove(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail_and_remove(errno);
    // The new file is in place once the rename returned; a folder that cannot
    // be flushed does not undo that, so it is not reported as a failed write.
    detail::sync_folder(target.parent_path());
    return {};
}

}  // namespace dovar::storage
