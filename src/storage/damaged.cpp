#include "dovar/storage/damaged.hpp"
#include "dovar/storage/damaged_testing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <span>

#include "dovar/common/clock.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/durable.hpp"
#include "dovar/storage/sealed.hpp"
#include "file_io.h"

namespace dovar::storage {

constexpr auto json_record(std::type_identity<DamageNotice>) {
    using namespace dovar::json;
    return record("DamageNotice", field("store", &DamageNotice::store), field("file", &DamageNotice::file),
                  field("ms", &DamageNotice::ms), field("refused", &DamageNotice::refused, defaulted));
}

namespace {

namespace fs = std::filesystem;

// A refused file the user was told of, and which version of it.
struct ToldFile {
    std::string file;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t changedNs = 0;
    bool operator==(const ToldFile&) const = default;
};

constexpr auto json_record(std::type_identity<ToldFile>) {
    using namespace dovar::json;
    return record("ToldFile", field("file", &ToldFile::file), field("inode", &ToldFile::inode),
                  field("size", &ToldFile::size), field("changedNs", &ToldFile::changedNs));
}

struct NoticeFile {
    std::vector<DamageNotice> notices;
    // Kept when the notices are taken: a refused file stays, and is told once.
    std::vector<ToldFile> told;
};

constexpr auto json_record(std::type_identity<NoticeFile>) {
    using namespace dovar::json;
    return record("NoticeFile", field("notices", &NoticeFile::notices, defaulted),
                  field("told", &NoticeFile::told, defaulted));
}

std::mutex& notice_mutex() {
    static std::mutex m;
    return m;
}

std::mutex g_fault_mutex;
bool g_move_fault = false;

std::mutex& reset_hook_mutex() {
    static std::mutex m;
    return m;
}

StoreResetHook& reset_hook() {
    static StoreResetHook hook;
    return hook;
}

// What the store's reset means elsewhere, asked before the file moves.
Status run_reset_hook(std::string_view store, const fs::path& path) {
    StoreResetHook hook;
    {
        std::lock_guard lock(reset_hook_mutex());
        hook = reset_hook();
    }
    if (!hook) return {};
    try {
        return hook(store, path);
    } catch (...) {
        return std::unexpected(app_error(ErrorCode::E_APP_01));
    }
}

bool move_fault() {
    std::lock_guard lock(g_fault_mutex);
    return g_move_fault;
}

fs::path notice_path() { return data_path(kDamageNoticeFile); }

// With the notice lock held. A file that cannot be read holds none.
NoticeFile read_notices_locked() {
    auto bytes = detail::read_whole_file(notice_path());
    if (!bytes) return {};
    auto file = json::from_text<NoticeFile>(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!file) return {};
    return std::move(*file);
}

Status write_notices_locked(const NoticeFile& notices) {
    const fs::path path = notice_path();
    if (notices.notices.empty() && notices.told.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(app_error_from_errno());
        return {};
    }
    const std::string text = json::to_json(notices);
    fs::path temp = path;
    temp += ".tmp";
    return write_file_durably(path, temp, std::as_bytes(std::span(text.data(), text.size())), 0600);
}

// The kept copy's name relative to the data folder, or the plain file name
// for a file outside it.
std::string relative_to_data_folder(const fs::path& copy) {
    const fs::path base = data_folder();
    fs::path rel = copy.lexically_relative(base);
    if (rel.empty() || rel.native().starts_with("..")) return copy.filename().string();
    return rel.generic_string();
}

// Moves without replacing anything: renameat2 where the file system has it,
// else a second name and then the first one dropped.
bool move_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    if (::unlink(from.c_str()) != 0) {
        const int saved = errno;
        (void)::unlink(to.c_str());
        errno = saved;
        return false;
    }
    return true;
}

// A second name for the file without touching the first: a hard link where
// the file system has them, else a copy of the bytes. False with errno set;
// EEXIST when the name is taken.
bool second_name(const fs::path& from, const fs::path& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return true;
    // Only a file system without links for this file gets the copy.
    if (errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP && errno != ENOSYS && errno != EXDEV) return false;
    auto bytes = detail::read_whole_file(from);
    if (!bytes) {
        errno = EIO;
        return false;
    }
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (!write_all_to_fd(fd, bytes->data(), bytes->size()) || ::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        (void)::unlink(to.c_str());
        errno = saved;
        return false;
    }
    if (::close(fd) != 0) {
        const int saved = errno;
        (void)::unlink(to.c_str());
        errno = saved;
        return false;
    }
    return true;
}

// True when a "<name>.defekt-<ms>" beside the file is the file itself (a
// link kept by an earlier attempt that did not get as far as replacing it).
bool already_kept(const fs::path& path) {
    struct stat file{};
    if (::stat(path.c_str(), &file) != 0 || file.st_nlink < 2) return false;
    const std::string prefix = path.filename().string() + std::string(kDamagedMarker);
    std::error_code ec;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(prefix)) continue;
        struct stat copy{};
        if (::lstat(it->path().c_str(), &copy) == 0 && copy.st_dev == file.st_dev && copy.st_ino == file.st_ino) {
            return true;
        }
    }
    return false;
}

