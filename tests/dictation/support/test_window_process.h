#pragma once
// A GTK test window (test_window.h) started by a test in its X server: shown,
// focused on one of its widgets, and asked what the clipboard holds.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "dovar/platform/focused_app.hpp"

namespace dovar::test {

class TestWindow : public ChildProcess {
public:
    using ChildProcess::ChildProcess;

    // The window is shown ("ready").
    ::testing::AssertionResult shown() {
        if (wait_for("ready", std::chrono::seconds(30))) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the test window did not show";
    }

    // Moves the focus to the widget and waits until the window reports it;
    // the program's focused application is then this window's process.
    ::testing::AssertionResult focus(const std::string& widget) {
        send("focus " + widget);
        const std::optional<std::string> focused = wait_for("focused", std::chrono::seconds(30));
        if (focused != "focused " + widget) {
            return ::testing::AssertionFailure() << "no focus on " << widget << ": " << focused.value_or("(nothing)");
        }
        const std::optional<std::int32_t> pid = platform::focused_apps()->focused_app_pid();
        if (pid != this->pid()) {
            return ::testing::AssertionFailure() << "the focused application is " << pid.value_or(0) << ", not "
                                                 << this->pid();
        }
        return ::testing::AssertionSuccess();
    }

    // "clip-text: <text>" as the window reads the clipboard now.
    std::optional<std::string> clipboard_text() {
        send("clip");
        return wait_for("clip-text:", std::chrono::seconds(5));
    }
};

}  // namespace dovar::test
