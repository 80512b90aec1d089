/*
 * Gives sync tests a common starting state and small helpers for keys, files and command lines.
 * The sync code keeps its journal, state, keys and shadows in process-wide caches, so the fixture
 * empties them before and after each test. It then sets a fake clock and installs the sync
 * services; tear-down removes the services first and the clock last, while the clock object still
 * exists.
 */
#pragma once
// A private data folder, a frozen wall clock and fresh sync caches for each test.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/hex.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/storage/cache_drop_testing.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/hlc.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/service.hpp"
#include "dovar/sync/state.hpp"
#include "../support/temp_data_folder.h"

namespace dovar::sync_test {

inline std::vector<std::uint8_t> unhex(std::string_view text) {
    auto bytes = hex_decode(text);
    EXPECT_TRUE(bytes.has_value()) << text;
    return bytes.value_or(std::vector<std::uint8_t>{});
}

inline Key32 key_of(std::string_view hex) {
    const auto b = unhex(hex);
    EXPECT_EQ(b.size(), 32u);
    Key32 k;
    // The smaller length bounds the copy, so a wrong-sized input fails the expectation above
    // without reading or writing past either buffer.
    std::copy_n(b.begin(), std::min<std::size_t>(32, b.size()), k.data());
    return k;
}

inline Key32 filled_key(std::uint8_t byte) {
    std::array<std::uint8_t, 32> b;
    b.fill(byte);
    return Key32(b);
}

inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard output of a command line; empty when it fails to start.
inline std::string run_command(const std::string& command) {
    // The exit status is not passed on: a command that runs and fails still returns what it
    // printed.
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Members of the process-wide state that outlive a test's folder; a leftover would describe files
// that are gone.
inline void reset_sync_side() {
    sync::testing::reset_sync_journal();
    sync::drop_sync_state();
    sync::drop_sync_key_cache();
    sync::drop_entity_key_cache();
    sync::drop_shadow_cache();
}

class SyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_sync_side();
        sync::testing::set_sync_wall_clock(&clock_);
        sync::install_sync_services();
    }
    void TearDown() override {
        sync::uninstall_sync_services();
        storage::testing::reset_cache_drops();
        reset_sync_side();
        sync::testing::set_sync_wall_clock(nullptr);
    }

    const std::filesystem::path& data() const { return folder_.data(); }
    FakeClock& clock() { return clock_; }

    test_support::TempDataFolder folder_{"dovar-sync"};
    FakeClock clock_{1'700'000'000'000};
};

}  // namespace dovar::sync_test
