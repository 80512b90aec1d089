/*
 * Unpacks selected files from a tar archive, bzip2-compressed or plain, into a model folder.
 * unpack_model_archive walks the entries in order, strips a path prefix and hands each regular
 * file on the keep list to write_entry. That method writes a temporary file and renames it, so a
 * target name never shows a half-written file. The first error ends the run, and files already
 * renamed into place stay there.
 */
#include "dovar/models/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "dovar/common/fd_io.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/common/uuid.hpp"

namespace dovar::models {

namespace {

constexpr std::size_t kReadBlock = 8192;
constexpr std::size_t kWriteBlock = 1 << 20;
constexpr std::uint64_t kMinEntryLimit = 67'108'864;

struct ArchiveCloser {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};

// A keep name only ever names a file directly in the model folder.
bool plain_name(std::string_view name) noexcept {
    // A slash would lead out of the folder, and a zero byte would cut the path short once it is
    // passed on as a C string.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

Status io_failure(int error) { return std::unexpected(app_error_from_io(std::error_code(error, std::generic_category()))); }

// Streams the current entry into a fresh temporary file beside the target,
// then renames it over the name: a link lying there is replaced, not followed.
Status write_entry(archive* reader, const std::filesystem::path& folder, const std::string& name,
                   std::vector<char>& buffer) {
    // A fresh name, created exclusively: nothing lying there is opened.
    const std::string temp = (folder / ("." + name + "." + new_uuid_v4_text())).string();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return io_failure(errno);
    // The failure is built from errno before this runs, so close and unlink cannot disturb it.
    auto fail_with = [&](Status failure) {
        ::close(fd);
        ::unlink(temp.c_str());
        return failure;
    };
    for (;;) {
        const la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
        // Zero marks the end of the entry's data; an empty entry thus still produces an empty
        // file.
        if (n == 0) break;
        if (n < 0) return fail_with(std::unexpected(app_error_from_io(IoKind::Other)));
        if (!write_all_to_fd(fd, buffer.data(), static_cast<std::size_t>(n))) return fail_with(io_failure(errno));
    }
    // Some file systems report a write error only on close, so the result is checked before the
    // rename. The descriptor is not closed a second time after a failure.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return io_failure(error);
    }
    // Both names lie in the same folder and so normally on one file system, where rename replaces
    // the target in a single step.
    if (::rename(temp.c_str(), (folder / name).c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return io_failure(error);
    }
    return {};
}

}  // namespace

// Four times the size, but at least 64 MiB: 10 MiB gives 64 MiB, and 100 MiB gives 400 MiB. None
// is returned where the multiplication would overflow.
std::optional<std::uint64_t> archive_entry_limit(std::uint64_t size_bytes) noexcept {
    if (size_bytes > std::numeric_limits<std::uint64_t>::max() / 4) return std::nullopt;
    return std::max(size_bytes * 4, kMinEntryLimit);
}

Status unpack_model_archive(const UnpackRequest& request) {
    const int fd = ::open(request.archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return io_failure(errno);
    std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
    if (!reader) {
        ::close(fd);
        return std::unexpected(app_error_from_io(IoKind::Other));
    }
    archive_read_support_filter_bzip2(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_fd(reader.get(), fd, kReadBlock) != ARCHIVE_OK) {
        ::close(fd);
        return std::unexpected(app_error_from_io(IoKind::Other));
    }
    std::vector<char> buffer(kWriteBlock);
    Status outcome;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // A warning still leaves a usable entry; any other result ends the run as a failure.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            outcome = std::unexpected(app_error_from_io(IoKind::Other));
            break;
        }
        const char* raw = archive_entry_pathname(entry);
        const std::string path = utf8_lossy(std::string_view(raw == nullptr ? "" : raw));
        // Skipped entries need no reading, because the next header call passes over their data.
        if (!path.starts_with(request.strip_prefix)) continue;
        const std::string_view rest = std::string_view(path).substr(request.strip_prefix.size());
        // The rest must equal a keep name exactly. With the prefix "m/", the entry "m/a.txt"
        // matches "a.txt", while "m/sub/a.txt" does not.
        const auto kept = std::find(request.keep.begin(), request.keep.end(), rest);
        if (kept == request.keep.end() || !plain_name(*kept)) continue;
        // Links and devices under a keep name are never written.
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
            archive_entry_symlink(entry) != nullptr) {
            continue;
        }
        const la_int64_t size = archive_entry_size(entry);
        // The declared size is checked before anything is written; a size equal to the limit
        // passes.
        if (request.entry_limit && size > 0 && static_cast<std::uint64_t>(size) > *request.entry_limit) {
            outcome = fail(ErrorCode::E_APP_03, "archive_entry");
            break;
        }
        if (auto written = write_entry(reader.get(), request.folder, *kept, buffer); !written) {
            outcome = std::move(written);
            break;
        }
    }
    // The descriptor is ours: libarchive does not close it.
    reader.reset();
    ::close(fd);
    // Success means the archive was read to its end, not that each keep name was found in it.
    return outcome;
}

}  // namespace dovar::models
