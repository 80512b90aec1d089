/*
 * Checks how the data folder is resolved and shared between threads. While no folder is set,
 * data_folder() and data_path() follow default_data_folder(), which the tests steer through HOME
 * and XDG_DATA_HOME. set_data_folder() overrides that default and clear_data_folder() brings it
 * back. The last test swaps the folder on one thread while four others read it through
 * data_path().
 */
#include "dovar/platform/data_folder.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dovar {
namespace {

namespace fs = std::filesystem;

// Saves HOME and XDG_DATA_HOME and puts them back after each test; the data
// folder starts and ends unset.
class DataFolder : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
            const char* v = std::getenv(name);
            // An unset variable is kept as nullopt and an empty one as an empty string, so
            // TearDown can tell unsetenv from setenv. The text is copied because a later setenv
            // may invalidate the pointer from getenv.
            saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
        }
        clear_data_folder();
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) set_env(name.c_str(), value ? value->c_str() : nullptr);
        clear_data_folder();
    }
    static void set_env(const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    static std::optional<fs::path> password_home() {
        const passwd* pw = getpwuid(getuid());
        // Without an entry, or with a home that does not start with a slash, the result is nullopt
        // and the test that needs it is skipped.
        if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') return std::nullopt;
        return fs::path(pw->pw_dir);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DataFolder, DefaultFollowsXdgThenHomeThenThePasswordEntry) {
    set_env("HOME", "/home/tester");

    set_env("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(default_data_folder(), fs::path("/srv/data/org.kelpwerk.dovar-voice"));

    // None of these starts with a slash, so XDG_DATA_HOME counts as unset and HOME decides; the
    // tilde is not expanded.
    for (const char* ignored : {"relative/data", "./data", "~/data", ""}) {
        set_env("XDG_DATA_HOME", ignored);
        EXPECT_EQ(default_data_folder(), fs::path("/home/tester/.local/share/org.kelpwerk.dovar-voice")) << ignored;
    }

    set_env("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(default_data_folder(), fs::path("/home/tester/.local/share/org.kelpwerk.dovar-voice"));
}

TEST_F(DataFolder, WithoutAnAbsoluteHomeThePasswordEntryServes) {
    const auto home = password_home();
    if (!home) GTEST_SKIP() << "this user has no password entry with a home folder";
    const fs::path expected = *home / ".local/share/org.kelpwerk.dovar-voice";

    set_env("XDG_DATA_HOME", nullptr);
    set_env("HOME", nullptr);
    EXPECT_EQ(default_data_folder(), expected);
    set_env("HOME", "relative-home");
    EXPECT_EQ(default_data_folder(), expected);
    set_env("XDG_DATA_HOME", "data");
    EXPECT_EQ(default_data_folder(), expected);
}

TEST_F(DataFolder, DataPathJoinsTheFolderAndCreatesNothing) {
    const fs::path base = fs::temp_directory_path() / ("dovar-data-folder-test-" + std::to_string(getpid()));
    set_env("XDG_DATA_HOME", base.c_str());

    // Not set yet: the default stands in.
    EXPECT_EQ(data_path("vorgaenge"), base / "org.kelpwerk.dovar-voice" / "vorgaenge");

    const fs::path folder = base / "chosen";
    set_data_folder(folder);
    EXPECT_EQ(data_folder(), folder);
    EXPECT_EQ(data_path("vorgaenge"), folder / "vorgaenge");
    EXPECT_EQ(data_path("profil/aktivitaet.bin"), folder / "profil" / "aktivitaet.bin");
    // Joining with a plain operator/ would let the absolute right-hand side replace the folder and
    // give /settings.json, so the leading slash must not take part in the join.
    EXPECT_EQ(data_path("/settings.json"), folder / "settings.json");
    // A path with a trailing slash compares unequal to one without, so an empty name must give the
    // folder itself.
    EXPECT_EQ(data_path(""), folder);
    EXPECT_FALSE(fs::exists(base));

    clear_data_folder();
    EXPECT_EQ(data_folder(), base / "org.kelpwerk.dovar-voice");
}

TEST_F(DataFolder, ReadersSeeEitherTheOldOrTheNewFolder) {
    set_env("XDG_DATA_HOME", "/a");
    set_data_folder("/first");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const fs::path p = data_path("x");
                // Anything but the two values counts as bad, be it a mix of both or the default
                // under /a, which would mean a moment with no folder set.
                if (p != fs::path("/first/x") && p != fs::path("/second/x")) ++bad;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) set_data_folder(i % 2 ? "/first" : "/second");
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace dovar
