#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "dovar/common/fd_io.hpp"
#include "dovar/storage/durable.hpp"
#include "dovar/storage/durable_testing.hpp"
#include "file_io.h"

namespace dovar::storage {
namespace {

constexpr std::string_view kSpareExtension = ".spare";
// Up to this many files are flushed one by one; a larger batch flushes the
// whole file system once, which costs about as much as a few single flushes.
constexpr std::size_t kFlushOneByOne = 4;

std::mutex g_fault_mutex;
std::function<std::optional<AppError>(testing::BatchStep, std::size_t)> g_fault;

std::optional<AppError> fault_at(testing::BatchStep step, std::size_t index) {
    std::lock_guard lock(g_fault_mutex);
    if (!g_fault) return std::nullopt;
    return g_fault(step, index);
}

std::unexpected<AppError> errno_failure(int err) {
    errno = err;
    return std::unexpected(app_error_from_errno());
}

bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool is_spare_name(std::string_view name) {
    return name.size() >= kSpareExtension.size() && name.substr(name.size() - kSpareExtension.size()) == kSpareExtension;
}

// The spare, ready to be overwritten: the one an earlier batch left when it
// is a plain file of its own, else a new one. A link or anything else in its
// place is removed first, so a write never lands outside the spare.
// `size` is what the spare holds now (0 for a new one).
int open_spare(int dir, const std::string& spare, unsigned mode, off_t& size) {
    size = 0;
    const int fd = ::openat(dir, spare.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    bool replace = fd < 0 && (errno == ELOOP || errno == ENXIO || errno == ETXTBSY);
    if (fd >= 0) {
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
            size = st.st_size;
            return fd;
        }
        ::close(fd);
        replace = true;
    }
    if (replace) (void)::unlinkat(dir, spare.c_str(), 0);
    return ::openat(dir, spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
}

bool sync_spare(int dir, const std::string& spare) {
    return detail::sync_and_close(::openat(dir, spare.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace

std::filesystem::path batch_spare_path(const std::filesystem::path& target) {
    std::filesystem::path spare = target;
    spare.replace_extension(kSpareExtension);
    return spare;
}

DurableBatch::DurableBatch(std::filesystem::path folder, unsigned mode) : folder_(std::move(folder)), mode_(mode) {}

DurableBatch::~DurableBatch() {
    if (dir_ >= 0) ::close(dir_);
}

Status DurableBatch::stage(std::string_view name, std::span<const std::byte> bytes) {
    if (!plain_name(name) || is_spare_name(name)) return fail(ErrorCode::E_DATA_01);
    Staged file{std::string(name), batch_spare_path(std::filesystem::path(name)).string()};
    if (auto fault = fault_at(testing::BatchStep::Stage, files_.size())) return std::unexpected(std::move(*fault));
    if (dir_ < 0) {
        dir_ = ::open(folder_.empty() ? "." : folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_ < 0) return errno_failure(errno);
    }
    // A name staged before whose spare is written again is no longer staged
    // until that write is whole.
    if (names_.erase(file.name) > 0) std::erase_if(files_, [&](const Staged& s) { return s.name == file.name; });
    off_t held = 0;
    const int fd = open_spare(dir_, file.spare, mode_, held);
    if (fd < 0) return errno_failure(errno);
    const auto size = static_cast<off_t>(bytes.size());
    if (!write_all_to_fd(fd, bytes.data(), bytes.size()) || (held > size && ::ftruncate(fd, size) != 0)) {
        const int err = errno;
        ::close(fd);
        return errno_failure(err);
    }
    if (::close(fd) != 0) return errno_failure(errno);
    names_.insert(file.name);
    files_.push_back(std::move(file));
    return {};
}

void DurableBatch::unstage(std::string_view name) {
    const auto it = names_.find(std::string(name));
    if (it == names_.end()) return;
    names_.erase(it);
    const auto staged = std::find_if(files_.begin(), files_.end(), [&](const Staged& s) { return s.name == name; });
    if (staged == files_.end()) return;
    (void)::unlinkat(dir_, staged->spare.c_str(), 0);
    files_.erase(staged);
}

Status DurableBatch::flush() {
    std::size_t waiting = 0;
    for (const Staged& f : files_) waiting += f.flushed ? 0 : 1;
    if (waiting == 0) return {};
    if (waiting <= kFlushOneByOne) {
        for (Staged& f : files_) {
            if (f.flushed) continue;
            if (sync_spare(dir_, f.spare)) {
                f.flushed = true;
            } else if (errno != ENOENT) {
                return errno_failure(errno);
            }
            // A spare removed meanwhile (its file was deleted) stays
            // unflushed: it is unstaged before the commit, or the commit fails.
        }
        return {};
    }
    if (::syncfs(dir_) != 0) return errno_failure(errno);
    for (Staged& f : files_) f.flushed = true;
    return {};
}

Status DurableBatch::commit() {
    if (files_.empty()) return {};
    // Every new content is on the disk before any of them takes a file's place.
    const Status flushed = flush();
    std::vector<Staged> files = std::exchange(files_, {});
    names_.clear();
    if (!flushed) return flushed;
    const int dir = dir_;
    for (const Staged& f : files) {
        if (::renameat2(dir, f.spare.c_str(), dir, f.name.c_str(), RENAME_EXCHANGE) == 0) continue;
        // A file that is new, or a file system that cannot exchange: a rename.
        if ((errno == ENOENT || errno == EINVAL) &&
            ::renameat(dir, f.spare.c_str(), dir, f.name.c_str()) == 0) {
            continue;
        }
        return errno_failure(errno);
    }
    if (auto fault = fault_at(testing::BatchStep::Exchanged, files.size())) return std::unexpected(std::move(*fault));
    // The old contents stay in the spares: a reader that opened a file just
    // before it changed place still reads it whole.
    (void)::fsync(dir);
    return {};
}

namespace testing {

void set_batch_fault(std::function<std::optional<AppError>(BatchStep, std::size_t)> fault) {
    std::lock_guard lock(g_fault_mutex);
    g_fault = std::move(fault);
}

}  // namespace testing

}  // namespace dovar::storage
