#pragma once
// GTK on a thread of its own, installed as the program's UI main thread: the
// clipboard through GTK and the keystrokes through XTest run there, as they
// do on the desktop shell's main thread.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "dovar/common/texts.hpp"
#include "dovar/platform/clipboard.hpp"
#include "dovar/platform/keystrokes.hpp"
#include "dovar/platform/main_queue.hpp"

namespace dovar::test {

class GtkMainLoop : public ::testing::Environment {
public:
    void SetUp() override {
        std::promise<bool> started;
        auto ready = started.get_future();
        thread_ = std::thread([this, &started] {
            const bool ok = gtk_init_check(nullptr, nullptr) != FALSE;
            loop_ = g_main_loop_new(nullptr, FALSE);
            main_id_ = std::this_thread::get_id();
            started.set_value(ok);
            if (ok) g_main_loop_run(loop_);
        });
        ASSERT_TRUE(ready.get()) << "no X display";
        platform::MainThreadDispatch dispatch{
            [this] { return std::this_thread::get_id() == main_id_; },
            [this](std::move_only_function<void()> fn) { return queue_.post(std::move(fn), nullptr, G_PRIORITY_DEFAULT); },
        };
        platform::install_clipboard(platform::make_gtk_clipboard(dispatch));
        platform::install_keystrokes(platform::make_xtest_keystrokes(dispatch));
        set_ui_language("en");
    }
    void TearDown() override {
        platform::install_clipboard(nullptr);
        platform::install_keystrokes(nullptr);
        queue_.close();
        if (loop_ != nullptr) g_main_loop_quit(loop_);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::thread::id main_id_;
    platform::MainQueue queue_;
};

}  // namespace dovar::test
