// The focused application from the window manager's standard properties,
// its focused element from the accessibility bus.

// Our headers first: Xlib's macros (None, Success, Status, …) would clash.
#include "dovar/common/utf8.hpp"
#include "dovar/platform/focused_app.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <array>
#include <string>

#include "atspi_focus.h"
#include "x11_support.h"

namespace dovar::platform {

namespace {

constexpr std::string_view kProductName = "Dovar Ziror";

// One property of 32-bit items; empty when absent or of another type.
std::vector<unsigned long> long_property(Display* display, Window window, Atom property, Atom type) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actual_type, &actual_format, &count,
                           &remaining, &data) != Success) {
        return values;
    }
    if (data != nullptr && actual_type == type && actual_format == 32) {
        // Format 32 items arrive as longs in client memory.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        values.assign(items, items + count);
    }
    if (data != nullptr) XFree(data);
    return values;
}

class X11FocusedApps final : public FocusedApps {
public:
    ~X11FocusedApps() override { x11::close_display(display_); }

    // The window manager's answer; without one, the application whose window
    // the accessibility bus reports active.
    std::optional<std::int32_t> focused_app_pid() override {
        if (auto pid = window_manager_pid()) return pid;
        if (!display_connected()) return std::nullopt;
        return atspi::active_app_pid();
    }

    std::optional<std::string> focused_app_title() override {
        std::lock_guard lock(mutex_);
        const Window window = focused_client();
        if (window == None) return std::nullopt;
        auto cls = class_of(window);
        if (!cls || cls->class_name.empty() || cls->class_name == kProductName) return std::nullopt;
        return std::move(cls->class_name);
    }

    std::optional<WindowClass> focused_window_class() override {
        std::lock_guard lock(mutex_);
        const Window window = focused_client();
        if (window == None) return std::nullopt;
        return class_of(window);
    }

    std::optional<std::string> focused_application_id() override {
        std::lock_guard lock(mutex_);
        const Window window = focused_client();
        if (window == None) return std::nullopt;
        std::string id = text_property(window, atom("_GTK_APPLICATION_ID"), atom("UTF8_STRING"));
        if (id.empty() || !utf8_valid(id)) return std::nullopt;
        return id;
    }

    bool activate_app(std::int32_t pid) override {
        std::lock_guard lock(mutex_);
        if (!connect() || pid <= 0) return false;
        const Window root = DefaultRootWindow(display_);
        const Atom client_list = atom("_NET_CLIENT_LIST");
        const std::vector<unsigned long> clients = long_property(display_, root, client_list, XA_WINDOW);
        for (unsigned long client : clients) {
            if (pid_of(client) != pid) continue;
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.serial = 0;
            event.xclient.send_event = True;
            event.xclient.display = display_;
            event.xclient.window = client;
            event.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;  // from a pager-like tool: not held back by focus stealing rules
            event.xclient.data.l[1] = CurrentTime;
            const Status sent = XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask,
                                           &event);
            XSync(display_, False);
            return sent != 0;
        }
        if (!clients.empty()) return false;
        // No window manager list: the top-level windows themselves.
        Window root_back = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display_, root, &root_back, &parent, &children, &count) == 0) return false;
        Window found = None;
        for (unsigned int i = count; i-- > 0;) {  // top of the stack first
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display_, children[i], &attributes) == 0) continue;
            if (attributes.map_state != IsViewable || attributes.override_redirect) continue;
            if (pid_of(children[i]) == pid) {
                found = children[i];
                break;
            }
        }
        if (children != nullptr) XFree(children);
        if (found == None) return false;
        XRaiseWindow(display_, found);
        XSetInputFocus(display_, found, RevertToParent, CurrentTime);
        XSync(display_, False);
        return true;
    }

    // The focused element of the focused application from the accessibility
    // bus; "unavailable" without the bus or an answer from the application.
    FocusedElement focused_element() override {
        auto reading = read_focus();
        if (!reading) return {};
        return std::move(reading->element);
    }

    std::optional<std::int64_t> focused_char_count() override {
        auto reading = read_focus();
        if (!reading || reading->element.state != FocusedElementState::Found) return std::nullopt;
        return reading->char_count;
    }

    std::optional<std::filesystem::path> executable_path(std::int32_t pid) override {
        if (pid <= 0) return std::nullopt;
        std::array<char, 4096> buffer{};
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
        const std::string_view path(buffer.data(), static_cast<std::size_t>(n));
        if (!utf8_valid(path)) return std::nullopt;
        return std::filesystem::path(std::string(path));
    }

