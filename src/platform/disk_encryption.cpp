/*
 * Tells whether a folder's data is encrypted on disk: yes, no, or nullopt when it cannot be told.
 * folder_encrypted_on_disk gathers facts from the kernel, and folder_encrypted decides on them,
 * first by the file system's own encryption, then by the block devices beneath. An ordinary device
 * is looked up in /sys by its number; an anonymous one is traced through mountinfo to its source,
 * and for btrfs to the devices it spans. The /sys, /dev and mountinfo locations come from
 * SystemRoots, which can be replaced. A separate function launches an installed disk tool.
 */
#include "dovar/platform/disk_encryption.hpp"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "dovar/platform/disk_encryption_testing.hpp"
#include "gio_failure.h"

namespace dovar::platform {
namespace {

namespace fs = std::filesystem;

std::mutex roots_mutex;
// Returns a reference to shared state, so callers hold roots_mutex for as long as they use it.
std::optional<SystemRoots>& roots_override() {
    static std::optional<SystemRoots> roots;
    return roots;
}

SystemRoots system_roots() {
    std::lock_guard lock(roots_mutex);
    return roots_override().value_or(SystemRoots{});
}

// A file that cannot be opened gives an empty line, so a device without dm/uuid simply fails the
// prefix test.
std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// A device directory under /sys/devices: encrypted when it is a dm-crypt
// mapping or is built on one. Depth bounds a looping tree.
bool stack_encrypted(const fs::path& device, int depth) {
    // The first device has depth 0, so up to 17 levels are looked at.
    if (depth > 16) return false;
    if (first_line(device / "dm" / "uuid").starts_with("CRYPT-")) return true;
    std::error_code ec;
    fs::path slaves = device / "slaves";
    // The entries are links to the devices this one is built on. Without a readable slaves
    // directory ec is set, the body never runs and the answer is false.
    for (fs::directory_iterator it(slaves, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code resolve;
        const fs::path below = fs::canonical(it->path(), resolve);
        if (!resolve && stack_encrypted(below, depth + 1)) return true;
    }
    return false;
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape_mount_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    // Checks the bounds as well, so a backslash near the end of the field is copied as it stands.
    const auto octal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            // For "\040" this is (0 << 6) | (4 << 3) | 0 = 32, a space.
            const int code = ((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0');
            out.push_back(static_cast<char>(code));
            // Moves to the last digit; the loop's own step then leaves the sequence.
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

// Component-wise prefix test on absolute paths.
bool is_under(const fs::path& path, const fs::path& mount_point) {
    // Whole components are compared, so "/home2" is not under "/home". The mount point "/" has one
    // component and matches any absolute path.
    auto p = path.begin();
    for (const auto& part : mount_point) {
        if (part.empty()) continue;  // trailing separator
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

struct Mount {
    fs::path point;
    std::string type;
    std::string source;
};

// The mount the path lies in: the longest mount point above it, the last
// one mounted there when several are.
std::optional<Mount> mount_of(const fs::path& path, const fs::path& mountinfo) {
    std::ifstream in(mountinfo);
    std::optional<Mount> found;
    std::size_t found_depth = 0;
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root point options [optional...] - type source super-options
        std::vector<std::string_view> fields;
        // The fields are views into line and die with the next getline, so Mount keeps copies.
        std::string_view rest = line;
        while (!rest.empty()) {
            const std::size_t space = rest.find(' ');
            fields.push_back(rest.substr(0, space));
            if (space == std::string_view::npos) break;
            rest.remove_prefix(space + 1);
        }
        // Six fixed fields, the dash, the type and the source make nine, the least a usable line
        // can have.
        if (fields.size() < 9) continue;
        // The number of optional fields varies, so the dash is searched for. In "36 25 0:31 /
        // /data rw shared:1 - btrfs /dev/dm-0 rw" it has index 7, the type 8 and the source 9.
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash + 2 >= fields.size()) continue;
        Mount m{unescape_mount_field(fields[4]), std::string(fields[dash + 1]), unescape_mount_field(fields[dash + 2])};
        if (!m.point.is_absolute() || !is_under(path, m.point)) continue;
        // Counted in components, with "/" as 1 and "/home" as 2, not in characters.
        const auto depth = static_cast<std::size_t>(std::distance(m.point.begin(), m.point.end()));
        // Equal depth replaces the earlier find, since a later line at the same point is the mount
        // that covers it.
        if (!found || depth >= found_depth) {
            found = std::move(m);
            found_depth = depth;
        }
    }
    return found;
}

// The /sys device directory of a mount source such as "/dev/mapper/root":
// its node's kernel name, as /sys/class/block knows it.
std::optional<fs::path> source_device(std::string_view source, const SystemRoots& roots) {
    constexpr std::string_view kDev = "/dev/";
    if (!source.starts_with(kDev)) return std::nullopt;
    // relative_path drops any further leading slash, which would otherwise make the join discard
    // roots.dev.
    const fs::path node = roots.dev / fs::path(source.substr(kDev.size())).relative_path();
    std::error_code ec;
    // Follows links to the node itself: when "/dev/mapper/root" links to "../dm-0", the kernel
    // name is "dm-0".
    const fs::path resolved = fs::canonical(node, ec);
    if (ec || resolved.filename().empty()) return std::nullopt;
    // Canonical as well, because btrfs_devices finds the device by comparing resolved paths.
    const fs::path device = fs::canonical(roots.sys / "class" / "block" / resolved.filename(), ec);
    if (ec) return std::nullopt;
    return device;
}

// Every device of the btrfs that `device` belongs to, as /sys/fs/btrfs
// lists them; empty when no mounted btrfs lists it.
std::vector<fs::path> btrfs_devices(const fs::path& device, const SystemRoots& roots) {
    std::error_code ec;
    for (fs::directory_iterator fsid(roots.sys / "fs" / "btrfs", ec), end; !ec && fsid != end; fsid.increment(ec)) {
        std::vector<fs::path> devices;
        bool holds = false;
        std::error_code list_ec;
        for (fs::directory_iterator it(fsid->path() / "devices", list_ec); !list_ec && it != end;
             it.increment(list_ec)) {
            std::error_code resolve;
            fs::path dir = fs::canonical(it->path(), resolve);
            if (resolve) {
                // The empty path stands for this device, so that the caller answers "unknown"
                // rather than passing over it.
                devices.emplace_back();  // a device that cannot be told
                continue;
            }
            holds = holds || dir == device;
            devices.push_back(std::move(dir));
        }
        if (holds) return devices;
    }
    return {};
}

// A file system on an anonymous device: its mount's source, for a btrfs
// every device it spans (false as soon as one is plain).
std::optional<bool> anonymous_device_encrypted(const fs::path& path, const SystemRoots& roots) {
    const auto mount = mount_of(path, roots.mountinfo);
    if (!mount) return std::nullopt;
    const auto device = source_device(mount->source, roots);
    if (!device) return std::nullopt;
    std::vector<fs::path> devices;
    if (mount->type == "btrfs") devices = btrfs_devices(*device, roots);
    // For other file systems, and a btrfs that was not found, the mount's source alone decides.
    if (devices.empty()) devices.push_back(*device);
    // One plain device settles the answer as false, even beside an unknown one. Without a plain
    // one, a single unknown device turns it into nullopt; true needs all of them encrypted.
    std::optional<bool> all = true;
    for (const fs::path& d : devices) {
        if (d.empty()) {
            all = std::nullopt;
        } else if (!stack_encrypted(d, 0)) {
            return false;
        }
    }
    return all;
}

}  // namespace

std::optional<bool> block_device_encrypted(const fs::path& sys_root, unsigned major, unsigned minor) {
    const fs::path link = sys_root / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
    std::error_code ec;
    const fs::path device = fs::canonical(link, ec);
    // No such device in /sys means unknown, not unencrypted.
    if (ec) return std::nullopt;
    return stack_encrypted(device, 0);
}

std::optional<bool> folder_encrypted(const FolderFacts& facts, const SystemRoots& roots) {
    // Comes first because these encrypt above the block device, so a plain disk below does not
    // matter.
    if (facts.fscrypt || facts.fs_type == kEcryptfsMagic) return true;
    // Anonymous devices (major 0) are btrfs, tmpfs, overlays and the like.
    if (facts.major == 0) return anonymous_device_encrypted(facts.path, roots);
    return block_device_encrypted(roots.sys, facts.major, facts.minor);
}

std::optional<bool> folder_encrypted_on_disk(const fs::path& folder) {
    struct statx sx {};
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_BASIC_STATS, &sx) != 0) return std::nullopt;
    FolderFacts facts;
    std::error_code ec;
    // mount_of compares components with absolute mount points, so links and relative parts have to
    // be resolved first.
    facts.path = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    // The attribute bit has a meaning only where the mask says the file system reports it;
    // otherwise the folder counts as not using fscrypt.
    facts.fscrypt =
        (sx.stx_attributes_mask & STATX_ATTR_ENCRYPTED) != 0 && (sx.stx_attributes & STATX_ATTR_ENCRYPTED) != 0;
    struct statfs fsinfo {};
    // A failure here is not fatal: the type keeps its default and the device still decides.
    if (::statfs(folder.c_str(), &fsinfo) == 0) facts.fs_type = static_cast<long>(fsinfo.f_type);
    facts.major = sx.stx_dev_major;
    facts.minor = sx.stx_dev_minor;
    return folder_encrypted(facts, system_roots());
}

namespace testing {
// nullopt brings the default locations back.
void set_system_roots(std::optional<SystemRoots> roots) {
    std::lock_guard lock(roots_mutex);
    roots_override() = std::move(roots);
}
}  // namespace testing

// Takes the first tool that is installed. If its launch fails, that error is returned and the next
// one is not tried.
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
