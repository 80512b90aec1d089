#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dovar::storage::detail {

bool sync_folder(const std::filesystem::path& folder) noexcept {
    const char* name = folder.empty() ? "." : folder.c_str();
    return sync_and_close(::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool sync_and_close(int fd) noexcept {
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

Status read_whole_file_into(const std::filesystem::path& path, std::vector<std::uint8_t>& out) {
    // Non-blocking so that a FIFO in place of a file fails instead of hanging.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(app_error_from_errno());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return std::unexpected(app_error_from_errno());
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return std::unexpected(app_error_from_errno());
    }
    out.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
    std::size_t used = 0;
    auto fail_read = [&]() -> Status {
        const int err = errno;
        ::close(fd);
        errno = err;
        return std::unexpected(app_error_from_errno());
    };
    for (;;) {
        if (used < out.size()) {
            const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail_read();
            }
            if (n == 0) break;
            used += static_cast<std::size_t>(n);
            continue;
        }
        // The file may have grown since fstat: read on until the end.
        std::uint8_t extra[4096];
        const ssize_t n = ::read(fd, extra, sizeof extra);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_read();
        }
        if (n == 0) break;
        out.insert(out.end(), extra, extra + n);
        used = out.size();
    }
    ::close(fd);
    out.resize(used);
    return {};
}

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
    std::vector<std::uint8_t> out;
    if (auto read = read_whole_file_into(path, out); !read) return std::unexpected(std::move(read.error()));
    return out;
}

}  // namespace dovar::storage::detail
