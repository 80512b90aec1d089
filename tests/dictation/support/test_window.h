#pragma once
// The line protocol of the GTK test windows the insertion checks paste into.
// The window prints "ready" once it is shown; on standard input,
// "focus <widget>" brings the window to the front and moves the focus to
// that widget, and "focused <widget>" is printed when GTK reports both (the
// window's and the widget's focus notifications, not a timer); "clip"
// prints "clip-text: <text>" with what the clipboard holds then. A program's
// own commands go to its handler. The test side is TestWindow
// (test_window_process.h).

#include <gtk/gtk.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace dovar::test_window {

inline void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class Window {
public:
    using Handler = std::function<void(const std::string& line)>;

    // Serves the protocol for `window`, whose widgets "focus" can name; call
    // before showing it. `on_shown` runs once it is mapped, before "ready".
    Window(GtkWidget* window, std::map<std::string, GtkWidget*> widgets, std::function<void()> on_shown = {},
           Handler other = {})
        : window_(window), widgets_(std::move(widgets)), on_shown_(std::move(on_shown)), other_(std::move(other)) {
        g_signal_connect(window_, "map-event", G_CALLBACK(on_mapped), this);
        g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_focus_change), this);
        g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
        for (auto& [name, widget] : widgets_) {
            g_signal_connect(widget, "notify::has-focus", G_CALLBACK(on_focus_change), this);
        }
        input_ = g_io_channel_unix_new(0);
        g_io_add_watch(input_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, this);
    }
    ~Window() { g_io_channel_unref(input_); }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

private:
    void report_focus() {
        if (!pending_) return;
        GtkWidget* widget = widgets_.at(*pending_);
        if (!gtk_window_is_active(GTK_WINDOW(window_)) || !gtk_widget_has_focus(widget)) return;
        say("focused " + *pending_);
        pending_.reset();
    }

    void command(const std::string& line) {
        if (line.starts_with("focus ")) {
            const std::string name = line.substr(6);
            const auto found = widgets_.find(name);
            if (found == widgets_.end()) {
                say("unknown " + name);
                return;
            }
            pending_ = name;
            gtk_window_present(GTK_WINDOW(window_));
            gtk_widget_grab_focus(found->second);
            report_focus();  // already there: no notification follows
        } else if (line == "clip") {
            gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_clip_text, nullptr);
        } else if (other_) {
            other_(line);
        }
    }

    static void on_clip_text(GtkClipboard*, const gchar* text, gpointer) {
        say(std::string("clip-text: ") + (text != nullptr ? text : "(none)"));
    }

    static void on_focus_change(GObject*, GParamSpec*, gpointer self) { static_cast<Window*>(self)->report_focus(); }

    static gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<Window*>(data);
        if (self->on_shown_) self->on_shown_();
        say("ready");
        return FALSE;
    }

    static gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer data) {
        if ((condition & (G_IO_HUP | G_IO_ERR)) != 0 && (condition & G_IO_IN) == 0) {
            gtk_main_quit();
            return FALSE;
        }
        gchar* raw = nullptr;
        if (g_io_channel_read_line(channel, &raw, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
            gtk_main_quit();
            return FALSE;
        }
        std::string line(raw);
        g_free(raw);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        static_cast<Window*>(data)->command(line);
        return TRUE;
    }

    GtkWidget* window_;
    std::map<std::string, GtkWidget*> widgets_;
    std::function<void()> on_shown_;
    Handler other_;
    std::optional<std::string> pending_;
    GIOChannel* input_ = nullptr;
};

}  // namespace dovar::test_window
