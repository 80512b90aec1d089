/*
 * Checks the one-time registration of the app's extensions: which tool calls are made and in what
 * order, and when the marker file, the notification and the log entry appear. The fixture passes
 * callbacks that record tool calls and notifications instead of making them, and a test can name
 * calls that shall fail. The marker in the data folder decides whether a later start does
 * anything, so several tests call the registration twice on the same folder. The last test runs
 * real processes to check exit statuses and works out the default folder from executable paths.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dovar/common/texts.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/shell/extensions.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_export.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/keychain.hpp"
#include "../support/temp_data_folder.h"

namespace dovar::shell {
namespace {

namespace fs = std::filesystem;

// A data folder, a bundle's "PlugIns" folder and a tool that only records.
class extension_registration : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.emplace("dovar-ext", "data");
        ASSERT_FALSE(folder_->root().empty());
        root_ = folder_->root();
        data_ = folder_->data();
        // Only the path is built here. The folder itself stays missing until a test creates it,
        // which the test without extensions depends on. The space in the bundle name ends up
        // unquoted in the recorded lines.
        plugins_ = root_ / "Dovar Ziror.app" / "Contents" / "PlugIns";
        fs::create_directories(data_ / "diagnose");
        storage::testing::reset_diagnostics_writer();
    }
    void TearDown() override {
        storage::testing::reset_diagnostics_writer();
        folder_.reset();
    }

    // Empty directories are enough, since the recording tool does not look inside them.
    void make_extensions() {
        for (const auto& e : kAppExtensions) fs::create_directories(plugins_ / e.folder);
    }

    // The callbacks capture the fixture and not the options object, so they stay usable after a
    // temporary options() is gone, and a change to failing_ takes effect on the next call.
    ExtensionRegistrationOptions options() {
        ExtensionRegistrationOptions o;
        o.extensions_folder = [this] { return std::optional<fs::path>(plugins_); };
        o.run_tool = [this](std::span<const std::string> args) {
            std::string line;
            // Joins the arguments with single spaces, so "-a" and a path become one line, "-a
            // path". Entries in failing_ must be written in just this form to match.
            for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
            runs_.push_back(line);
            // The call is recorded before its result is decided, so a failing call shows up in
            // runs_ as well.
            return !failing_.contains(line);
        };
        o.notify = [this](std::string title, std::string body) { notified_.push_back(title + " | " + body); };
        return o;
    }

    std::size_t logged() {
        if (fs::is_empty(data_ / "diagnose")) return 0;
        auto log = storage::read_diagnostic_log();
        EXPECT_TRUE(log.has_value());
        std::size_t n = 0;
        for (std::size_t i = 0; log && i < log->size(); ++i) {
            // Adds 0 or 1 for each entry, so entries of other actions in the same log do not
            // count.
            n += (*log)[i].event == R"({"type":"ui","action":"intake.extensions"})";
        }
        return n;
    }

    fs::path marker() const { return data_ / "extensions-registered"; }
    std::string add(std::string_view folder) const { return "-a " + (plugins_ / folder).string(); }

    std::optional<test_support::TempDataFolder> folder_;
    fs::path root_, data_, plugins_;
    std::vector<std::string> runs_;
    std::set<std::string> failing_;
    std::vector<std::string> notified_;
};

TEST_F(extension_registration, a_first_start_registers_both_once_and_the_second_does_nothing) {
    make_extensions();
    register_app_extensions(options());
    // The order matters: each extension is added by path first and then enabled by its identifier,
    // before the next one starts.
    EXPECT_EQ(runs_, (std::vector<std::string>{add("DovarQuickAction.appex"),
                                               "-e use -i org.kelpwerk.dovar-dediv.quick-action",
                                               add("DovarShare.appex"), "-e use -i org.kelpwerk.dovar-dediv.share"}));
    std::ifstream in(marker(), std::ios::binary);
    // The marker holds the single character 1 with no newline.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1");
    ASSERT_EQ(notified_.size(), 1u);
    EXPECT_EQ(notified_[0], tr("intake.native.extensions_title") + " | " + tr("intake.native.extensions_body"));
    EXPECT_NE(notified_[0].find("Quick Action"), std::string::npos) << notified_[0];
    EXPECT_EQ(logged(), 1u);

    // Only the tool calls are cleared. notified_ keeps growing over the test, so it must still be
    // 1 here and becomes 2 after the third start.
    runs_.clear();
    register_app_extensions(options());
    EXPECT_TRUE(runs_.empty());
    EXPECT_EQ(notified_.size(), 1u);
    EXPECT_EQ(logged(), 1u);

    // With the marker deleted by hand, the next start registers and notifies again.
    fs::remove(marker());
    register_app_extensions(options());
    // Two extensions with two calls each.
    EXPECT_EQ(runs_.size(), 4u);
    EXPECT_EQ(notified_.size(), 2u);
    EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(extension_registration, without_the_extensions_folder_nothing_runs) {
    register_app_extensions(options());
    // A plain file in its place is no folder either.
    fs::create_directories(plugins_.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before
    // registration looks at the path.
    std::ofstream(plugins_) << "x";
    register_app_extensions(options());
    EXPECT_TRUE(runs_.empty());
    EXPECT_TRUE(notified_.empty());
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(logged(), 0u);

    // The defaults of this machine: no bundle around the executable, no tool.
    ExtensionRegistrationOptions defaults;
    // Only the tool is replaced, so the default folder lookup stays in use and any call it led to
    // would be recorded, not run.
    defaults.run_tool = options().run_tool;
    register_app_extensions(defaults);
    EXPECT_TRUE(runs_.empty());
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(extension_registration, one_extension_is_enough_for_the_marker_and_the_notification) {
    make_extensions();
    failing_.insert(add("DovarQuickAction.appex"));
    register_app_extensions(options());
    // The failed add ends the work on that extension: its enable call is left out, which gives
    // three calls and not four, and the second extension is still registered in full.
    EXPECT_EQ(runs_, (std::vector<std::string>{add("DovarQuickAction.appex"), add("DovarShare.appex"),
                                               "-e use -i org.kelpwerk.dovar-dediv.share"}));
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_EQ(notified_.size(), 1u);
    // The failed one is not tried again.
    runs_.clear();
    // The marker was written for the one success, and it stops the whole run, the failed extension
    // included.
    register_app_extensions(options());
    EXPECT_TRUE(runs_.empty());
}

TEST_F(extension_registration, nothing_registered_writes_no_marker_and_a_missing_extension_is_skipped) {
    fs::create_directories(plugins_ / "DovarShare.appex");
    // Adding succeeds but enabling fails, and that does not count as registered. Without any
    // success there is no marker, so a later start may try again.
    failing_.insert("-e use -i org.kelpwerk.dovar-dediv.share");
    register_app_extensions(options());
    EXPECT_EQ(runs_, (std::vector<std::string>{add("DovarShare.appex"), "-e use -i org.kelpwerk.dovar-dediv.share"}));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(notified_.empty());
    EXPECT_EQ(logged(), 0u);
}

TEST(extension_registration_tool, exit_status_and_folders) {
    EXPECT_TRUE(run_extension_tool("/bin/sh", std::vector<std::string>{"-c", "exit 0"}));
    EXPECT_FALSE(run_extension_tool("/bin/sh", std::vector<std::string>{"-c", "exit 3"}));
    // The shell kills itself, so there is no exit status at all; this must count as failure just
    // like a non-zero status or a program that cannot be started.
    EXPECT_FALSE(run_extension_tool("/bin/sh", std::vector<std::string>{"-c", "kill -9 $$"}));
    EXPECT_FALSE(run_extension_tool("/nonexistent/pluginkit", {}));
    EXPECT_FALSE(run_extension_tool(kExtensionTool, std::vector<std::string>{"-a", "/tmp"}))
        << "no such tool on this system";

    // Goes up from the executable's directory to its parent and appends PlugIns:
    // Contents/MacOS/dovar-voice gives Contents/PlugIns. The same rule turns /usr/bin into
    // /usr/PlugIns, so a result does not mean that the folder exists.
    EXPECT_EQ(default_extensions_folder(fs::path("/Applications/D.app/Contents/MacOS/dovar-voice")),
              fs::path("/Applications/D.app/Contents/PlugIns"));
    EXPECT_EQ(default_extensions_folder(fs::path("/usr/bin/dovar-voice")), fs::path("/usr/PlugIns"));
    // There is no directory above the root to hold the folder, so the result is empty, as it is
    // for a bare file name or an unknown executable path.
    EXPECT_EQ(default_extensions_folder(fs::path("/dovar-voice")), std::nullopt);
    EXPECT_EQ(default_extensions_folder(fs::path("dovar-voice")), std::nullopt);
    EXPECT_EQ(default_extensions_folder(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace dovar::shell
