#pragma once
// A /sys, /dev and mountinfo laid out as the kernel shows them, inside a test
// folder, for the disk-encryption decision.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "dovar/platform/disk_encryption.hpp"

namespace dovar::test_support {

class SysTree {
public:
    explicit SysTree(std::filesystem::path root) : root_(std::move(root)) {
        std::filesystem::create_directories(root_ / "sys" / "dev" / "block");
        std::filesystem::create_directories(root_ / "sys" / "class" / "block");
        std::filesystem::create_directories(root_ / "dev");
    }

    platform::SystemRoots roots() const { return {root_ / "sys", root_ / "dev", root_ / "mountinfo"}; }
    const std::filesystem::path& sys() const { return sys_; }

    // A block device at sys/devices/<path>, named after its last component:
    // sys/dev/block/<number> and sys/class/block/<name> lead to it, and
    // dev/<name> is its node.
    std::filesystem::path device(const std::string& path, const std::string& number, const std::string& dm_uuid = {}) {
        namespace fs = std::filesystem;
        const fs::path dir = sys_ / "devices" / path;
        fs::create_directories(dir);
        if (!dm_uuid.empty()) {
            fs::create_directories(dir / "dm");
            std::ofstream(dir / "dm" / "uuid") << dm_uuid << "\n";
        }
        link(dir, sys_ / "dev" / "block" / number);
        link(dir, sys_ / "class" / "block" / dir.filename());
        std::ofstream(root_ / "dev" / dir.filename());
        return dir;
    }
    // `upper` is built on `lower`.
    static void built_on(const std::filesystem::path& upper, const std::filesystem::path& lower) {
        link(lower, upper / "slaves" / lower.filename());
    }
    // dev/<name> (such as "mapper/luks-root") leads to the device's node.
    void alias(const std::string& name, const std::filesystem::path& device) {
        link(root_ / "dev" / device.filename(), root_ / "dev" / name);
    }
    // A mounted btrfs with these devices.
    void btrfs(const std::string& fsid, std::initializer_list<std::filesystem::path> devices) {
        for (const auto& d : devices) link(d, sys_ / "fs" / "btrfs" / fsid / "devices" / d.filename());
    }
    // mountinfo's lines.
    void mounts(std::string_view text) { std::ofstream(root_ / "mountinfo") << text; }

private:
    static void link(const std::filesystem::path& target, const std::filesystem::path& at) {
        namespace fs = std::filesystem;
        fs::create_directories(at.parent_path());
        fs::create_symlink(fs::relative(target, at.parent_path()), at);
    }

    std::filesystem::path root_;
    std::filesystem::path sys_ = root_ / "sys";
};

}  // namespace dovar::test_support
