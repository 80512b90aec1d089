/*
 * Opens export files for writing where the user's dialog answer allows it and keeps exports out of
 * the data folder. grant_dialog_answer records an answer, and both open functions pass through
 * check_target, which looks for a matching grant and tests the path. open_export_target truncates
 * and writes the target in place, while open_export_part writes a neighbouring ".part" file that
 * takes the target's name at commit. A part that is destroyed without a commit removes its file.
 * The grants are process-wide and share one mutex.
 */
#include "dovar/platform/export_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <mutex>
#include <set>
#include <stdexcept>

#include "dovar/common/fd_io.hpp"
#include "dovar/platform/data_folder.hpp"

namespace dovar::platform {
namespace {

// Guards all three sets below. Their accessors hand out references, so the lock must be held while
// those are used.
std::mutex grants_mutex;
std::set<std::filesystem::path>& grants() {
    static std::set<std::filesystem::path> set;
    return set;
}
// Nothing here is erased on use: one chosen folder allows any number of files in it.
std::set<std::filesystem::path>& folder_grants() {
    static std::set<std::filesystem::path> set;
    return set;
}
// Folders not yet used as a whole export folder.
std::set<std::filesystem::path>& folder_uses() {
    static std::set<std::filesystem::path> set;
    return set;
}

// The folder as compared: normalised, without a trailing separator.
std::filesystem::path folder_key(const std::filesystem::path& folder) {
    // "/a/./b/" normalises to "/a/b/", whose file name is empty, so the parent "/a/b" is taken.
    // The root has no relative part and stays "/".
    std::filesystem::path p = folder.lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

// Looks at whole components, so a name such as "a..b" passes.
bool has_dot_dot(const std::filesystem::path& path) {
    for (const auto& part : path) {
        if (part == "..") return true;
    }
    return false;
}

// Component-wise prefix test on normalised absolute paths.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Works on the text of the paths and follows no links; check_target covers those with
    // leads_into_data_folder.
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

// The same EACCES for each refusal, so the caller does not learn which check failed.
AppError denied() { return app_error_from_io(std::error_code(EACCES, std::system_category())); }

// Switches set by the testing functions below; atomic because the writes may run on another
// thread.
std::atomic<bool> fail_part_writes{false};
std::atomic<bool> throw_in_part_writes{false};
std::atomic<bool> throw_in_target_opens{false};

bool in_granted_folder(const std::filesystem::path& path) {
    const std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return false;
    std::lock_guard lock(grants_mutex);
    // Covers direct children only: a grant for "/out" allows "/out/a.txt" but not
    // "/out/sub/a.txt".
    return folder_grants().contains(folder_key(path.parent_path()));
}

// A chosen folder may be a link into the data folder: its resolved form counts.
bool leads_into_data_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto resolved = std::filesystem::weakly_canonical(folder, ec);
    // A folder that cannot be resolved counts as leading there, so the target is refused.
    return ec || is_inside_data_folder(resolved);
}

// The checks shared by both ways of opening a target; a file grant is used up.
Status check_target(const std::filesystem::path& path) {
    // The folder grant is asked first, so a file it covers does not use up a file grant. A file
    // grant is spent even if a check below then refuses the path.
    const bool granted = in_granted_folder(path) || take_dialog_grant(path);
    if (!granted || !path.is_absolute() || has_dot_dot(path) || !path.has_filename() ||
        is_within(path, data_folder()) || leads_into_data_folder(path.parent_path())) {
        return std::unexpected(denied());
    }
    return {};
}

Status sync_folder(const std::filesystem::path& folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(app_error_from_errno());
    const int rc = ::fsync(dir);
    // Saved at once, because close may overwrite errno.
    const int saved = errno;
    ::close(dir);
    // EINVAL means that the file system cannot sync a folder; that is not treated as a failed
    // export.
    if (rc != 0 && saved != EINVAL) return std::unexpected(app_error_from_io(std::error_code(saved, std::system_category())));
    return {};
}

// Writes all bytes, resuming after interruptions and short writes.
Status write_fd_all(int fd, const void* data, std::size_t size) {
    if (!write_all_to_fd(fd, data, size)) return std::unexpected(app_error_from_errno());
    return {};
}

}  // namespace

void grant_dialog_answer(DialogKind kind, const std::filesystem::path& chosen) {
    std::lock_guard lock(grants_mutex);
    if (kind == DialogKind::Files) {
        // Stored as given, without normalising: a grant for "/a/./b" does not match a target
        // "/a/b". Granting the same file twice still allows one use.
        grants().insert(chosen);
        return;
    }
    // A relative folder is dropped silently, and later targets in it are refused.
    if (!chosen.is_absolute()) return;
    // One answer fills both sets: this entry lasts for the files inside, the next is spent by the
    // first take_dialog_folder_grant.
    folder_grants().insert(folder_key(chosen));
    folder_uses().insert(folder_key(chosen));
}

bool take_dialog_grant(const std::filesystem::path& path) {
    std::lock_guard lock(grants_mutex);
    return grants().erase(path) > 0;
}

bool take_dialog_folder_grant(const std::filesystem::path& folder) {
    if (!folder.is_absolute()) return false;
    std::lock_guard lock(grants_mutex);
    return folder_uses().erase(folder_key(folder)) > 0;
}

ExportFile& ExportFile::operator=(ExportFile&& other) noexcept {
    // Without this check a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Closes without a sync and drops any error; a caller that needs the outcome calls close() first.
ExportFile::~ExportFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status ExportFile::write_all(const void* data, std::size_t size) {
    return write_fd_all(fd_, data, size);
}

Status ExportFile::close() {
    if (fd_ < 0) return {};
    const int fd = fd_;
    // Cleared before anything can fail, so the destructor does not close the number again. A
    // second close() returns success.
    fd_ = -1;
    if (::fsync(fd) != 0 && errno != EINVAL) {
        // Read before close, which may change errno.
        const auto error = app_error_from_errno();
        ::close(fd);
        return std::unexpected(error);
    }
    if (::close(fd) != 0) return std::unexpected(app_error_from_errno());
    return {};
}

Result<ExportFile> open_export_target(const std::filesystem::path& path) {
    // Must precede the open, since O_TRUNC empties an existing file.
    if (auto ok = check_target(path); !ok) return std::unexpected(std::move(ok.error()));
    if (throw_in_target_opens.load()) throw std::runtime_error("export target open");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        // O_NOFOLLOW reports a link as the last component with ELOOP; it is turned into the common
        // refusal.
        if (errno == ELOOP) return std::unexpected(denied());
        return std::unexpected(app_error_from_errno());
    }
    return ExportFile(fd);
}

namespace testing {
void fail_export_part_writes(bool fail) { fail_part_writes.store(fail); }
void throw_in_export_part_writes(bool on) { throw_in_part_writes.store(on); }
void throw_in_export_target_opens(bool on) { throw_in_target_opens.store(on); }
}  // namespace testing

ExportPart::ExportPart(int fd, std::filesystem::path target, std::filesystem::path part) noexcept
    : fd_(fd), target_(std::move(target)), part_(std::move(part)) {}

ExportPart::ExportPart(ExportPart&& other) noexcept
    : fd_(other.fd_), target_(std::move(other.target_)), part_(std::move(other.part_)), unsynced_(other.unsynced_) {
    other.fd_ = -1;
    // A moved-from path has no defined content, and a leftover name would make the other object's
    // discard delete this one's file.
    other.part_.clear();
}

ExportPart& ExportPart::operator=(ExportPart&& other) noexcept {
    if (this != &other) {
        // Drops this object's own unfinished part before taking over the other one.
        discard();
        fd_ = other.fd_;
        target_ = std::move(other.target_);
        part_ = std::move(other.part_);
        unsynced_ = other.unsynced_;
        other.fd_ = -1;
        other.part_.clear();
    }
    return *this;
}

ExportPart::~ExportPart() { discard(); }

// Can be called repeatedly. After a successful commit part_ is empty, so the finished export is
// not touched.
void ExportPart::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!part_.empty()) ::unlink(part_.c_str());
    part_.clear();
}

