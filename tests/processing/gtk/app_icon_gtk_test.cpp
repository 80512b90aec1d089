// app_icon's rendering through GIO and GTK's icon theme on an X server of its
// own, over desktop entries and icons in private XDG folders: a themed PNG,
// an SVG-only icon and an absolute non-square one, each at 64 pixels.

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "../../support/temp_data_folder.h"
#include "dovar/account/avatar.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/platform/desktop_entry.hpp"
#include "dovar/platform/main_queue.hpp"
#include "dovar/processing/app_icon.hpp"

namespace {

namespace fs = std::filesystem;

// Stays empty until main has made the folder, so nothing may build a path from it before that.
fs::path g_xdg;  // XDG_DATA_HOME is g_xdg/home, XDG_DATA_DIRS starts with g_xdg/share

// An ofstream does not create missing folders, so the parents are made first. An existing file is
// replaced.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Runs ImageMagick's convert to draw a one-colour image. The PNG32: prefix forces full colour with
// alpha, where a single colour could otherwise be stored as a small palette image.
void make_png(const fs::path& path, const std::string& geometry) {
    fs::create_directories(path.parent_path());
    const std::string command = "convert -size " + geometry + " 'xc:#d04020' PNG32:" + path.string();
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
}

// The id is both the file name and the shown name. The icon is either a name to look up in the
// theme or an absolute path, as for the wide icon.
void write_entry(const std::string& id, const std::string& icon) {
    write_text(g_xdg / "home/applications" / (id + ".desktop"),
               "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=true\nIcon=" + icon + "\n");
}

// GTK on a thread of its own, the program's UI main thread for the renderer.
class GtkLoop : public ::testing::Environment {
public:
    // GTK has to be used from the thread that initialised it, so initialisation and the loop share
    // one thread. SetUp waits for the promise, which it can hand over by reference because get()
    // does not return before the value is set.
    void SetUp() override {
        std::promise<bool> started;
        auto ready = started.get_future();
        thread_ = std::thread([this, &started] {
            const bool ok = gtk_init_check(nullptr, nullptr) != FALSE;
            loop_ = g_main_loop_new(nullptr, FALSE);
            main_id_ = std::this_thread::get_id();
            // Set after loop_ and main_id_, so both are written before SetUp goes on and before
            // the dispatcher reads them from another thread.
            started.set_value(ok);
            if (ok) g_main_loop_run(loop_);
        });
        ASSERT_TRUE(ready.get()) << "no X display";
        // The first function tells whether the caller is already on the GTK thread, and the second
        // posts work to it. The tests call from gtest's thread, where the first answers false.
        dovar::platform::MainThreadDispatch dispatch{
            [this] { return std::this_thread::get_id() == main_id_; },
            [this](std::move_only_function<void()> fn) { return queue_.post(std::move(fn), nullptr, G_PRIORITY_DEFAULT); },
        };
        dovar::platform::install_app_icon_renderer(dovar::platform::make_gtk_icon_renderer(dispatch));
    }
    // The renderer goes first so that no new work is asked for, then the queue closes, and then
    // the loop ends. Joining comes last because the thread returns once the loop has quit.
    void TearDown() override {
        dovar::platform::install_app_icon_renderer(nullptr);
        queue_.close();
        if (loop_ != nullptr) g_main_loop_quit(loop_);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::thread::id main_id_;
    dovar::platform::MainQueue queue_;
};

// A missing URL, another prefix, bad base64 and an undecodable image all give nullopt, so the test
// has one thing to assert.
std::optional<dovar::account::RgbaImage> png_of(const std::optional<std::string>& url) {
    const std::string prefix = "data:image/png;base64,";
    if (!url || !url->starts_with(prefix)) return std::nullopt;
    const auto png = dovar::base64_decode(dovar::Base64::Standard, url->substr(prefix.size()));
    if (!png) return std::nullopt;
    auto image = dovar::account::decode_image(*png);
    if (!image) return std::nullopt;
    return std::move(*image);
}

TEST(app_icon_gtk, RendersThemedSvgAndAbsoluteIconsAt64) {
    dovar::test_support::TempDataFolder data("dovar-app-icon-gtk");
    // The longer side becomes 64: 128 x 32 is halved to 64 x 16, and 48 x 48 grows by 4/3 to 64 x
    // 64.
    const struct {
        const char* id;
        std::uint32_t width, height;
    } cases[] = {
        {"org.example.Fixture", 64, 64},  // 48 x 48 in hicolor, scaled up
        {"org.example.Vector", 64, 64},   // SVG only
        {"org.example.Wide", 64, 16},     // absolute 128 x 32: the aspect kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto url = dovar::processing::load_app_icon(c.id);
        const auto image = png_of(url);
        ASSERT_TRUE(image.has_value()) << url.value_or("null");
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
        // The rendered icon is also kept as a PNG named after the id.
        EXPECT_TRUE(fs::is_regular_file(data.data() / "cache/icons" / (std::string(c.id) + ".png")));
    }
    // The first id has no desktop entry, while the second has one whose icon is not installed.
    // Neither may leave a cached file.
    for (const char* none : {"org.example.NotThere", "org.example.NoSuchIcon"}) {
        SCOPED_TRACE(none);
        EXPECT_EQ(dovar::processing::load_app_icon(none), std::nullopt);
        EXPECT_FALSE(fs::exists(data.data() / "cache/icons" / (std::string(none) + ".png")));
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // mkdtemp writes the final name over the X characters in place, so the path is taken from tmpl
    // after the call.
    std::string tmpl = (fs::temp_directory_path() / "dovar-xdg-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    g_xdg = tmpl;
    // Before GIO or GTK read them.
    ::setenv("XDG_DATA_HOME", (g_xdg / "home").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", ((g_xdg / "share").string() + ":/usr/share").c_str(), 1);
    make_png(g_xdg / "home/icons/hicolor/48x48/apps/org.example.Fixture.png", "48x48");
    write_text(g_xdg / "share/icons/hicolor/scalable/apps/org.example.Vector.svg",
               R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16" fill="#2060d0"/></svg>)");
    make_png(g_xdg / "wide.png", "128x32");
    write_entry("org.example.Fixture", "org.example.Fixture");
    write_entry("org.example.Vector", "org.example.Vector");
    write_entry("org.example.Wide", (g_xdg / "wide.png").string());
    write_entry("org.example.NoSuchIcon", "org.example.NotInstalled");
    ::testing::AddGlobalTestEnvironment(new GtkLoop);
    // The environment's SetUp starts GTK in here, after the variables, icons and entries are in
    // place. gtest owns and deletes the environment object.
    const int result = RUN_ALL_TESTS();
    // With an error code, a failed cleanup neither throws nor changes the test result.
    std::error_code ignored;
    fs::remove_all(g_xdg, ignored);
    return result;
}
