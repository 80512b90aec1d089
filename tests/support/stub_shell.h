#pragma once
// The base of the test shells: a desktop that starts, runs and ends at once,
// on one thread (every call is "on the main thread", posted work runs
// inline), with no windows and no notifications. A fake overrides what its
// tests record or script.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/platform/shell.hpp"

namespace dovar::test_support {

class StubShell : public platform::Shell {
public:
    // ---- Set-up and the run ----
    void set_arguments(std::vector<std::string>) override {}
    void register_plugin(std::string_view) override {}
    void set_menu_event_handler(platform::MenuEventHandler) override {}
    void register_async_uri_scheme(std::string_view, platform::SchemeHandler) override {}
    void set_setup_hook(platform::SetupHook) override {}
    void set_window_event_handler(platform::WindowEventHandler) override {}
    void set_command_handler(platform::CommandHandler) override {}
    void set_termination_handler(std::function<void(Shell&)>) override {}
    Status build(platform::AppContext) override { return {}; }
    Result<std::int32_t> run(platform::RunEventHandler) override { return 0; }
    bool request_exit(std::int32_t) override { return true; }
    bool on_main_thread() const override { return true; }
    bool post_to_main(std::move_only_function<void()> fn) override {
        fn();
        return true;
    }

    // ---- Events, windows and notifications: nothing there ----
    Status emit_all(std::string_view, std::string_view) override { return {}; }
    Status emit_to(std::string_view, std::string_view, std::string_view) override { return {}; }
    bool has_window(std::string_view) override { return false; }
    Status show_window(std::string_view) override { return {}; }
    Status hide_window(std::string_view) override { return {}; }
    Status unminimize_window(std::string_view) override { return {}; }
    Status focus_window(std::string_view) override { return {}; }
    Result<bool> window_visible(std::string_view) override { return fail(ErrorCode::E_APP_01); }
    Result<bool> window_minimized(std::string_view) override { return false; }
    Status show_notification(std::string_view, std::string_view) override { return {}; }
};

}  // namespace dovar::test_support
