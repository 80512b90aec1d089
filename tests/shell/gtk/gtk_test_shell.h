#pragma once
// The set-up the desktop shell's tests share: a shell of the test's own, the
// program's context with the recorder page in place of the front-end build,
// and the failures the driver thread finds, reported on the test's thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovar/shell/app.hpp"
#include "dovar/shell/frontend_assets.hpp"
#include "dovar/shell/gtk_shell.hpp"
#include "recorder_page.h"

namespace dovar::shell::testing {

// "org.kelpwerk.dovar-voice.<name><pid>", not the single instance, leaving
// the termination signals to the test.
inline std::shared_ptr<gtk::GtkShell> test_gtk_shell(std::string_view name) {
    gtk::GtkShellOptions options;
    options.application_id = "org.kelpwerk.dovar-voice." + std::string(name) + std::to_string(::getpid());
    options.single_instance = false;
    options.handle_termination_signals = false;
    return std::make_shared<gtk::GtkShell>(options);
}

// One main window of this size, the program's grants (listening to events is
// one of them) and the recorder page under the real policy.
inline platform::AppContext recorder_page_context(std::uint32_t width, std::uint32_t height, std::uint32_t min_width,
                                                  std::uint32_t min_height) {
    platform::AppContext context;
    context.product_name = "Dovar Ziror";
    context.windows.push_back({"main", "index.html", "Dovar Ziror", width, height, min_width, min_height, false});
    context.grants = build_app_context().grants;
    static auto pages = recorder_page_assets();
    context.frontend_assets = pages.assets();
    context.security_policy = std::string(kSecurityPolicy);
    return context;
}

// Checks made on the driver thread while the shell runs; `report()` turns
// them into test failures once that thread is joined.
class DriverChecks {
public:
    void operator()(bool ok, std::string what) {
        if (!ok) failures_.push_back(std::move(what));
    }
    void report() const {
        for (const std::string& f : failures_) ADD_FAILURE() << f;
    }

private:
    std::vector<std::string> failures_;
};

}  // namespace dovar::shell::testing
