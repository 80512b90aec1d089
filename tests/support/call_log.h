#pragma once
// Hook calls and events in the order they happened, each with whether a
// store's lock was free at that moment, and an app handle that writes the
// events it is sent into such a log (or keeps them itself).

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovar/platform/app_handle.hpp"

namespace dovar::test_support {

// `LockProbe` answers, when called, whether the watched lock is free; it is
// asked before the log's own mutex is taken.
template <class LockProbe>
class CallLog {
public:
    void add(std::string call) {
        const bool free = probe_();
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        lock_free_.push_back(free);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool lock_was_always_free() const {
        std::lock_guard lock(mutex_);
        for (const bool f : lock_free_) {
            if (!f) return false;
        }
        return true;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        lock_free_.clear();
    }

protected:
    LockProbe& probe() { return probe_; }

private:
    LockProbe probe_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<bool> lock_free_;
};

// Keeps every event sent to all web views, in order, or hands each on as
// "event:<name>:<payload>" to a log shared with other hooks.
class RecordingAppHandle final : public platform::AppHandle {
public:
    RecordingAppHandle() = default;
    template <class Log>
    explicit RecordingAppHandle(Log& log) : forward_([&log](std::string call) { log.add(std::move(call)); }) {}

    void emit_all(std::string_view event, std::string_view payload) override {
        if (forward_) {
            forward_("event:" + std::string(event) + ":" + std::string(payload));
            return;
        }
        std::lock_guard lock(mutex);
        events.emplace_back(event, payload);
    }
    void emit_to(std::string_view, std::string_view, std::string_view) override {}
    void show_main_window() override {}
    void request_exit(int) override {}

    // Without a log: the events and their payloads, under `mutex`.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;

private:
    std::function<void(std::string)> forward_;
};

}  // namespace dovar::test_support