private:
    std::optional<std::int32_t> window_manager_pid() {
        std::lock_guard lock(mutex_);
        const Window window = focused_client();
        if (window == None) return std::nullopt;
        return pid_of(window);
    }

    bool display_connected() {
        std::lock_guard lock(mutex_);
        return connect();
    }

    std::optional<atspi::FocusReading> read_focus() {
        const std::optional<std::int32_t> pid = focused_app_pid();
        if (!pid) return std::nullopt;
        return atspi::read_focus(*pid);
    }

    bool connect() {
        if (display_ == nullptr && !tried_) {
            tried_ = true;
            display_ = x11::open_display();
        }
        return display_ != nullptr;
    }

    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    // An 8-bit text property; empty when absent or of another type.
    std::string text_property(Window window, Atom property, Atom type) {
        Atom actual_type = None;
        int actual_format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        std::string text;
        if (XGetWindowProperty(display_, window, property, 0, 1024, False, type, &actual_type, &actual_format, &count,
                               &remaining, &data) != Success)
            return text;
        if (data != nullptr && actual_type == type && actual_format == 8)
            text.assign(reinterpret_cast<const char*>(data), count);
        if (data != nullptr) XFree(data);
        return text;
    }

    std::optional<std::int32_t> pid_of(Window window) {
        const auto values = long_property(display_, window, atom("_NET_WM_PID"), XA_CARDINAL);
        if (values.empty()) return std::nullopt;
        const auto pid = static_cast<std::int64_t>(values.front());
        if (pid <= 0 || pid > INT32_MAX || pid == static_cast<std::int64_t>(::getpid())) return std::nullopt;
        return static_cast<std::int32_t>(pid);
    }

    std::optional<WindowClass> class_of(Window window) {
        XClassHint hint{};
        if (XGetClassHint(display_, window, &hint) == 0) return std::nullopt;
        WindowClass cls;
        if (hint.res_name != nullptr) cls.instance = hint.res_name;
        if (hint.res_class != nullptr) cls.class_name = hint.res_class;
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
        return cls;
    }

    bool has_client_properties(Window window) {
        XClassHint hint{};
        if (XGetClassHint(display_, window, &hint) != 0) {
            if (hint.res_name != nullptr) XFree(hint.res_name);
            if (hint.res_class != nullptr) XFree(hint.res_class);
            return true;
        }
        return !long_property(display_, window, atom("_NET_WM_PID"), XA_CARDINAL).empty();
    }

    // The active window of the window manager; without one, the window with
    // the input focus, walked up to the first window with client properties
    // (or to the top-level window).
    Window focused_client() {
        if (!connect()) return None;
        const Window root = DefaultRootWindow(display_);
        const auto active = long_property(display_, root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
        if (!active.empty()) return active.front() != 0 ? static_cast<Window>(active.front()) : None;
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        if (focus == None || focus == PointerRoot || focus == root) return None;
        Window window = focus;
        for (int depth = 0; depth < 64; ++depth) {
            if (has_client_properties(window)) return window;
            Window root_back = None;
            Window parent = None;
            Window* children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(display_, window, &root_back, &parent, &children, &count) == 0) return None;
            if (children != nullptr) XFree(children);
            if (parent == None || parent == root) return window;
            window = parent;
        }
        return None;
    }

    std::mutex mutex_;
    Display* display_ = nullptr;
    bool tried_ = false;
};

}  // namespace

std::shared_ptr<FocusedApps> make_x11_focused_apps() { return std::make_shared<X11FocusedApps>(); }

}  // namespace dovar::platform
