/*
 * Opens and closes the platform layer's own X connections and filters X errors by connection.
 * open_display installs on_error once, before the first open, and lists each new connection in a
 * registry shared under a mutex. on_error looks the failing connection up there to drop the error
 * or pass it on.
 */
#include "x11_support.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace dovar::platform::x11 {

namespace {

// Never destroyed: connections held by process-wide objects close during
// static destruction, in no fixed order with this file's statics.
struct Registry {
    std::mutex mutex;
    std::vector<Display*> ours;
    XErrorHandler previous = nullptr;
    std::once_flag installed;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

int on_error(Display* display, XErrorEvent* event) {
    Registry& r = registry();
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(r.mutex);
        if (std::find(r.ours.begin(), r.ours.end(), display) != r.ours.end()) return 0;
        previous = r.previous;
    }
    // Called with the lock released, so a slow or re-entrant earlier handler cannot block on it.
    return previous != nullptr ? previous(display, event) : 0;
}

}  // namespace

Display* open_display() {
    Registry& r = registry();
    std::call_once(r.installed, [&r] {
        XErrorHandler previous = XSetErrorHandler(on_error);
        std::lock_guard lock(r.mutex);
        r.previous = previous;
    });
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;
    std::lock_guard lock(r.mutex);
    r.ours.push_back(display);
    return display;
}

void close_display(Display* display) {
    if (display == nullptr) return;
    // Still listed while closing, so errors raised by the close itself are dropped.
    XCloseDisplay(display);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.ours, display);
}

}  // namespace dovar::platform::x11
