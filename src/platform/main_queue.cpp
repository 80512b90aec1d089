#include "dovar/platform/main_queue.hpp"

namespace dovar::platform {

bool MainQueue::post(std::move_only_function<void()> fn, GMainContext* context, int priority) {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (!accepting_) return false;
        items_.push_back(std::move(fn));
        if (!drain_scheduled_) drain_scheduled_ = schedule = true;
    }
    if (schedule) {
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, priority);
        g_source_set_callback(source, &MainQueue::drain, this, nullptr);
        g_source_attach(source, context);
        g_source_unref(source);
    }
    return true;
}

void MainQueue::close() {
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        accepting_ = false;
        dropped.swap(items_);
    }
}

gboolean MainQueue::drain(gpointer data) {
    auto* q = static_cast<MainQueue*>(data);
    for (;;) {
        std::move_only_function<void()> fn;
        {
            std::lock_guard lock(q->mutex_);
            if (q->items_.empty()) {
                q->drain_scheduled_ = false;
                return G_SOURCE_REMOVE;
            }
            fn = std::move(q->items_.front());
            q->items_.pop_front();
        }
        fn();
    }
}

}  // namespace dovar::platform
