/*
 * Checks how links of the program's own scheme become routes, and what handling one does to the
 * main window, the emitted events, the diagnostics log and the pending uninstall reason. A wrapper
 * shell supplies the launch links and keeps the listener that setup registers, so a test can
 * deliver payloads by hand; window and event calls go on to a headless shell, where the results
 * are read. The diagnostics writer and the uninstall slot outlive a single test, so the fixture
 * resets both before and after each one.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/headless_shell.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/platform/trash.hpp"
#include "dovar/shell/app.hpp"
#include "dovar/shell/deep_links.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_export.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/keychain.hpp"
#include "../support/temp_data_folder.h"

namespace dovar::shell {
namespace {

namespace fs = std::filesystem;
using platform::HeadlessShell;
using Emitted = HeadlessShell::Emitted;

// A headless shell with a deep-link facility the test drives.
class LinkShell final : public platform::Shell {
public:
    HeadlessShell inner;
    // Set when setup registers its handler and empty until then, so a test checks it before
    // calling it with a payload.
    platform::DeepLinkHandler listener;
    int listened = 0;
    // Returned as a copy on each request. It starts as an empty list, and a test may put links or
    // an error here before it runs setup.
    Result<std::vector<std::string>> launch = std::vector<std::string>{};
    int launch_asked = 0;

    void listen_deep_links(platform::DeepLinkHandler handler) override {
        ++listened;
        listener = std::move(handler);
    }
    Result<std::vector<std::string>> deep_link_launch_urls() override {
        ++launch_asked;
        return launch;
    }

    // From here on each override just passes its arguments to inner, so window states and emitted
    // events have to be read from inner and not from this wrapper.
    void set_arguments(std::vector<std::string> a) override { inner.set_arguments(std::move(a)); }
    void register_plugin(std::string_view n) override { inner.register_plugin(n); }
    void set_menu_event_handler(platform::MenuEventHandler h) override { inner.set_menu_event_handler(std::move(h)); }
    void register_async_uri_scheme(std::string_view s, platform::SchemeHandler h) override {
        inner.register_async_uri_scheme(s, std::move(h));
    }
    void set_setup_hook(platform::SetupHook h) override { inner.set_setup_hook(std::move(h)); }
    void set_window_event_handler(platform::WindowEventHandler h) override {
        inner.set_window_event_handler(std::move(h));
    }
    void set_command_handler(platform::CommandHandler h) override { inner.set_command_handler(std::move(h)); }
    void set_termination_handler(std::function<void(Shell&)> h) override {
        inner.set_termination_handler(std::move(h));
    }
    Status build(platform::AppContext c) override { return inner.build(std::move(c)); }
    Result<std::int32_t> run(platform::RunEventHandler h) override { return inner.run(std::move(h)); }
    bool request_exit(std::int32_t c) override { return inner.request_exit(c); }
    bool on_main_thread() const override { return inner.on_main_thread(); }
    bool post_to_main(std::move_only_function<void()> fn) override { return inner.post_to_main(std::move(fn)); }
    Status emit_all(std::string_view e, std::string_view p) override { return inner.emit_all(e, p); }
    Status emit_to(std::string_view l, std::string_view e, std::string_view p) override {
        return inner.emit_to(l, e, p);
    }
    bool has_window(std::string_view l) override { return inner.has_window(l); }
    Status show_window(std::string_view l) override { return inner.show_window(l); }
    Status hide_window(std::string_view l) override { return inner.hide_window(l); }
    Status unminimize_window(std::string_view l) override { return inner.unminimize_window(l); }
    Status focus_window(std::string_view l) override { return inner.focus_window(l); }
    Result<bool> window_visible(std::string_view l) override { return inner.window_visible(l); }
    Result<bool> window_minimized(std::string_view l) override { return inner.window_minimized(l); }
    Status show_notification(std::string_view t, std::string_view b) override {
        return inner.show_notification(t, b);
    }
};

class deep_links : public ::testing::Test {
protected:
    void SetUp() override {
        // The data folder comes first, because the log directory is made inside it and the writer
        // is reset only once both are there.
        folder_.emplace("dovar-links");
        ASSERT_FALSE(folder_->root().empty());
        root_ = folder_->root();
        fs::create_directories(root_ / "diagnose");
        storage::testing::reset_diagnostics_writer();
        (void)platform::take_pending_uninstall_reason();
        ASSERT_TRUE(shell_.build(build_app_context()));
        ASSERT_TRUE(shell_.inner.window_state("main"));
        // The window has to start hidden; otherwise main_in_front() could be true without any link
        // having been handled.
        ASSERT_FALSE(shell_.inner.window_state("main")->visible);
    }
    void TearDown() override {
        (void)platform::take_pending_uninstall_reason();
        // The writer is reset while its folder still exists; only then is the folder given up.
        storage::testing::reset_diagnostics_writer();
        folder_.reset();
    }

    // Needs all three at once: visible, focused and not minimized. A missing window counts as not
    // in front.
    bool main_in_front() {
        const auto state = shell_.inner.window_state("main");
        return state && state->visible && state->focused && !state->minimized;
    }

    // The actions of the diagnostics log; empty when nothing was written.
    std::vector<std::string> logged_actions() {
        std::vector<std::string> out;
        // Tells "nothing logged" apart from a log that cannot be read, since the read below must
        // succeed. is_empty throws if the directory is missing, so this relies on SetUp having
        // created it.
        if (fs::is_empty(root_ / "diagnose")) return out;
        auto log = storage::read_diagnostic_log();
        EXPECT_TRUE(log.has_value());
        if (!log) return out;
        for (std::size_t i = 0; i < log->size(); ++i) out.emplace_back((*log)[i].event);
        return out;
    }

    // Builds the expected event. The payload is JSON text, so the view name carries its own
    // quotes: settings becomes "settings" with the quotes included. The first field stays empty,
    // as in the uninstall event below.
    static Emitted navigate(std::string_view view) {
        return {"", "navigate", "\"" + std::string(view) + "\""};
    }

    std::optional<test_support::TempDataFolder> folder_;
    fs::path root_;
    LinkShell shell_;
};

// The table fixes the matching rules. Only the first path segment counts, so
// settings/advanced/more opens settings, and a query is cut off, so diagnostics?x opens
// diagnostics. Names are case-sensitive and must match in full: Settings and tests both fall back
// to overview. The two slashes are needed for a named view, since rozadezovu:settings also gives
// overview. A repeated scheme prefix is skipped.
TEST(deep_links_routes, route_table) {
    // The link, and the view it opens ("" for the uninstall flow, none: ignored).
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"rozadezovu://settings", "settings"},
        {"rozadezovu:///settings", "settings"},
        {"rozadezovu://settings/advanced/more", "settings"},
        {"rozadezovu://settings?tab=audio", "settings"},
        {"rozadezovu://einstellungen", "settings"},
        {"rozadezovu://Settings", "overview"},
        {"rozadezovu:settings", "overview"},
        {"rozadezovu://", "overview"},
        {"rozadezovu:", "overview"},
        {"rozadezovu://rozadezovu://models", "models"},
        {"rozadezovu://modelle", "models"},
        {"rozadezovu://aufnahmen", "library"},
        {"rozadezovu://recordings", "library"},
        {"rozadezovu://library", "library"},
        {"rozadezovu://diagnose", "diagnostics"},
        {"rozadezovu://diagnostics?x", "diagnostics"},
        {"rozadezovu://datenschutz", "privacy"},
        {"rozadezovu://privacy/", "privacy"},
        {"rozadezovu://test", "settings-test"},
        {"rozadezovu://testen", "settings-test"},
        {"rozadezovu://tests", "overview"},
        {"rozadezovu://?view=models", "overview"},
        {"rozadezovu://uninstall", ""},
        {"rozadezovu://uninstall?now", ""},
        {"rozadezov", std::nullopt},
        {"ROZADEZOVU://settings", std::nullopt},
        {"https://example.com/settings", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, expected] : cases) {
        SCOPED_TRACE(url);
        // Two results can be empty here, with different meanings: no route means the link is not
        // ours, while a route without a view is the uninstall flow, written as "" in the table.
        const auto route = deep_link_route(url);
        ASSERT_EQ(route.has_value(), expected.has_value());
        // Past this line expected holds a value too, because the assertion above required both to
        // agree, so it can be dereferenced.
        if (!route) continue;
        EXPECT_EQ(deep_link_view(*route).value_or(""), *expected);
    }
}

TEST_F(deep_links, a_link_logs_once_brings_the_window_forward_and_navigates) {
    handle_deep_link(shell_, "rozadezovu://settings?secret=never-logged");
    EXPECT_TRUE(main_in_front());
    EXPECT_EQ(shell_.inner.emitted(), (std::vector<Emitted>{navigate("settings")}));
    const auto actions = logged_actions();
    ASSERT_EQ(actions.size(), 1u);
    // The whole entry is compared, so any part of the link in the log, such as the query value,
    // would fail the test.
    EXPECT_EQ(actions[0], R"({"type":"ui","action":"deeplink.open"})");
    // An ordinary link must leave the uninstall slot empty.
    EXPECT_EQ(platform::take_pending_uninstall_reason(), std::nullopt);
}

TEST_F(deep_links, a_foreign_link_does_nothing_and_writes_no_diagnostics) {
    // The second link lacks the last letters and the colon of the scheme, so a loose prefix test
    // would wrongly accept it.
    for (std::string_view url : {"https://example.com/settings", "rozadezov", "mailto:x@example.com"}) {
        handle_deep_link(shell_, url);
    }
    EXPECT_TRUE(shell_.inner.emitted().empty());
    EXPECT_FALSE(shell_.inner.window_state("main")->visible);
    EXPECT_TRUE(logged_actions().empty());
}

TEST_F(deep_links, uninstall_sets_the_slot_shows_the_window_and_emits_no_navigate) {
    handle_deep_link(shell_, "rozadezovu://uninstall");
    EXPECT_TRUE(main_in_front());
    // The only event expected is the request itself; a navigate event next to it would make the
    // lists differ.
    EXPECT_EQ(shell_.inner.emitted(), (std::vector<Emitted>{{"", "uninstall-request", "\"uninstall\""}}));
    EXPECT_EQ(logged_actions().size(), 1u);
    // The request survives for a front-end that was not listening yet.
    EXPECT_EQ(platform::take_pending_uninstall_reason(), "uninstall");
}

TEST_F(deep_links, setup_handles_launch_links_once_then_each_payload_in_order) {
    // A foreign link sits between two good ones: it must be skipped without stopping the one after
    // it, and the order must hold.
    shell_.launch = std::vector<std::string>{"rozadezovu://models", "https://elsewhere", "rozadezovu://library"};
    ASSERT_TRUE(setup_deep_links(shell_));
    EXPECT_EQ(shell_.listened, 1);
    EXPECT_EQ(shell_.launch_asked, 1);
    EXPECT_EQ(shell_.inner.emitted(), (std::vector<Emitted>{navigate("models"), navigate("library")}));
    ASSERT_TRUE(shell_.listener);

    // A payload is a JSON array of links, and each link in it is handled in turn, just like the
    // launch links.
    shell_.listener(shell_, R"(["rozadezovu://privacy","rozadezovu://settings"])");
    // Malformed payloads are ignored whole.
    for (std::string_view bad : {R"("rozadezovu://models")", R"({"url":"rozadezovu://models"})",
                                 R"(["rozadezovu://models",3])", R"(["rozadezovu://models","no url"])", "[", ""}) {
        // Two of the bad payloads start with a valid models link. If links were handled while the
        // array was still being checked, an extra models event would show up in the list below.
        shell_.listener(shell_, bad);
    }
    // An empty array is well formed but holds no link, so it adds no event.
    shell_.listener(shell_, "[]");
    EXPECT_EQ(shell_.inner.emitted(), (std::vector<Emitted>{navigate("models"), navigate("library"),
                                                             navigate("privacy"), navigate("settings")}));
    // Two launch links and two from the good payload make four entries; the foreign link and the
    // malformed payloads add none.
    EXPECT_EQ(logged_actions().size(), 4u);
}

TEST_F(deep_links, a_facility_error_or_no_launch_links_is_no_failure) {
    // Stands for a platform that cannot report its launch links. Setup must still succeed and
    // simply has nothing to open.
    shell_.launch = std::unexpected(app_error(ErrorCode::E_APP_01));
    EXPECT_TRUE(setup_deep_links(shell_));
    EXPECT_TRUE(shell_.inner.emitted().empty());
    // The base shell offers no facility at all.
    HeadlessShell plain;
    EXPECT_TRUE(setup_deep_links(plain));
    EXPECT_TRUE(logged_actions().empty());
}

}  // namespace
}  // namespace dovar::shell