// The diagnostics event and the main window's wake-up for a notice just recorded.
void tell_damage(std::string_view store, std::string_view step) {
    StepFinishedEvent event;
    event.op = "store";
    event.name = std::string(store);
    event.step = std::string(step);
    event.ok = false;
    event.code = std::string(error_code_text(ErrorCode::E_APP_03));
    (void)log_diagnostic_event(event);
    try {
        platform::emit_to_all_webviews("store-damaged", json::to_json(std::string(store)));
    } catch (...) {
        // The notice waits in its file for the main window.
    }
}

void record_notice(std::string_view store, const fs::path& copy, std::uint64_t ms) {
    {
        std::lock_guard lock(notice_mutex());
        auto notices = read_notices_locked();
        notices.notices.push_back(DamageNotice{std::string(store), relative_to_data_folder(copy), ms});
        (void)write_notices_locked(notices);
    }
    tell_damage(store, "set_aside");
}

}  // namespace

bool is_damage_error(const AppError& error) noexcept { return error.code == error_code_text(ErrorCode::E_APP_03); }

void set_store_reset_hook(StoreResetHook hook) {
    std::lock_guard lock(reset_hook_mutex());
    reset_hook() = std::move(hook);
}

Status set_aside_damaged_file(const fs::path& path, std::string_view store) {
    const KeyUse key_use;  // never while a wipe empties the folder
    if (move_fault()) return std::unexpected(app_error_from_io(std::make_error_code(std::errc::no_space_on_device)));
    if (auto told = run_reset_hook(store, path); !told) return told;
    const std::uint64_t now = system_clock().now_ms();
    for (std::uint64_t ms = now;; ++ms) {
        fs::path copy = path;
        copy += std::string(kDamagedMarker) + std::to_string(ms);
        if (move_no_replace(path, copy)) {
            (void)detail::sync_folder(path.parent_path());
            record_notice(store, copy, ms);
            return {};
        }
        // Another copy of the same millisecond: the next one. Every other
        // failure leaves the file where it is.
        if (errno != EEXIST || ms - now > 100000) return std::unexpected(app_error_from_errno());
    }
}

Status keep_damaged_copy(const fs::path& path, std::string_view store) {
    const KeyUse key_use;
    if (move_fault()) return std::unexpected(app_error_from_io(std::make_error_code(std::errc::no_space_on_device)));
    if (already_kept(path)) return {};
    const std::uint64_t now = system_clock().now_ms();
    for (std::uint64_t ms = now;; ++ms) {
        fs::path copy = path;
        copy += std::string(kDamagedMarker) + std::to_string(ms);
        if (second_name(path, copy)) {
            (void)detail::sync_folder(path.parent_path());
            record_notice(store, copy, ms);
            return {};
        }
        if (errno != EEXIST || ms - now > 100000) return std::unexpected(app_error_from_errno());
    }
}

Status set_aside_before_write(const fs::path& path, std::string_view label, std::string_view store,
                              const std::function<bool(std::span<const std::uint8_t>)>& parses) {
    const KeyUse key_use;
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) return {};
    if (ec) return std::unexpected(app_error_from_io(ec));
    if (!fs::is_regular_file(status)) return {};
    auto plain = read_sealed_file(path, label);
    if (plain && (!parses || parses(std::span<const std::uint8_t>(plain->data(), plain->size())))) return {};
    if (!plain && !is_damage_error(plain.error())) return std::unexpected(std::move(plain.error()));
    return set_aside_damaged_file(path, store);
}

void report_refused_damage(const fs::path& path, std::string_view store) noexcept {
    try {
        const KeyUse key_use;
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        const ToldFile version{relative_to_data_folder(path), static_cast<std::uint64_t>(st.st_ino),
                               static_cast<std::uint64_t>(st.st_size),
                               static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
        {
            std::lock_guard lock(notice_mutex());
            auto notices = read_notices_locked();
            if (std::ranges::find(notices.told, version) != notices.told.end()) return;
            std::erase_if(notices.told, [&](const ToldFile& t) { return t.file == version.file; });
            notices.told.push_back(version);
            std::erase_if(notices.notices, [&](const DamageNotice& n) { return n.refused && n.file == version.file; });
            notices.notices.push_back(DamageNotice{std::string(store), version.file, system_clock().now_ms(), true});
            // A notice that cannot be kept is not told: the next read tries again.
            if (!write_notices_locked(notices)) return;
        }
        tell_damage(store, "refused");
    } catch (...) {
        // The read answers the damage all the same.
    }
}

std::vector<DamageNotice> pending_damage_notices() {
    std::lock_guard lock(notice_mutex());
    return read_notices_locked().notices;
}

std::vector<DamageNotice> take_damage_notices() {
    std::lock_guard lock(notice_mutex());
    auto notices = read_notices_locked();
    if (!notices.notices.empty()) (void)write_notices_locked(NoticeFile{{}, std::move(notices.told)});
    return std::move(notices.notices);
}

namespace testing {

void set_damaged_move_fault(bool on) {
    std::lock_guard lock(g_fault_mutex);
    g_move_fault = on;
}

}  // namespace testing

}  // namespace dovar::storage
