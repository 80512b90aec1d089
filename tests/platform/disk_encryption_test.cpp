// The data folder's disk encryption from /sys (a fixture tree laid out as the
// kernel does) and the desktop's disk tool started through its desktop entry.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "dovar/platform/disk_encryption.hpp"

namespace dovar::platform {
namespace {

namespace fs = std::filesystem;

class disk_encryption : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "dovar-disk-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "dev" / "block");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A device directory under devices/, reachable as dev/block/<number>.
    fs::path device(const std::string& path, const std::string& number, const std::string& dm_uuid = {}) {
        const fs::path dir = root_ / "devices" / path;
        fs::create_directories(dir);
        if (!dm_uuid.empty()) {
            fs::create_directories(dir / "dm");
            std::ofstream(dir / "dm" / "uuid") << dm_uuid << "\n";
        }
        fs::create_directory_symlink(fs::relative(dir, root_ / "dev" / "block"), root_ / "dev" / "block" / number);
        return dir;
    }
    static void built_on(const fs::path& upper, const fs::path& lower) {
        fs::create_directories(upper / "slaves");
        fs::create_directory_symlink(fs::relative(lower, upper / "slaves"), upper / "slaves" / lower.filename());
    }

    fs::path root_;
};

TEST_F(disk_encryption, TheBlockDeviceStackTellsIt) {
    device("pci0000:00/block/sda/sda1", "8:1");
    const fs::path luks_part = device("pci0000:00/block/sda/sda2", "8:2");
    const fs::path crypt = device("virtual/block/dm-0", "254:0", "CRYPT-LUKS2-0123456789abcdef-root");
    built_on(crypt, luks_part);
    const fs::path lvm = device("virtual/block/dm-1", "254:1", "LVM-abcdef");
    built_on(lvm, crypt);
    const fs::path plain_lvm = device("virtual/block/dm-2", "254:2", "LVM-plain");
    built_on(plain_lvm, root_ / "devices/pci0000:00/block/sda/sda1");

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
        EXPECT_EQ(block_device_encrypted(root_, c.major, c.minor), c.encrypted) << c.what;
    }
}

TEST_F(disk_encryption, AFolderThatCannotBeReadIsUnknown) {
    EXPECT_EQ(folder_encrypted_on_disk(root_ / "missing"), std::nullopt);
    EXPECT_EQ(folder_encrypted_on_disk("/proc"), std::nullopt);  // no block device beneath
}

// GLib reads the application folders once per process: each case sets them first.
class disk_tool : public disk_encryption {
protected:
    void SetUp() override {
        disk_encryption::SetUp();
        ::setenv("XDG_DATA_HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root_ / "system").c_str(), 1);
        fs::create_directories(root_ / "home" / "applications");
    }
};

TEST_F(disk_tool, StartsTheInstalledDiskTool) {
    const fs::path started = root_ / "started";
    std::ofstream(root_ / "home" / "applications" / "org.kde.partitionmanager.desktop")
        << "[Desktop Entry]\nType=Application\nName=Partitions\nExec=/bin/touch " << started.string() << "\n";
    ASSERT_TRUE(open_disk_tool());
    for (int i = 0; i < 500 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(started));
}

TEST_F(disk_tool, NoDiskToolIsAnError) {
    const auto opened = open_disk_tool();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "E-APP-01");
}

}  // namespace
}  // namespace dovar::platform