Status ExportPart::write_all(const void* data, std::size_t size) {
    // The state after a commit, a discard or a move away.
    if (fd_ < 0) return std::unexpected(app_error_from_io(std::error_code(EBADF, std::system_category())));
    if (throw_in_part_writes.load()) throw std::runtime_error("export part write");
    if (fail_part_writes.load()) return std::unexpected(app_error_from_io(std::error_code(ENOSPC, std::system_category())));
    if (auto s = write_fd_all(fd_, data, size); !s) return s;
    // Start write-back as the file grows, so that the sync at commit finds
    // little left to write. It only hints; commit's fsync is what counts.
    unsynced_ += size;
    if (unsynced_ >= kWriteBackStep) {
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        unsynced_ = 0;
    }
    return {};
}

Status ExportPart::commit() {
    if (fd_ < 0 || part_.empty()) return std::unexpected(app_error_from_io(std::error_code(EBADF, std::system_category())));
    const int fd = fd_;
    // From here on the descriptor is closed by hand. part_ stays set, so discard still removes the
    // file on failure.
    fd_ = -1;
    // The data must reach the disk before the rename; otherwise a crash could leave the target
    // name on an incomplete file.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        const auto error = app_error_from_errno();
        ::close(fd);
        discard();
        return std::unexpected(error);
    }
    if (::close(fd) != 0) {
        const auto error = app_error_from_errno();
        discard();
        return std::unexpected(error);
    }
    // Replaces an existing target in one step, so until then its old content stays in place.
    if (::rename(part_.c_str(), target_.c_str()) != 0) {
        const auto error = app_error_from_errno();
        discard();
        return std::unexpected(error);
    }
    // The part name no longer exists, so discard must not unlink it. An error from the folder sync
    // below is reported although the target is already in place.
    part_.clear();
    return sync_folder(target_.parent_path());
}

Result<ExportPart> open_export_part(const std::filesystem::path& target, unsigned mode) {
    if (auto ok = check_target(target); !ok) return std::unexpected(std::move(ok.error()));
    // The rename would replace a link itself, but a link as target is refused
    // as with open_export_target.
    struct stat st {};
    // lstat looks at the link itself; a target that does not exist yet is fine.
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(denied());
    std::filesystem::path part = target;
    // Appends to the name: "/out/a.zip" gives "/out/a.zip.part". Staying in the same folder keeps
    // the rename within one directory.
    part += ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == ELOOP) return std::unexpected(denied());
        return std::unexpected(app_error_from_errno());
    }
    // open narrows the mode by the umask and leaves the mode of an existing part file alone, so
    // fchmod sets it exactly: 0644 under umask 077 would otherwise give 0600. With 0666 the result
    // of open is kept.
    if (mode != 0666 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        auto error = app_error_from_errno();
        ::close(fd);
        ::unlink(part.c_str());
        return std::unexpected(std::move(error));
    }
    return ExportPart(fd, target, std::move(part));
}

}  // namespace dovar::platform
