#pragma once
// Functions handed to a GLib main context from any thread, run there in order
// by one idle source at a time.

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace dovar::platform {

class MainQueue {
public:
    // Queues `fn` for `context` (null: the default context); false once closed.
    bool post(std::move_only_function<void()> fn, GMainContext* context, int priority);
    // Stops taking functions and drops the queued ones (outside the lock:
    // dropping one may wake a waiter).
    void close();

private:
    static gboolean drain(gpointer data);

    std::mutex mutex_;
    std::deque<std::move_only_function<void()>> items_;
    bool accepting_ = true;
    bool drain_scheduled_ = false;
};

}  // namespace dovar::platform
