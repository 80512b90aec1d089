// The data folder's disk encryption from /sys (a fixture tree laid out as the
// kernel does) and the desktop's disk tool started through its desktop entry.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "../support/sys_tree.h"
#include "dovar/platform/disk_encryption.hpp"

namespace dovar::platform {
namespace {

namespace fs = std::filesystem;

// Builds a fresh fixture tree for each test. tree_ is optional because it needs root_, which is
// known only after mkdtemp.
class disk_encryption : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a writable buffer; the
        // string then holds the created path.
        std::string tmpl = (fs::temp_directory_path() / "dovar-disk-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        tree_.emplace(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // number is major:minor as text, so "8:1" is what the cases ask for as major 8, minor 1.
    fs::path device(const std::string& path, const std::string& number, const std::string& dm_uuid = {}) {
        return tree_->device(path, number, dm_uuid);
    }
    static void built_on(const fs::path& upper, const fs::path& lower) {
        test_support::SysTree::built_on(upper, lower);
    }

    fs::path root_;
    std::optional<test_support::SysTree> tree_;
};

TEST_F(disk_encryption, TheBlockDeviceStackTellsIt) {
    device("pci0000:00/block/sda/sda1", "8:1");
    const fs::path luks_part = device("pci0000:00/block/sda/sda2", "8:2");
    // The CRYPT- prefix of the device-mapper UUID marks the mapping as encrypted; dm-1 and dm-2
    // both start with LVM- and differ in what they are built on.
    const fs::path crypt = device("virtual/block/dm-0", "254:0", "CRYPT-LUKS2-0123456789abcdef-root");
    built_on(crypt, luks_part);
    const fs::path lvm = device("virtual/block/dm-1", "254:1", "LVM-abcdef");
    built_on(lvm, crypt);
    const fs::path plain_lvm = device("virtual/block/dm-2", "254:2", "LVM-plain");
    built_on(plain_lvm, tree_->sys() / "devices/pci0000:00/block/sda/sda1");

    // nullopt means unknown and is kept apart from false. The search goes down the stack: dm-1
    // sits on dm-0 and gives true, while sda2 gives false although an encrypted mapping lies on
    // top of it.
    const struct {
        const char* what;
        unsigned major, minor;
        std::optional<bool> encrypted;
    } cases[] = {
        {"a plain partition", 8, 1, false},
        {"the partition under LUKS itself", 8, 2, false},
        {"a LUKS mapping", 254, 0, true},
        {"LVM on LUKS", 254, 1, true},
        {"LVM on a plain partition", 254, 2, false},
        {"a device /sys does not show", 7, 3, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(block_device_encrypted(tree_->sys(), c.major, c.minor), c.encrypted) << c.what;
    }
}

// A file system on an anonymous device (btrfs above all) is traced through
// the source of the data folder's mount; a btrfs through all its devices.
TEST_F(disk_encryption, TheMountTellsItForAnonymousDevices) {
    const fs::path sda1 = device("pci0000:00/block/sda/sda1", "8:1");
    const fs::path sda2 = device("pci0000:00/block/sda/sda2", "8:2");
    const fs::path root_crypt = device("virtual/block/dm-0", "254:0", "CRYPT-LUKS2-0123456789abcdef-root");
    built_on(root_crypt, sda2);
    const fs::path plain_lvm = device("virtual/block/dm-2", "254:2", "LVM-plain");
    built_on(plain_lvm, sda1);
    const fs::path sdb1 = device("pci0000:00/block/sdb/sdb1", "8:17");
    const fs::path sdb2 = device("pci0000:00/block/sdb/sdb2", "8:18");
    const fs::path pool_crypt = device("virtual/block/dm-3", "254:3", "CRYPT-LUKS2-fedcba9876543210-pool");
    built_on(pool_crypt, sdb1);
    tree_->alias("mapper/luks-root", root_crypt);
    tree_->alias("mapper/vg-plain", plain_lvm);
    tree_->alias("mapper/luks-pool", pool_crypt);
    tree_->alias("disk/by-uuid/2f0c", sda1);
    tree_->btrfs("6e1b0b1c-root", {root_crypt});
    tree_->btrfs("9a6d2e44-home", {sda1});
    // The pool spans an encrypted mapping and the plain sdb2. One plain device is enough for
    // false, since data may lie on it unencrypted.
    tree_->btrfs("c3a1f7d0-pool", {pool_crypt, sdb2});
    // The lines have a varying number of optional fields (shared:1 or none) before the lone dash,
    // so type and source have to be found from the dash onwards. A space in a mount point is
    // written as an octal escape. Major 0 marks the anonymous devices.
    tree_->mounts(
        "21 1 0:31 /@ / rw,relatime shared:1 - btrfs /dev/mapper/luks-root rw,subvol=/@\n"
        "22 21 0:32 /@home /home rw,relatime shared:2 - btrfs /dev/disk/by-uuid/2f0c rw,subvol=/@home\n"
        "23 21 0:33 / /srv/my\\040data rw - btrfs /dev/mapper/vg-plain rw\n"
        "24 21 0:34 / /pool rw - btrfs /dev/mapper/luks-pool rw\n"
        "25 21 0:35 / /mnt/net rw - nfs4 server:/export rw\n"
        "26 21 0:36 / /mnt/gone rw - btrfs /dev/mapper/gone rw\n"
        "27 22 0:37 / /home/anna rw - ecryptfs /home/anna/.Private rw,ecryptfs_sig=0123\n"
        "28 21 0:38 / /tmp rw,nosuid - tmpfs tmpfs rw\n"
        "29 21 0:39 / /mnt/over rw - btrfs /dev/sda1 rw\n"
        "30 29 0:40 / /mnt/over rw - btrfs /dev/mapper/luks-root rw\n");

    // /home/bob falls under /home, whose source leads by alias to sda1, so false. /homework is no
    // child of /home and falls to /, so true. /mnt/over is mounted twice and the later line, with
    // parent 29, lies on top, so true. fscrypt and eCryptfs give true over plain storage. 254:2
    // gives false although the mount of /var/lib/dovar leads to LUKS, so a given device number
    // goes before the mount.
    const struct {
        const char* what;
        FolderFacts facts;
        std::optional<bool> encrypted;
    } cases[] = {
        {"btrfs on LUKS", {.path = "/var/lib/dovar"}, true},
        {"btrfs on a plain partition", {.path = "/home/bob/.local/share/dovar"}, false},
        {"a mount point that only starts alike", {.path = "/homework/dovar"}, true},
        {"a mount point with an escaped space", {.path = "/srv/my data/dovar"}, false},
        {"the mount point itself", {.path = "/srv/my data"}, false},
        {"btrfs over LUKS and a plain device", {.path = "/pool/dovar"}, false},
        {"a source that is gone", {.path = "/mnt/gone/dovar"}, std::nullopt},
        {"a network file system", {.path = "/mnt/net/dovar"}, std::nullopt},
        {"tmpfs", {.path = "/tmp/dovar"}, std::nullopt},
        {"the mount on top", {.path = "/mnt/over/dovar"}, true},
        {"eCryptfs over a plain home", {.path = "/home/anna/dovar", .fs_type = kEcryptfsMagic}, true},
        {"fscrypt on a plain partition", {.path = "/data/dovar", .fscrypt = true, .major = 8, .minor = 1}, true},
        {"a block device is asked directly", {.path = "/var/lib/dovar", .major = 254, .minor = 2}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(folder_encrypted(c.facts, tree_->roots()), c.encrypted) << c.what;
    }

    // With no mount table the answer is unknown, not a false that would call the folder plain.
    fs::remove(root_ / "mountinfo");
    EXPECT_EQ(folder_encrypted({.path = "/var/lib/dovar"}, tree_->roots()), std::nullopt) << "no mountinfo";
}

TEST_F(disk_encryption, AFolderThatCannotBeReadIsUnknown) {
    EXPECT_EQ(folder_encrypted_on_disk(root_ / "missing"), std::nullopt);
    EXPECT_EQ(folder_encrypted_on_disk("/proc"), std::nullopt);  // no block device beneath
}

// GLib reads the application folders once per process: each case sets them first.
class disk_tool : public disk_encryption {
protected:
    void SetUp() override {
        // The base SetUp fills root_, so it has to run before the paths below are built.
        disk_encryption::SetUp();
        ::setenv("XDG_DATA_HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root_ / "system").c_str(), 1);
        fs::create_directories(root_ / "home" / "applications");
    }
};

TEST_F(disk_tool, StartsTheInstalledDiskTool) {
    const fs::path started = root_ / "started";
    // The Exec line touches a file, which makes the start visible to the test without a real disk
    // tool.
    std::ofstream(root_ / "home" / "applications" / "org.kde.partitionmanager.desktop")
        << "[Desktop Entry]\nType=Application\nName=Partitions\nExec=/bin/touch " << started.string() << "\n";
    ASSERT_TRUE(open_disk_tool());
    // The tool runs as its own process and may finish after open_disk_tool returns, so the file is
    // polled for up to 500 x 10 ms = 5 s.
    for (int i = 0; i < 500 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(started));
}

TEST_F(disk_tool, NoDiskToolIsAnError) {
    // home/applications is empty and the system folder was not created, so there is no desktop
    // entry to find.
    const auto opened = open_disk_tool();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "E-APP-01");
}

}  // namespace
}  // namespace dovar::platform
