#include "dovar/platform/export_target.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "dovar/platform/data_folder.hpp"

namespace dovar::platform {
namespace {

std::mutex grants_mutex;
std::set<std::filesystem::path>& grants() {
    static std::set<std::filesystem::path> set;
    return set;
}

bool has_dot_dot(const std::filesystem::path& path) {
    for (const auto& part : path) {
        if (part == "..") return true;
    }
    return false;
}

// Component-wise prefix test on normalised absolute paths.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto p = path.lexically_normal();
    const auto f = folder.lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi) {
        if (fi->empty()) continue;  // trailing separator
        if (pi == p.end() || *pi != *fi) return false;
        ++pi;
    }
    return true;
}

AppError denied() { return app_error_from_io(std::error_code(EACCES, std::system_category())); }

}  // namespace

void grant_dialog_path(const std::filesystem::path& path) {
    std::lock_guard lock(grants_mutex);
    grants().insert(path);
}

bool take_dialog_grant(const std::filesystem::path& path) {
    std::lock_guard lock(grants_mutex);
    return grants().erase(path) > 0;
}

ExportFile& ExportFile::operator=(ExportFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

ExportFile::~ExportFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status ExportFile::write_all(const void* data, std::size_t size) {
    const auto* at = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, at, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(app_error_from_errno());
        }
        if (n == 0) return std::unexpected(app_error_from_io(IoKind::WriteZero));
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Status ExportFile::close() {
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    if (::fsync(fd) != 0 && errno != EINVAL) {
        const auto error = app_error_from_errno();
        ::close(fd);
        return std::unexpected(error);
    }
    if (::close(fd) != 0) return std::unexpected(app_error_from_errno());
    return {};
}

Result<ExportFile> open_export_target(const std::filesystem::path& path) {
    const bool granted = take_dialog_grant(path);
    if (!granted || !path.is_absolute() || has_dot_dot(path) || !path.has_filename() ||
        is_within(path, data_folder())) {
        return std::unexpected(denied());
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == ELOOP) return std::unexpected(denied());
        return std::unexpected(app_error_from_errno());
    }
    return ExportFile(fd);
}

}  // namespace dovar::platform
