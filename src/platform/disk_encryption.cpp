#include "dovar/platform/disk_encryption.hpp"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <string>
#include <system_error>

#include "gio_failure.h"

namespace dovar::platform {
namespace {

namespace fs = std::filesystem;

#ifndef ECRYPTFS_SUPER_MAGIC
constexpr long ECRYPTFS_SUPER_MAGIC = 0xf15f;
#endif

std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// A device directory under /sys/devices: encrypted when it is a dm-crypt
// mapping or is built on one. Depth bounds a looping tree.
bool stack_encrypted(const fs::path& device, int depth) {
    if (depth > 16) return false;
    if (first_line(device / "dm" / "uuid").starts_with("CRYPT-")) return true;
    std::error_code ec;
    fs::path slaves = device / "slaves";
    for (fs::directory_iterator it(slaves, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code resolve;
        const fs::path below = fs::canonical(it->path(), resolve);
        if (!resolve && stack_encrypted(below, depth + 1)) return true;
    }
    return false;
}

}  // namespace

std::optional<bool> block_device_encrypted(const fs::path& sys_root, unsigned major, unsigned minor) {
    const fs::path link = sys_root / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
    std::error_code ec;
    const fs::path device = fs::canonical(link, ec);
    if (ec) return std::nullopt;
    return stack_encrypted(device, 0);
}

std::optional<bool> folder_encrypted_on_disk(const fs::path& folder) {
    struct statx sx {};
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_BASIC_STATS, &sx) != 0) return std::nullopt;
    if ((sx.stx_attributes_mask & STATX_ATTR_ENCRYPTED) != 0 && (sx.stx_attributes & STATX_ATTR_ENCRYPTED) != 0) {
        return true;  // fscrypt
    }
    struct statfs fsinfo {};
    if (::statfs(folder.c_str(), &fsinfo) == 0 && static_cast<long>(fsinfo.f_type) == ECRYPTFS_SUPER_MAGIC) return true;
    // Anonymous devices (major 0) are tmpfs, overlays, btrfs subvolumes and the like.
    if (sx.stx_dev_major == 0) return std::nullopt;
    return block_device_encrypted("/sys", sx.stx_dev_major, sx.stx_dev_minor);
}

Status open_disk_tool() {
    for (const char* id : {"org.gnome.DiskUtility.desktop", "org.kde.partitionmanager.desktop"}) {
        GDesktopAppInfo* info = g_desktop_app_info_new(id);
        if (info == nullptr) continue;
        GError* error = nullptr;
        const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
        g_object_unref(info);
        if (launched) return {};
        return std::unexpected(detail::gio_failure(error, "launch failed"));
    }
    return fail(ErrorCode::E_APP_01, "no disk tool is installed");
}

}  // namespace dovar::platform
