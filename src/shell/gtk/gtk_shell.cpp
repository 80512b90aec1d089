/*
 * Drives the program's windows, web pages, menus, tray and dialogs with GTK and WebKitGTK on one
 * main thread. run() registers the application, whose startup signal makes the web context and the
 * windows and calls the setup hook, and then runs the loop until deliver_run_event() accepts an
 * exit. Pages reach the shell by script messages and custom schemes and are answered on the main
 * thread; events go back as scripts evaluated in loaded pages. Other threads come in through
 * on_main() or post_to_main(), apart from a few window facts that they read from atomics.
 */
#include "dovar/shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "dovar/common/json_value.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/platform/main_queue.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/platform/headless_shell.hpp"
#include "dovar/shell/frontend_assets.hpp"
#include "dovar/shell/gtk_password_prompt.hpp"
#include "dovar/storage/uninstall.hpp"
#include "../shell_internal.h"
#include "gtk_internal.h"
#include "page_ops.h"

namespace dovar::shell::gtk {

using platform::CommandAnswer;
using platform::CommandCall;
using platform::CommandResolver;
using platform::RunEvent;
using platform::RunEventKind;
using platform::WindowEvent;

// The backend has to be chosen before gtk_init_check() opens the display. This variant returns
// false where gtk_init() would end the process, and the callers build on that:
// make_program_shell() falls back to a headless shell and build() returns an error.
bool open_display() {
    // The pill needs window positions, pointer queries and input shapes,
    // which Wayland does not give; Wayland sessions run us through XWayland.
    gdk_set_allowed_backends("x11");
    return gtk_init_check(nullptr, nullptr);
}

namespace {


// One window with its page, allocated by make_window() and then owned by State::windows. Its
// address is the user data of the GTK and WebKit callbacks, so the object must neither move nor go
// away while those can fire. Apart from the atomic facts, the fields that change are for the main
// thread.
struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool loaded = false;
    bool minimized = false;
    // Kept current by the main thread wherever they change, so that other
    // threads (the pill watcher, every 60 ms) read them without a round trip.
    std::atomic<bool> visible_fact{false};
    // Both halves share one atomic, so a reader on another thread cannot pair a new x with an old
    // y.
    std::atomic<std::uint64_t> position_fact{0};  // physical x, y as two 32-bit halves
    std::atomic<int> scale_fact{1};
    // The page's shell operations: the last press, the drag-drop listener.
    PageOpWindow ops;
    // A file drag over the view, taken before WebKit sees it.
    bool file_drag = false;
    // Set when the file list has come and the page has been told "enter"; before that neither
    // "over" nor "leave" is sent.
    bool file_drag_entered = false;
    // Set by the drop signal: the data that comes next counts as the drop, and a leave around it
    // is ignored.
    bool file_drag_dropping = false;
    std::vector<std::string> drag_paths;
    double drag_x = 0;
    double drag_y = 0;
    bool painted = false;  // the page's first-paint report came
    bool content_shown = false;  // and its report of the first frame with content
    // Empty for a page that has been asked for already; load_deferred_pages() clears it as it
    // loads.
    std::string deferred_url;  // loaded once the main page shows its content
    bool transparent = false;
    std::optional<WindowShape> shape;  // what a transparent page draws, once it said
    GtkWidget* title_bar = nullptr;  // the overlay header bar, when the window has one
    GtkWidget* menu_button = nullptr;  // the application menu's button in it
};

// Each coordinate passes through uint32_t first, because a negative y widened straight to 64 bits
// would fill the upper half with ones and wipe out x. {-1, 5} becomes 0xFFFFFFFF00000005, and
// unpack_position() turns the halves back into -1 and 5.
std::uint64_t pack_position(platform::WindowPosition p) {
    return std::uint64_t{static_cast<std::uint32_t>(p.x)} << 32 | static_cast<std::uint32_t>(p.y);
}

platform::WindowPosition unpack_position(std::uint64_t v) {
    return {static_cast<std::int32_t>(static_cast<std::uint32_t>(v >> 32)),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(v))};
}

// Main thread: the window's visibility, position and scale as GTK has them now.
void refresh_facts(Window& w) {
    // GTK gives logical pixels while the position fact holds physical ones: at scale 2 a window at
    // (100, 50) is stored as (200, 100). The three stores are separate, so they are not one
    // snapshot for a reader on another thread.
    const int scale = gtk_widget_get_scale_factor(w.window);
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
    w.scale_fact.store(scale);
    w.position_fact.store(pack_position({x * scale, y * scale}));
    w.visible_fact.store(gtk_widget_get_visible(w.window) != FALSE);
}

// A rounded rectangle row by row, as the X shape extension takes it.
cairo_region_t* shape_region(const WindowShape& shape) {
    cairo_region_t* region = cairo_region_create();
    // A shape without area gives an empty region, so nothing of the window shows. The test is
    // written negated so that a NaN size ends here as well. The caller owns the region in either
    // case.
    if (!(shape.width > 0 && shape.height > 0)) return region;
    // The radius is at most half the shorter side, since larger corner arcs would overlap: a shape
    // of 100 by 40 with radius 50 gets 20.
    const double r = std::clamp(shape.radius, 0.0, std::min(shape.width, shape.height) / 2);
    const double top = shape.y, bottom = shape.y + shape.height;
    for (int y = static_cast<int>(std::floor(top)); y < static_cast<int>(std::ceil(bottom)); ++y) {
        const double middle = y + 0.5;
        // dy is how far the middle of the row lies inside a corner band, and inset is what the arc
        // takes off at each end. For 100 by 40 at (0, 0) with radius 20, row 0 has dy 19.5 and an
        // inset of about 15.56 and spans 15 to 85; row 20 has dy 0.5 and spans 0 to 100. floor and
        // ceil round outwards, so partly covered edge pixels stay in.
        const double dy = middle < top + r ? top + r - middle : middle > bottom - r ? middle - (bottom - r) : 0;
        const double inset = dy > 0 ? r - std::sqrt(std::max(0.0, r * r - dy * dy)) : 0;
        const int left = static_cast<int>(std::floor(shape.x + inset));
        const int right = static_cast<int>(std::ceil(shape.x + shape.width - inset));
        const cairo_rectangle_int_t row{left, y, right - left, 1};
        if (row.width > 0) cairo_region_union_rectangle(region, &row);
    }
    return region;
}

// Main thread. Without a compositor the clear pixels of a transparent page
// show black: the window is cut to what the page draws, and shows nothing
// before the page has said what that is.
void apply_shape(Window& w) {
    if (!w.transparent) return;
    GdkScreen* screen = gtk_widget_get_screen(w.window);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    // Real transparency needs all three: a running compositor, an RGBA visual on the screen, and
    // this window using that visual. The null region then takes away any earlier cut.
    if (gdk_screen_is_composited(screen) && rgba != nullptr && gtk_widget_get_visual(w.window) == rgba) {
        gtk_widget_shape_combine_region(w.window, nullptr);
        return;
    }
    cairo_region_t* region = w.shape ? shape_region(*w.shape) : cairo_region_create();
    gtk_widget_shape_combine_region(w.window, region);
    cairo_region_destroy(region);
}

// A compositor can start or stop while the program runs. The cut is then removed, or made again
// from the last shape kept in the window.
void on_composited_changed(GdkScreen*, gpointer data) { apply_shape(*static_cast<Window*>(data)); }

struct Tray {
    std::string id;
    GObject* indicator = nullptr;  // AppIndicator
    GtkWidget* menu = nullptr;
};

// The JSON writer adds the quotes and escapes, so the text can be put into a script or a JSON
// array without ending its string early.
std::string json_string(std::string_view s) {
    std::string out;
    json::Writer w(out);
    w.string(s);
    return out;
}

}  // namespace

// Everything a GtkShell holds. GTK callbacks, scheme entries, menu targets and queued functions
// reach it by raw pointer, so it must outlive all of them. A field that is neither atomic nor
// under the mutex belongs to the main thread, or to the set-up before the loop starts.
struct GtkShell::State {
    GtkShell* self = nullptr;
    GtkShellOptions options;
    GtkApplication* app = nullptr;
    // Starts as the thread that makes the shell and is set again by run(), so calls made on that
    // thread before the loop already count as main-thread calls.
    std::atomic<std::thread::id> main_thread{std::this_thread::get_id()};

    platform::MenuEventHandler menu_handler;
    platform::SetupHook setup_hook;
    platform::WindowEventHandler window_handler;
    platform::CommandHandler command_handler;
    platform::RunEventHandler run_handler;
    std::function<void(platform::Shell&)> termination_handler;
    std::map<std::string, platform::SchemeHandler, std::less<>> schemes;
    platform::DeepLinkHandler deep_link_handler;

    std::vector<std::string> arguments;
    // Links from the command line, and those that arrive before listen_deep_links() has set a
    // handler; deep_link_launch_urls() empties the list.
    std::vector<std::string> launch_links;
    std::vector<std::string> launch_files;
    std::optional<platform::AppContext> context;
    // The context's grants and those added at run time; main thread only.
    platform::ShellGrants grants;
    Status setup_result;
    // Set once an exit is accepted or the setup hook has failed. Further exit requests,
    // activations and opened files are then dropped.
    bool exiting = false;
    std::int32_t exit_code = 0;
    std::atomic<bool> running{false};
    // Set when the loop has ended: other threads then get errors, never GTK.
    std::atomic<bool> ended{false};

    platform::MainQueue queue;
    WebKitWebContext* web_context = nullptr;

    // Main thread only; the mutex covers lookups from other threads.
    mutable std::mutex windows_mutex;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    std::map<std::string, Tray, std::less<>> trays;
    platform::TrayEventHandler tray_handler;
    GtkAccelGroup* accel_group = nullptr;
    std::vector<platform::MenuItem> app_menu;
    std::string app_version;
    bool notify_ready = false;
    guint deferred_timer = 0;  // the latest moment for deferred pages

    Window* find(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }
    std::string label_of(WebKitWebView* view) {
        for (auto& [label, w] : windows) {
            if (w->view == view) return label;
        }
        return {};
    }
};

namespace {

using State = GtkShell::State;

// Runs fn on the main thread, inline when there or before the loop starts;
// once the loop has ended, another thread gets the failure.
template <class F>
auto on_main(State& s, F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    // A bool result has only false to say that the call did not happen, and any other result type
    // must be convertible from fail(). A function given to on_main() therefore never returns void.
    const auto failed = []() -> R {
        if constexpr (std::is_same_v<R, bool>) {
            return false;
        } else {
            return fail(ErrorCode::E_APP_01);
        }
    };
    // running alone cannot tell a loop that has not started from one that is over, and only the
    // first allows the call to be made inline.
    if (s.self->on_main_thread() || (!s.running && !s.ended)) return fn();
    if (s.ended) return failed();
    // The calling thread waits here until fn has run on the main thread. It must not hold anything
    // the main thread may need meanwhile, windows_mutex for one.
    auto answer = s.self->invoke_on_main(std::move(fn));
    if (!answer) return failed();
    return std::move(*answer);
}

// ---- Run events ----------------------------------------------------------------------

void deliver_run_event(State& s, RunEvent& event) {
    // Once an exit is under way further requests end here, also one that the run handler makes
    // while it is being told of the exit.
    if (event.kind == RunEventKind::ExitRequested && s.exiting) return;
    if (s.run_handler) s.run_handler(*s.self, event);
    if (event.kind != RunEventKind::ExitRequested) return;
    // A handler can hold back only a request without an exit code; one that carries a code goes
    // through even if exit_prevented was set.
    if (!event.exit_code && event.exit_prevented) return;
    s.exiting = true;
    RunEvent exit = RunEvent::exit();
    if (s.run_handler) s.run_handler(*s.self, exit);
    s.exit_code = event.exit_code.value_or(0);
    // Gives back the hold taken in on_startup(). The quit then ends g_application_run(), and run()
    // returns exit_code.
    g_application_release(G_APPLICATION(s.app));
    g_application_quit(G_APPLICATION(s.app));
}

// GLib calls this from the main loop and not from inside the signal, so the handlers may allocate,
// lock and use GTK. The source stays installed, so a second signal comes here too instead of
// ending the process.
gboolean on_termination_signal(gpointer data) {
    auto& s = *static_cast<State*>(data);
    if (s.termination_handler) {
        s.termination_handler(*s.self);
    } else {
        RunEvent event = RunEvent::exit_request(0);
        deliver_run_event(s, event);
    }
    return G_SOURCE_CONTINUE;
}

// Links of our scheme go to the deep-link facility, files to the files-opened event.
void hand_over_uris(State& s, const std::vector<std::string>& uris) {
    std::vector<std::string> files;
    std::vector<std::string> links;
    // An address with any other scheme is dropped here without an error.
    for (const std::string& uri : uris) {
        if (uri.starts_with("rozadezovu:")) {
            links.push_back(uri);
        } else if (uri.starts_with("file:")) {
            files.push_back(uri);
        }
    }
    if (!links.empty()) {
        if (s.deep_link_handler) {
            // All links go over in one call as a JSON array, for example
            // ["rozadezovu:a","rozadezovu:b"]; each one is escaped on its own.
            std::string payload = "[";
            for (std::size_t i = 0; i < links.size(); ++i) {
                if (i) payload += ',';
                payload += json_string(links[i]);
            }
            payload += ']';
            s.deep_link_handler(*s.self, payload);
        } else {
            // Not yet subscribed: kept as launch links.
            s.launch_links.insert(s.launch_links.end(), links.begin(), links.end());
        }
    }
    if (!files.empty()) {
        RunEvent event = RunEvent::files_opened(std::move(files));
        deliver_run_event(s, event);
    }
}

// ---- Windows ----------------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // The state is looked up on w->window and not on the first parameter. The close menu item and
    // the close accelerator also call this directly, with a null event, so that they pass the same
    // close_requested question as the window's button.
    auto* s = static_cast<State*>(g_object_get_data(G_OBJECT(w->window), "dovar-state"));
    WindowEvent event = WindowEvent::close_requested();
    if (s->window_handler) s->window_handler(*s->self, w->label, event);
    if (!event.close_prevented) gtk_widget_hide(w->window);
    return TRUE;  // never destroyed: a closed window is only hidden
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto* s = static_cast<State*>(g_object_get_data(G_OBJECT(w->window), "dovar-state"));
    // The facts come first, so that the handler, or a thread it wakes, already reads the new
    // position.
    refresh_facts(*w);
    const int scale = gtk_widget_get_scale_factor(widget);
    WindowEvent event = WindowEvent::moved(e->x * scale, e->y * scale);
    if (s->window_handler) s->window_handler(*s->self, w->label, event);
    return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto* s = static_cast<State*>(g_object_get_data(G_OBJECT(w->window), "dovar-state"));
    WindowEvent event = WindowEvent::focus(e->in != 0);
    if (s->window_handler) s->window_handler(*s->self, w->label, event);
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto* s = static_cast<State*>(g_object_get_data(G_OBJECT(w->window), "dovar-state"));
    // Kept for window_minimized(), which reads this flag and does not ask GDK.
    w->minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    WindowEvent event;
    if (s->window_handler) s->window_handler(*s->self, w->label, event);
    return FALSE;
}

void on_facts_changed(GObject*, GParamSpec*, gpointer data) { refresh_facts(*static_cast<Window*>(data)); }

void on_visibility(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto* s = static_cast<State*>(g_object_get_data(G_OBJECT(w->window), "dovar-state"));
    WindowEvent event;
    if (s->window_handler) s->window_handler(*s->self, w->label, event);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string prefix = std::string(kPageScheme) + ":";
        // The colon belongs to the prefix, so a scheme whose name merely begins with kPageScheme
        // does not pass. Links to the web or to file: addresses are stopped here. Decisions of
        // other types fall through to FALSE, which leaves them to WebKit.
        if (uri == nullptr || !std::string_view(uri).starts_with(prefix)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// A null result means that no view is made, so a script that asks for a new window gets none.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // emit_all() and emit_to() pass over a window while loaded is false. Events sent during a
    // load, the very first one included, are not kept for its page.
    if (event == WEBKIT_LOAD_STARTED) w->loaded = false;
    if (event == WEBKIT_LOAD_FINISHED) w->loaded = true;
    if (startup_trace_enabled() && !w->painted) {
        startup_trace((event == WEBKIT_LOAD_STARTED     ? "load started "
                       : event == WEBKIT_LOAD_COMMITTED ? "load committed "
                       : event == WEBKIT_LOAD_FINISHED  ? "load finished "
                                                        : "load redirected ") +
                      w->label);
    }
}

// Judged by the address the view shows at this moment. The test guards both directions: messages
// that come from a page, and event scripts sent into one.
bool from_app_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && std::string_view(uri).starts_with(std::string(kPageScheme) + "://");
}

// The answer to one script message, given once on the main thread. Its value
// is made in the context of the message it answers: a value of a virtual
// machine of our own mixes two machines' string tables in WebKit, which
// corrupts its heap once either machine is dropped. Unanswered, the page
// gets an error rather than waiting for ever.
class ScriptReply {
public:
    // The signal only lends the reply and the message value, so both the reply and the context get
    // a reference of their own here; release() gives them back.
    ScriptReply(WebKitScriptMessageReply* reply, JSCValue* message)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
    ScriptReply(const ScriptReply&) = delete;
    ScriptReply& operator=(const ScriptReply&) = delete;
    ~ScriptReply() {
        if (reply_ != nullptr) webkit_script_message_reply_return_error_message(reply_, "no answer");
        release();
    }
    void answer(const std::string& text) {
        // reply_ is null after the first answer, so a second one does nothing.
        if (reply_ == nullptr) return;
        JSCValue* v = jsc_value_new_string(context_, text.c_str());
        // A reply to a page that has gone since is dropped by WebKit.
        webkit_script_message_reply_return_value(reply_, v);
        g_object_unref(v);
        release();
    }

private:
    void release() {
        // exchange() clears each pointer before the reference is dropped. release() can therefore
        // run twice, as it does when the destructor follows answer().
        if (reply_ != nullptr) webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
        if (context_ != nullptr) g_object_unref(std::exchange(context_, nullptr));
    }
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// Owns a reply from any thread; it is let go on the main thread only, and
// kept for good once the loop is gone.
class HeldReply {
public:
    HeldReply(State* state, ScriptReply* reply) : state_(state), reply_(reply) {}
    // The source is left empty, so only one of the two deletes the reply. The move lets the reply
    // travel from the resolver into the function that is posted to the main thread.
    HeldReply(HeldReply&& other) noexcept : state_(other.state_), reply_(std::exchange(other.reply_, nullptr)) {}
    HeldReply& operator=(HeldReply&&) = delete;
    ~HeldReply();
    ScriptReply* operator->() const { return reply_; }

private:
    State* state_;
    ScriptReply* reply_;
};

HeldReply::~HeldReply() {
    if (reply_ == nullptr) return;
    // Deleting a reply may send the "no answer" error and drops WebKit references, which belongs
    // on the main thread. The posted function holds the bare pointer, so if it is never run
    // nothing gets deleted on the wrong thread.
    if (state_->self->on_main_thread()) {
        delete reply_;
        return;
    }
    (void)state_->self->post_to_main([r = reply_] { delete r; });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto* s = static_cast<State*>(g_object_get_data(G_OBJECT(w->window), "dovar-state"));
    // The page's address is judged before anything in the message is read.
    if (!from_app_page(w->view)) {
        webkit_script_message_reply_return_error_message(reply, "not allowed");
        return TRUE;
    }
    std::string name;
    // Read straight into a zeroing buffer: the arguments may be passwords or
    // recovery words, and the copy the engine hands out is zeroed as well.
    SecureString args(std::string_view("{}"));
    // Whatever is not a string keeps its default, an empty name or "{}" for the arguments. Such a
    // message still goes to the command handler and is answered like any other.
    if (jsc_value_is_object(value)) {
        JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
        JSCValue* a = jsc_value_object_get_property(value, "args");
        if (jsc_value_is_string(cmd)) {
            char* t = jsc_value_to_string(cmd);
            name = t;
            g_free(t);
        }
        if (jsc_value_is_string(a)) {
            char* t = jsc_value_to_string(a);
            // Measured before the wipe, because strlen() would find 0 afterwards. Text after an
            // embedded zero byte is not seen.
            const std::size_t length = std::strlen(t);
            args.assign(std::string_view(t, length));
            secure_zero(t, length);
            g_free(t);
        }
        g_object_unref(cmd);
        g_object_unref(a);
    }
    // Answered later, possibly from another thread, always on the main one.
    const bool traced = startup_trace_enabled() && !w->content_shown;
    State* sp = s;
    CommandCall call;
    call.name = name;
    call.window_label = w->label;  // the receiving view's, never the page's word
    call.args_json = std::move(args);
    // The resolver owns the reply through HeldReply. On the main thread an answer goes out at
    // once, and from another thread it is posted together with the reply. If the resolver is
    // dropped unused, the HeldReply destructor sees to it that the page gets its error.
    call.resolver = CommandResolver(
        [sp, traced, name, held = HeldReply(s, new ScriptReply(reply, value))](CommandAnswer answer) mutable {
            auto send = [traced, name, held = std::move(held), answer = std::move(answer)]() mutable {
                if (traced) startup_trace("answer " + name);
                held->answer(answer_envelope(answer));
            };
            if (sp->self->on_main_thread()) return send();
            // When the loop is gone nobody waits for the page any more.
            (void)sp->self->post_to_main(std::move(send));
        });
    if (traced) startup_trace("command " + name + " " + w->label);
    const bool taken = s->command_handler && s->command_handler(call);
    // False from the handler stands for an unknown command, and the handler must then leave the
    // resolver unused. Rejecting here settles the page's promise instead of leaving it open until
    // the resolver dies.
    if (!taken) call.resolver.reject(platform::command_not_found_json(call.name));
    return TRUE;
}

// Main thread only.
void load_deferred_pages(State& s);

// The page reports its first frame on the screen once, and its first frame
// with content; the main page's content lets the other pages load, so that
// they do not compete with it for the start.
void on_painted(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // This signal of the 4.1 API carries a result object, not the value.
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (jsc_value_is_string(value)) {
        char* what = jsc_value_to_string(value);
        // "content" is the only text with a meaning. Any other, and a value that is not a string,
        // counts as the plain first frame.
        const bool content = std::string_view(what) == "content";
        g_free(what);
        if (content) {
            // The two flags are never cleared, so a report that comes again, after a reload for
            // instance, is neither traced nor acted on.
            if (std::exchange(w->content_shown, true)) return;
            startup_trace("shown " + w->label);
            if (w->label == "main") {
                load_deferred_pages(*static_cast<State*>(g_object_get_data(G_OBJECT(w->window), "dovar-state")));
            }
            return;
        }
    }
    if (std::exchange(w->painted, true)) return;
    startup_trace("painted " + w->label);
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer data) {
    startup_trace("mapped " + static_cast<Window*>(data)->label);
    return FALSE;
}

// ---- The pages' shell operations ------------------------------------------------------

std::string js_string_property(JSCValue* object, const char* name) {
    // A property that is missing comes back as undefined, which is not a string, so it gives the
    // same empty text as a real empty string.
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::string out;
    if (jsc_value_is_string(v)) {
        char* t = jsc_value_to_string(v);
        out = t;
        g_free(t);
    }
    g_object_unref(v);
    return out;
}

std::string page_op_envelope(const PageOpAnswer& answer) {
    return std::string(answer.ok ? R"({"k":"ok","v":)" : R"({"k":"err","v":)") + answer.json + "}";
}

// Every call passes the grant checks first; a refused one does nothing.
gboolean on_shell_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto* s = static_cast<State*>(g_object_get_data(G_OBJECT(w->window), "dovar-state"));
    const std::string op = jsc_value_is_object(value) ? js_string_property(value, "op") : std::string();
    const std::string args_text = jsc_value_is_object(value) ? js_string_property(value, "args") : std::string();
    auto parsed = json::parse_value(args_text.empty() ? std::string_view("{}") : std::string_view(args_text));
    // Arguments that do not parse, or parse to something other than an object, count as {}. The
    // grant check still runs for such a call.
    json::Value args = parsed && parsed->is_object() ? std::move(*parsed) : json::Value(json::Object{});
    const std::string url = page_op_url(args);
    // The label and the page test come from the receiving view, so a page cannot claim to be
    // another window. Only the operation and the URL are taken from its message.
    const Status allowed = s->grants.check(platform::ShellCall{op, w->label, from_app_page(w->view), url});
    // Page operations answer on the main thread, so the last owner lets it go there.
    auto answer_to = std::make_shared<ScriptReply>(reply, value);
    if (!allowed) {
        answer_to->answer(page_op_envelope(PageOpAnswer::refused(allowed.error().message)));
        return TRUE;
    }
    w->ops.window = w->window;
    w->ops.view = w->view;
    // If run_page_op() drops the callback without calling it, the last reference to answer_to goes
    // with it and ScriptReply sends its error, so the page does not wait for ever.
    run_page_op(op, args, w->ops, [answer_to](PageOpAnswer answer) { answer_to->answer(page_op_envelope(answer)); });
    return TRUE;
}

// ---- Schemes ----------------------------------------------------------------------

void finish_request(WebKitURISchemeRequest* request, platform::SchemeResponse response) {
    // g_bytes_new() copies the body. WebKit may go on reading the stream after this function has
    // returned and response is gone.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(r, response.status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : response.headers) {
        // WebKit's scheme response has a setter of its own for the content type; the header is
        // appended with the others all the same. The comparison ignores case, as header names do.
        if (g_ascii_strcasecmp(k.c_str(), "content-type") == 0) {
            webkit_uri_scheme_response_set_content_type(r, v.c_str());
        }
        soup_message_headers_append(headers, k.c_str(), v.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, r);
    g_object_unref(r);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The context's front-end table under its policy; each request decompresses
// its file again (nothing is cached).
void on_page_scheme(WebKitURISchemeRequest* request, gpointer data) {
    const State& s = *static_cast<const State*>(data);
    platform::SchemeResponse response;
    if (!s.context) {
        response.status = 404;
    } else {
        response = frontend_scheme_response(s.context->security_policy, s.context->frontend_assets,
                                            webkit_uri_scheme_request_get_uri(request));
    }
    if (startup_trace_enabled()) startup_trace(std::string("page served ") + webkit_uri_scheme_request_get_path(request));
    finish_request(request, std::move(response));
}

// WebKit passes one pointer to the callback, so this bundles the state with the name under which
// the handler is looked up. The destroy function given at registration deletes it.
struct SchemeEntry {
    State* state;
    std::string scheme;
};

void on_custom_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* entry = static_cast<SchemeEntry*>(data);
    State& s = *entry->state;
    auto it = s.schemes.find(entry->scheme);
    platform::SchemeRequest req;
    req.uri = webkit_uri_scheme_request_get_uri(request);
    if (const char* m = webkit_uri_scheme_request_get_http_method(request)) req.method = m;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            h,
            [](const char* name, const char* value, gpointer out) {
                static_cast<platform::SchemeRequest*>(out)->headers.emplace_back(name, value);
            },
            &req);
    }
    std::string label;
    // The label stays empty when the request has no view, or a view that is not in the window map.
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) label = s.label_of(view);
    // The handler may answer long after this callback has returned. The extra reference keeps the
    // request alive until finish has used it and drops it.
    g_object_ref(request);
    State* sp = &s;
    platform::SchemeResponder responder([sp, request](platform::SchemeResponse response) {
        auto pending = std::make_shared<platform::SchemeResponse>(std::move(response));
        auto finish = [request, pending] {
            finish_request(request, std::move(*pending));
            g_object_unref(request);
        };
        if (sp->self->on_main_thread()) return finish();
        (void)sp->self->post_to_main(std::move(finish));
    });
    // An unknown scheme is answered through the same responder, because that path also gives back
    // the reference taken above.
    if (it == s.schemes.end()) return responder.respond(platform::SchemeResponse{404, {}, {}});
    it->second(std::move(req), std::move(responder), std::move(label));
}

void setup_web_context(State& s) {
    const std::filesystem::path data = dovar::data_folder();
    const storage::AppPaths paths = storage::app_library_paths(data);
    // Exactly the folders the uninstall removes.
    const std::string base = paths.library_folders.size() > 0 ? paths.library_folders[0].string() : std::string();
    const std::string cache = paths.library_folders.size() > 1 ? paths.library_folders[1].string() : std::string();
    // The web view's storage is the user's alone.
    for (const std::string& folder : {base, cache}) {
        // The mode given to g_mkdir_with_parents() counts only for folders it makes; the g_chmod()
        // after it also narrows a folder that was there before.
        if (folder.empty()) continue;
        (void)g_mkdir_with_parents(folder.c_str(), 0700);
        (void)g_chmod(folder.c_str(), 0700);
    }
    // A folder that is not known is passed as null, which leaves the choice of that directory to
    // WebKit.
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", base.empty() ? nullptr : base.c_str(), "base-cache-directory",
        cache.empty() ? nullptr : cache.c_str(), nullptr);
    s.web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web_context);
    // The schemes are registered on the context before any view uses it, which is why on_startup()
    // calls this function ahead of make_window().
    webkit_web_context_register_uri_scheme(s.web_context, std::string(kPageScheme).c_str(), on_page_scheme, &s,
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
    for (const auto& [scheme, handler] : s.schemes) {
        auto* entry = new SchemeEntry{&s, scheme};
        webkit_web_context_register_uri_scheme(
            s.web_context, scheme.c_str(), on_custom_scheme, entry,
            [](gpointer p) { delete static_cast<SchemeEntry*>(p); });
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
}

// ---- Presses and file drags on the view ------------------------------------------------

// Ahead of WebKit: a click on an inactive window only brings it forward; any
// other press is kept for window dragging.
gboolean on_view_press(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // A window that takes no focus never becomes active, so without the first test each click on
    // it would be swallowed here. Only the plain press counts, not the extra events GTK sends for
    // double and triple clicks.
    if (e->type == GDK_BUTTON_PRESS && gtk_window_get_accept_focus(GTK_WINDOW(w->window)) &&
        !gtk_window_is_active(GTK_WINDOW(w->window))) {
        gtk_window_present_with_time(GTK_WINDOW(w->window), e->time);
        return TRUE;
    }
    w->ops.press = PressFacts{e->button, static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time};
    return FALSE;
}

gboolean on_view_release(GtkWidget*, GdkEventButton*, gpointer data) {
    // With the button up there is no press left from which a window drag could start.
    static_cast<Window*>(data)->ops.press = PressFacts{};
    return FALSE;
}

bool offers_files(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
        char* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
        const bool uri_list = name && std::string_view(name) == "text/uri-list";
        g_free(name);
        if (uri_list) return true;
    }
    return false;
}

void send_drag_event(Window& w, std::string_view type) {
    // An event is dropped, not kept, when the page does not listen, is still loading or is not one
    // of the app's own.
    if (!w.ops.drag_drop_listening || !w.loaded || !from_app_page(w.view)) return;
    const std::string script = "window.__dovarHost&&window.__dovarHost.__emit(" + json_string(kDragDropEvent) + "," +
                               drag_drop_payload(type, w.drag_paths, w.drag_x, w.drag_y) + ");";
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// The first motion of a file drag asks for the file list, and on_drag_data() tells the page
// "enter" when that comes. Later motions send "over". In the end either on_drag_drop() asks for
// the data again and the page gets "drop", or on_drag_leave() sends "leave".
gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->file_drag) {
        // Drags inside the page and drags without files stay with WebKit.
        if (gtk_drag_get_source_widget(context) == view || !offers_files(context)) return FALSE;
        w->file_drag = true;
        w->file_drag_entered = false;
        w->file_drag_dropping = false;
        w->drag_paths.clear();
        // The list arrives later as drag-data-received. Motions until then only keep the position
        // current, so the page does not get "over" ahead of "enter".
        gtk_drag_get_data(view, context, gdk_atom_intern_static_string("text/uri-list"), time);
    }
    w->drag_x = x;
    w->drag_y = y;
    if (w->file_drag_entered) send_drag_event(*w, "over");
    // Each motion needs its own answer. Without a status that names an action the source would
    // learn that nothing can be dropped here.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->file_drag) return FALSE;
    w->drag_x = x;
    w->drag_y = y;
    // Set before the idle function from on_drag_leave() gets its turn, so that the leave just
    // before this drop does not cancel the drag.
    w->file_drag_dropping = true;
    gtk_drag_get_data(view, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void on_drag_data(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                  gpointer user) {
    auto* w = static_cast<Window*>(user);
    if (!w->file_drag) return;
    // Keeps the data from WebKit's own handler, which did not ask for it.
    g_signal_stop_emission_by_name(view, "drag-data-received");
    std::vector<std::string> uris;
    if (gchar** list = gtk_selection_data_get_uris(data)) {
        for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
        g_strfreev(list);
    }
    w->drag_paths = paths_from_uris(uris);
    // The first data means "enter" even when the drop signal has come already, so after a quick
    // drop the page still gets "enter" and then "drop".
    if (!w->file_drag_entered) {
        w->file_drag_entered = true;
        send_drag_event(*w, "enter");
    }
    if (w->file_drag_dropping) {
        send_drag_event(*w, "drop");
        w->file_drag = false;
        // The source waits for this call to end the drag. TRUE reports success, and FALSE says
        // that the dragged files are not to be deleted.
        gtk_drag_finish(context, TRUE, FALSE, time);
    }
}

void on_drag_leave(GtkWidget* view, GdkDragContext*, guint, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->file_drag) return;
    g_signal_stop_emission_by_name(view, "drag-leave");
    // GTK sends a leave just before a drop too: only a leave without a drop counts.
    g_idle_add(+[](gpointer p) -> gboolean {
        auto* win = static_cast<Window*>(p);
        // When this runs, a drop that followed the leave has set file_drag_dropping or has even
        // ended the drag, so both flags are tested again and not at the time of the leave. The
        // plain Window pointer is still valid then, since windows are not removed.
        if (win->file_drag && !win->file_drag_dropping) {
            if (win->file_drag_entered) send_drag_event(*win, "leave");
            win->file_drag = false;
        }
        return G_SOURCE_REMOVE;
    }, w);
}

// The title bar lies over the page: a transparent header bar holding only
// the window buttons, in the top right corner of an overlay over the view.
GtkWidget* overlay_title_bar(GtkWidget* window, GtkWidget* view, GtkWidget** bar_out) {
    GtkWidget* empty = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_window_set_titlebar(GTK_WINDOW(window), empty);  // no title bar of the window manager's
    // Nor a frame around the page: the window is exactly its size.
    GtkCssProvider* frame = gtk_css_provider_new();
    gtk_css_provider_load_from_data(frame, "decoration { margin: 0; padding: 0; border: none; box-shadow: none; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(frame),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(frame);
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    // Nothing stands before the colon, so no button goes to the left end of the bar.
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), ":minimize,maximize,close");
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "headerbar { background: none; border: none; box-shadow: none; min-height: 0; }",
                                    -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // Aligned to the corner the bar takes just its own size, and the page beside and below it
    // keeps its clicks.
    gtk_widget_set_halign(bar, GTK_ALIGN_END);
    gtk_widget_set_valign(bar, GTK_ALIGN_START);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), view);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);
    gtk_widget_show(bar);
    gtk_widget_show(overlay);
    *bar_out = bar;
    return overlay;
}

void attach_app_menu(State& s, Window& w);  // with the menus below

Status make_window(State& s, const platform::WebviewWindowSpec& spec) {
    // A label that exists already counts as success and changes nothing: the spec of a window
    // matters only the first time.
    if (s.find(spec.window.label)) return {};
    auto w = std::make_unique<Window>();
    w->label = spec.window.label;
    w->window = gtk_application_window_new(s.app);
    GtkWindow* win = GTK_WINDOW(w->window);
    // No menu bar: the page fills the window.
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(w->window), FALSE);
    // The window's callbacks get only the Window as user data and find the State under this key,
    // so it is set before any signal is connected.
    g_object_set_data(G_OBJECT(w->window), "dovar-state", &s);
    g_object_set_data_full(G_OBJECT(w->window), kWindowLabelKey, g_strdup(w->label.c_str()), g_free);
    gtk_window_set_title(win, spec.window.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(spec.window.width), static_cast<int>(spec.window.height));
    if (spec.window.min_width || spec.window.min_height) {
        GdkGeometry g{};
        g.min_width = static_cast<int>(spec.window.min_width);
        g.min_height = static_cast<int>(spec.window.min_height);
        gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (!spec.resizable) {
        // A non-resizable GTK window takes the view's natural size instead;
        // equal minimum and maximum keep the given one.
        GdkGeometry g{};
        g.min_width = g.max_width = static_cast<int>(spec.window.width);
        g.min_height = g.max_height = static_cast<int>(spec.window.height);
        gtk_window_set_geometry_hints(win, nullptr, &g, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }
    gtk_window_set_decorated(win, spec.decorations);
    gtk_window_set_keep_above(win, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
    gtk_window_set_accept_focus(win, spec.focusable);
    // A window that cannot take focus must not ask for it when it appears, whatever the spec says
    // about focused.
    gtk_window_set_focus_on_map(win, spec.focused && spec.focusable);
    if (spec.visible_on_all_workspaces) gtk_window_stick(win);
    if (spec.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(w->window);
        // The visual has to be set before the window is realized further down. Without an RGBA
        // visual the window keeps its normal one, and apply_shape() cuts it to the page's shape
        // instead.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, visual);
        gtk_widget_set_app_paintable(w->window, TRUE);
        w->transparent = true;
        g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), w.get());
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The shim is in place at document start, ahead of the page's own scripts, and only in the top
    // frame of addresses that match allow; frames inside a page get no host.
    const std::string shim = bridge_script(w->label);
    const char* allow[] = {"dovar-app://*/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The three names are those the shim looks up under window.webkit.messageHandlers. The first
    // two are registered with a reply and so give the page a promise; the third only takes a
    // message.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "dovar", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::dovar", G_CALLBACK(on_script_message), w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "dovarShell", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::dovarShell", G_CALLBACK(on_shell_message),
                     w.get());
    webkit_user_content_manager_register_script_message_handler(content, "dovarPainted");
    g_signal_connect(content, "script-message-received::dovarPainted", G_CALLBACK(on_painted), w.get());

    // The context and the content manager can be given only while the view is made, so the scripts
    // and message handlers are set up before it. The view holds its own reference to the manager,
    // hence the unref.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context,
                                           "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, s.options.developer_extras);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (!s.options.gpu_compositing) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (!s.options.webgl) webkit_settings_set_enable_webgl(settings, FALSE);
    if (spec.transparent) {
        // Without this the view would paint its own opaque background over the transparent window.
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view, &clear);
    }
    if (!spec.focusable) gtk_widget_set_can_focus(GTK_WIDGET(w->view), FALSE);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    // Handlers connected to these signals run before the view's own. Returning TRUE, or stopping
    // the emission where the signal has no result, is what keeps an event from WebKit.
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_view_press), w.get());
    g_signal_connect(w->view, "button-release-event", G_CALLBACK(on_view_release), w.get());
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w.get());
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w.get());
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), w.get());
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w.get());
    // The page is asked for before the window is put together: the web
    // process starts meanwhile, and the page arrives through the main loop.
    const std::string url = std::string(kPageScheme) + "://localhost/" + spec.window.url;
    Window* main = s.find("main");
    // A page is held back only while a main window exists whose content is not up yet, so main has
    // to be made first for this to work. One timer serves all waiting pages; the main page's
    // content report loads them earlier if it comes before.
    if (s.options.defer_other_pages.count() > 0 && w->label != "main" && main != nullptr && !main->content_shown) {
        w->deferred_url = url;
        if (!s.deferred_timer) {
            s.deferred_timer = g_timeout_add(static_cast<guint>(s.options.defer_other_pages.count()),
                                             +[](gpointer data) -> gboolean {
                                                 auto& state = *static_cast<State*>(data);
                                                 // Cleared first: load_deferred_pages() would
                                                 // otherwise remove the source that is being
                                                 // dispatched, and the return value ends it anyway.
                                                 state.deferred_timer = 0;
                                                 load_deferred_pages(state);
                                                 return G_SOURCE_REMOVE;
                                             },
                                             &s);
        }
    } else {
        webkit_web_view_load_uri(w->view, url.c_str());
        startup_trace("page requested " + w->label);
    }
    gtk_widget_show(GTK_WIDGET(w->view));
    if (spec.decorations && !spec.transparent) {
        gtk_container_add(GTK_CONTAINER(w->window), overlay_title_bar(w->window, GTK_WIDGET(w->view), &w->title_bar));
        // If the menu was set before this window existed it is attached now. Otherwise this does
        // nothing, and set_app_menu() attaches it later.
        if (w->label == "main") attach_app_menu(s, *w);
    } else {
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    }

    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus), w.get());
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus), w.get());
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w.get());
    g_signal_connect(w->window, "show", G_CALLBACK(on_visibility), w.get());
    g_signal_connect(w->window, "hide", G_CALLBACK(on_visibility), w.get());
    g_signal_connect(w->window, "notify::visible", G_CALLBACK(on_facts_changed), w.get());
    g_signal_connect(w->window, "notify::scale-factor", G_CALLBACK(on_facts_changed), w.get());
    if (startup_trace_enabled()) g_signal_connect(w->window, "map-event", G_CALLBACK(on_mapped), w.get());
    // Realized even if it stays hidden, so that it has an X window for x11_window_id() and its
    // shape is in place before anything can show.
    gtk_widget_realize(w->window);
    apply_shape(*w);

    if (spec.window.visible) gtk_widget_show(w->window);
    // A hidden window gets no configure event, so the first facts are read by hand, before other
    // threads can find the window in the map.
    refresh_facts(*w);
    // The main thread is the only writer, so it locks for the insertion alone and looks windows up
    // without the mutex. The Window itself does not move here, only the pointer to it, and the
    // callbacks connected above stay valid.
    std::lock_guard lock(s.windows_mutex);
    s.windows.emplace(w->label, std::move(w));
    return {};
}

void load_deferred_pages(State& s) {
    // The timer may still be waiting when the main page's content report leads here; it would
    // otherwise fire later for nothing.
    if (s.deferred_timer) {
        g_source_remove(s.deferred_timer);
        s.deferred_timer = 0;
    }
    for (auto& [label, w] : s.windows) {
        if (w->deferred_url.empty()) continue;
        startup_trace("deferred load " + label);
        // The address is emptied as it is used, so each page is loaded once, whether the timer or
        // the content report comes first.
        webkit_web_view_load_uri(w->view, std::exchange(w->deferred_url, {}).c_str());
    }
}

// GLib calls this inside g_application_register(), and only in the first instance. The order
// matters: the views need the web context, the setup hook may already use the windows, and launch
// files are reported when the setup is done.
void on_startup(GApplication*, gpointer data) {
    State& s = *static_cast<State*>(data);
    startup_trace("loop started");
    // Kept alive by hand: every window may be hidden while the program runs.
    g_application_hold(G_APPLICATION(s.app));
    setup_web_context(s);
    startup_trace("web context made");
    if (s.context) {
        for (const platform::AppWindowConfig& config : s.context->windows) {
            platform::WebviewWindowSpec spec;
            spec.window = config;
            if (auto made = make_window(s, spec); !made) {
                s.setup_result = std::unexpected(made.error());
                g_application_quit(G_APPLICATION(s.app));
                return;
            }
        }
    }
    startup_trace("windows made");
    s.setup_result = s.setup_hook ? s.setup_hook(*s.self) : Status{};
    startup_trace("setup done");
    if (!s.setup_result) {
        // run() reads setup_result right after registering. On an error it leaves out the loop and
        // returns that error.
        s.exiting = true;
        g_application_release(G_APPLICATION(s.app));
        g_application_quit(G_APPLICATION(s.app));
        return;
    }
    if (!s.launch_files.empty()) {
        RunEvent event = RunEvent::files_opened(std::exchange(s.launch_files, {}));
        deliver_run_event(s, event);
    }
}

void on_activate(GApplication*, gpointer data) {
    State& s = *static_cast<State*>(data);
    if (s.exiting) return;
    // This comes at the first start as well as for each later launch without files, because run()
    // starts the loop with no arguments.
    RunEvent event = RunEvent::reopen();
    for (auto& [label, w] : s.windows) {
        if (gtk_widget_get_visible(w->window)) event.has_visible_windows = true;
    }
    deliver_run_event(s, event);
}

void on_open(GApplication*, GFile** files, gint n, gchar*, gpointer data) {
    State& s = *static_cast<State*>(data);
    if (s.exiting) return;
    // These come from a second instance, whose run() sends its links and files here. The first
    // launch reads its own command line and does not use this signal.
    std::vector<std::string> uris;
    for (gint i = 0; i < n; ++i) {
        char* uri = g_file_get_uri(files[i]);
        if (uri) uris.emplace_back(uri);
        g_free(uri);
    }
    hand_over_uris(s, uris);
}

// ---- Menus ------------------------------------------------------------------------

struct MenuTarget {
    State* state;
    std::string id;
};

// The standard items of the application menu act on the main window and its
// page themselves, as the desktop's own menus do.
void run_standard_item(State& s, std::string_view action) {
    Window* main = s.find("main");
    if (main == nullptr) return;
    // These commands go to the page, which applies them to whatever is focused or selected in it.
    // Other names go on to the window actions below, and an unknown one does nothing.
    static constexpr std::pair<std::string_view, const char*> kEditing[] = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    for (const auto& [name, command] : kEditing) {
        if (action == name) {
            webkit_web_view_execute_editing_command(main->view, command);
            return;
        }
    }
    if (action == "minimize") {
        gtk_window_iconify(GTK_WINDOW(main->window));
    } else if (action == "close") {
        (void)on_delete(main->window, nullptr, main);
    } else if (action == "about") {
        gtk_show_about_dialog(GTK_WINDOW(main->window), "program-name", "Dovar Ziror", "version",
                              s.app_version.c_str(), "logo-icon-name", "org.kelpwerk.dovar-voice", nullptr);
    }
}

void on_menu_item(GtkMenuItem*, gpointer data) {
    auto* t = static_cast<MenuTarget*>(data);
    // Ids with the standard prefix are dealt with here and do not reach menu_handler; what follows
    // the prefix is the action, such as "copy" or "close".
    if (t->id.starts_with(platform::kStandardMenuPrefix)) {
        run_standard_item(*t->state, std::string_view(t->id).substr(platform::kStandardMenuPrefix.size()));
        return;
    }
    if (t->state->menu_handler) t->state->menu_handler(*t->state->self, t->id);
}

// The menu comes back with a floating reference, so the caller has to give it to something that
// takes it over: a menu button, an indicator or the window it is attached to.
GtkWidget* build_menu(State& s, const std::vector<platform::MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const platform::MenuItem& item : items) {
        GtkWidget* w = nullptr;
        switch (item.kind) {
        case platform::MenuItemKind::Separator: w = gtk_separator_menu_item_new(); break;
        case platform::MenuItemKind::Submenu:
            w = gtk_menu_item_new_with_label(item.label.c_str());
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_menu(s, item.children));
            break;
        case platform::MenuItemKind::Check:
            w = gtk_check_menu_item_new_with_label(item.label.c_str());
            // Set before the signal is connected below. Changing the check mark also emits
            // "activate", and the menu handler would otherwise hear of a click nobody made.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
            break;
        case platform::MenuItemKind::Item: w = gtk_menu_item_new_with_label(item.label.c_str()); break;
        }
        if (item.kind == platform::MenuItemKind::Item || item.kind == platform::MenuItemKind::Check) {
            g_signal_connect_data(w, "activate", G_CALLBACK(on_menu_item), new MenuTarget{&s, item.id},
                                  [](gpointer p, GClosure*) { delete static_cast<MenuTarget*>(p); },
                                  GConnectFlags{});
            // The id is kept on the widget as well, where set_indicator_menu() and
            // activate_tray_item() look for it.
            g_object_set_data_full(G_OBJECT(w), "dovar-id", g_strdup(item.id.c_str()), g_free);
        }
        gtk_widget_set_sensitive(w, item.enabled);
        gtk_widget_show(w);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    return menu;
}

}  // namespace

// ---- GtkShell ---------------------------------------------------------------------------

GtkShell::GtkShell(GtkShellOptions options) : state_(std::make_unique<State>()) {
    state_->self = this;
    state_->options = std::move(options);
}

GtkShell::~GtkShell() {
    // Closed ahead of everything else, so that no queued function still runs against a state that
    // is being taken down.
    state_->queue.close();
    if (state_->app) g_object_unref(state_->app);
}

void GtkShell::set_arguments(std::vector<std::string> arguments) { state_->arguments = std::move(arguments); }
void GtkShell::register_plugin(std::string_view) {}
void GtkShell::set_menu_event_handler(platform::MenuEventHandler handler) { state_->menu_handler = std::move(handler); }
// Has to come before run(): WebKit learns the scheme names once, in setup_web_context(). The
// handler is looked up by name at each request, and setting a scheme twice keeps the later
// handler.
void GtkShell::register_async_uri_scheme(std::string_view scheme, platform::SchemeHandler handler) {
    state_->schemes.insert_or_assign(std::string(scheme), std::move(handler));
}
void GtkShell::set_setup_hook(platform::SetupHook hook) { state_->setup_hook = std::move(hook); }
void GtkShell::set_window_event_handler(platform::WindowEventHandler handler) {
    state_->window_handler = std::move(handler);
}
void GtkShell::set_command_handler(platform::CommandHandler handler) { state_->command_handler = std::move(handler); }
void GtkShell::set_termination_handler(std::function<void(platform::Shell&)> handler) {
    state_->termination_handler = std::move(handler);
}

Status GtkShell::build(platform::AppContext context) {
    if (gdk_display_get_default() == nullptr && !open_display()) return fail(ErrorCode::E_APP_01, "no display");
    state_->context = std::move(context);
    // The grants are copied because add_capability() adds to them at run time, while the context
    // stays as it was given.
    state_->grants = state_->context->grants;
    return {};
}

Result<std::int32_t> GtkShell::run(platform::RunEventHandler handler) {
    State& s = *state_;
    s.run_handler = std::move(handler);
    s.main_thread = std::this_thread::get_id();
    GApplicationFlags flags = G_APPLICATION_HANDLES_OPEN;
    // Non-unique means that each process is its own first instance, so nothing is handed to a
    // running program and the remote branch below is not taken.
    if (!s.options.single_instance) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
    s.app = gtk_application_new(s.options.application_id.c_str(), flags);
    g_signal_connect(s.app, "startup", G_CALLBACK(on_startup), &s);
    g_signal_connect(s.app, "activate", G_CALLBACK(on_activate), &s);
    g_signal_connect(s.app, "open", G_CALLBACK(on_open), &s);

    // The command line is ours: links and files of the first launch are
    // known before the setup hook asks for them.
    std::vector<GFile*> files;
    // The first argument is the program itself.
    for (std::size_t i = 1; i < s.arguments.size(); ++i) {
        const std::string& a = s.arguments[i];
        if (a.starts_with("-")) continue;
        // A relative path is taken from the working directory and becomes an absolute file:
        // address. The GFile list is used only to hand the arguments to a running instance; this
        // process uses launch_links and launch_files.
        GFile* f = a.starts_with("rozadezovu:") ? g_file_new_for_uri(a.c_str()) : g_file_new_for_commandline_arg(a.c_str());
        files.push_back(f);
        char* uri = g_file_get_uri(f);
        if (uri) {
            std::string u = uri;
            if (a.starts_with("rozadezovu:")) {
                // The argument itself is kept, not the address that GFile makes of it.
                s.launch_links.push_back(a);
            } else if (u.starts_with("file:")) {
                s.launch_files.push_back(u);
            }
        }
        g_free(uri);
    }

    // Set before registering, because on_startup() runs inside that call. A thread started by the
    // setup hook then waits for the loop instead of calling GTK itself.
    s.running = true;
    std::vector<guint> signals;
    if (s.options.handle_termination_signals) {
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) signals.push_back(g_unix_signal_add(sig, on_termination_signal, &s));
    }

    startup_trace("registering");
    GError* error = nullptr;
    // In the first instance the windows are made and setup_result is decided by the time this
    // returns.
    if (!g_application_register(G_APPLICATION(s.app), nullptr, &error)) {
        std::string message = error ? error->message : "register";
        g_clear_error(&error);
        s.running = false;
        for (guint id : signals) g_source_remove(id);
        for (GFile* f : files) g_object_unref(f);
        return fail(ErrorCode::E_APP_01, message);
    }
    std::int32_t code = 0;
    if (g_application_get_is_remote(G_APPLICATION(s.app))) {
        // A second instance hands its arguments to the first and ends.
        if (files.empty()) {
            g_application_activate(G_APPLICATION(s.app));
        } else {
            g_application_open(G_APPLICATION(s.app), files.data(), static_cast<gint>(files.size()), "");
        }
        // The request is only queued; the process may end right after.
        if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(s.app))) {
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        }
        g_application_quit(G_APPLICATION(s.app));
    } else if (s.setup_result) {
        // The loop gets a command line with nothing but a program name. The real arguments were
        // read above and would otherwise be opened a second time.
        char prog[] = "dovar-voice";
        char* argv[] = {prog, nullptr};
        g_application_run(G_APPLICATION(s.app), 1, argv);
        code = s.exit_code;
        // The callback points into this state, so a timer that has not fired yet is taken out of
        // the main context.
        if (s.deferred_timer) g_source_remove(std::exchange(s.deferred_timer, 0u));
    }
    for (GFile* f : files) g_object_unref(f);
    // ended has to be true before running becomes false, as on_main() reads running first. In the
    // other order another thread could see both as false, take the loop for one not yet started
    // and call GTK itself.
    s.ended = true;
    s.running = false;
    s.queue.close();
    for (guint id : signals) g_source_remove(id);
    if (!s.setup_result) return std::unexpected(s.setup_result.error());
    return code;
}

bool GtkShell::request_exit(std::int32_t code) {
    // The request goes through the queue, so the run handler hears of it on the main thread
    // whichever thread asked. The result says only that it was queued; the exit itself can come
    // later.
    return post_to_main([this, code] {
        RunEvent event = RunEvent::exit_request(code);
        deliver_run_event(*state_, event);
    });
}

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == state_->main_thread.load(); }

bool GtkShell::post_to_main(std::move_only_function<void()> fn) {
    return state_->queue.post(std::move(fn), nullptr, G_PRIORITY_DEFAULT);
}

// ---- Events --------------------------------------------------------------------------

namespace {

void evaluate_in(Window& w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// The payload goes in unquoted and has to be valid JSON. Event "x" with payload {"n":1} gives
// window.__dovarHost&&window.__dovarHost.__emit("x",{"n":1}); and the guard in front makes it do
// nothing in a page without the shim.
std::string emit_script(std::string_view event, std::string_view payload_json) {
    return "window.__dovarHost&&window.__dovarHost.__emit(" + json_string(event) + "," + std::string(payload_json) +
           ");";
}

}  // namespace

Status GtkShell::emit_all(std::string_view event, std::string_view payload_json) {
    std::string script = emit_script(event, payload_json);
    // Queued even on the main thread, so that events keep their order.
    if (!post_to_main([this, script = std::move(script)] {
            for (auto& [label, w] : state_->windows) {
                if (w->loaded && from_app_page(w->view)) evaluate_in(*w, script);
            }
        })) {
        return fail(ErrorCode::E_APP_01);
    }
    return {};
}

Status GtkShell::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
    // Tested at once so that the caller learns of an unknown label. Whether the page is loaded is
    // seen only in the posted function, so success does not mean that the page got the event.
    if (!has_window(label)) return fail(ErrorCode::E_APP_01);
    std::string script = emit_script(event, payload_json);
    if (!post_to_main([this, label = std::string(label), script = std::move(script)] {
            Window* w = state_->find(label);
            if (w && w->loaded && from_app_page(w->view)) evaluate_in(*w, script);
        })) {
        return fail(ErrorCode::E_APP_01);
    }
    return {};
}

// ---- Windows -------------------------------------------------------------------------

bool GtkShell::has_window(std::string_view label) {
    std::lock_guard lock(state_->windows_mutex);
    return state_->windows.contains(label);
}

namespace {

// Runs change on the main thread and waits for it. For an unknown label change is not called and
// the result is an error.
template <class F>
Status window_command(State& s, std::string_view label, F change) {
    return on_main(s, [&s, label = std::string(label), change]() -> Status {
        Window* w = s.find(label);
        if (!w) return fail(ErrorCode::E_APP_01);
        change(*w);
        return {};
    });
}

template <class T, class F>
Result<T> window_query(State& s, std::string_view label, F query) {
    return on_main(s, [&s, label = std::string(label), query]() -> Result<T> {
        Window* w = s.find(label);
        if (!w) return fail(ErrorCode::E_APP_01);
        return query(*w);
    });
}

int scale_of(Window& w) { return gtk_widget_get_scale_factor(w.window); }

// From another thread while the loop runs: the value the main thread keeps
// current, under the lookup mutex (windows are never removed). On the main
// thread, or before the loop, GTK is asked directly.
template <class T, class Fact, class Query>
Result<T> window_fact(State& s, std::string_view label, Fact fact, Query query) {
    if (s.running && !s.self->on_main_thread()) {
        std::lock_guard lock(s.windows_mutex);
        const Window* w = s.find(label);
        if (!w) return fail(ErrorCode::E_APP_01);
        return fact(*w);
    }
    // After the loop has ended a call from another thread also comes this way, and on_main() gives
    // it the failure.
    return window_query<T>(s, label, query);
}

}  // namespace

Status GtkShell::show_window(std::string_view label) {
    return window_command(*state_, label, [](Window& w) { gtk_widget_show(w.window); });
}
Status GtkShell::hide_window(std::string_view label) {
    return window_command(*state_, label, [](Window& w) { gtk_widget_hide(w.window); });
}
Status GtkShell::unminimize_window(std::string_view label) {
    return window_command(*state_, label, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}
Status GtkShell::focus_window(std::string_view label) {
    return window_command(*state_, label, [](Window& w) {
        // For a window that takes no focus this does nothing and still reports success.
        if (gtk_window_get_accept_focus(GTK_WINDOW(w.window))) gtk_window_present(GTK_WINDOW(w.window));
    });
}
Result<bool> GtkShell::window_visible(std::string_view label) {
    return window_fact<bool>(
        *state_, label, [](const Window& w) { return w.visible_fact.load(); },
        [](Window& w) -> bool { return gtk_widget_get_visible(w.window); });
}
Result<bool> GtkShell::window_minimized(std::string_view label) {
    // minimized is a plain field of the main thread, so this waits for that thread instead of
    // reading a fact.
    return window_query<bool>(*state_, label, [](Window& w) { return w.minimized; });
}

Status GtkShell::create_webview_window(platform::WebviewWindowSpec spec) {
    return on_main(*state_, [this, spec = std::move(spec)]() -> Status { return make_window(*state_, spec); });
}

Result<platform::WindowPosition> GtkShell::window_outer_position(std::string_view label) {
    return window_fact<platform::WindowPosition>(
        *state_, label, [](const Window& w) { return unpack_position(w.position_fact.load()); },
        [](Window& w) {
            int x = 0, y = 0;
            gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
            const int s = scale_of(w);
            return platform::WindowPosition{x * s, y * s};
        });
}

Result<platform::WindowSize> GtkShell::window_outer_size(std::string_view label) {
    return window_query<platform::WindowSize>(*state_, label, [](Window& w) {
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
        const int s = scale_of(w);
        return platform::WindowSize{static_cast<std::uint32_t>(width * s), static_cast<std::uint32_t>(height * s)};
    });
}

Result<double> GtkShell::window_scale_factor(std::string_view label) {
    return window_fact<double>(
        *state_, label, [](const Window& w) { return static_cast<double>(w.scale_fact.load()); },
        [](Window& w) { return static_cast<double>(scale_of(w)); });
}

Status GtkShell::set_window_position(std::string_view label, platform::WindowPosition position) {
    return window_command(*state_, label, [position](Window& w) {
        // From physical back to logical pixels: at scale 2 the position (201, 100) becomes (100,
        // 50), as integer division drops the half. max() keeps the divisor from being 0.
        const int s = std::max(1, scale_of(w));
        gtk_window_move(GTK_WINDOW(w.window), position.x / s, position.y / s);
        // A hidden window gets no configure event for this.
        refresh_facts(w);
    });
}

Status GtkShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
    return window_command(*state_, label, [ignore](Window& w) {
        if (ignore) {
            // With an empty input region no point of the window takes the pointer, and clicks go
            // to what lies below. The null region in the other branch gives the whole window its
            // input back.
            cairo_region_t* empty = cairo_region_create();
            gtk_widget_input_shape_combine_region(w.window, empty);
            cairo_region_destroy(empty);
        } else {
            gtk_widget_input_shape_combine_region(w.window, nullptr);
        }
    });
}

Status GtkShell::set_window_shape(std::string_view label, WindowShape shape) {
    return window_command(*state_, label, [shape](Window& w) {
        // The same shape again costs nothing. A new one is kept even while a compositor runs, so
        // that apply_shape() has it at hand when the compositor stops.
        if (w.shape == shape) return;
        w.shape = shape;
        apply_shape(w);
    });
}

Result<platform::PointerPosition> GtkShell::pointer_position() {
    return on_main(*state_, []() -> Result<platform::PointerPosition> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return fail(ErrorCode::E_APP_01);
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        if (!pointer) return fail(ErrorCode::E_APP_01);
        GdkScreen* screen = nullptr;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, &screen, &x, &y);
        // The scale is that of the monitor under the pointer: (500, 300) on a monitor with scale 2
        // gives (1000, 600). Without a monitor the factor is 1.
        GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
        const int s = m ? gdk_monitor_get_scale_factor(m) : 1;
        return platform::PointerPosition{static_cast<double>(x) * s, static_cast<double>(y) * s};
    });
}

Result<std::vector<platform::MonitorInfo>> GtkShell::monitors() {
    return on_main(*state_, []() -> Result<std::vector<platform::MonitorInfo>> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return fail(ErrorCode::E_APP_01);
        std::vector<platform::MonitorInfo> out;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            const int s = gdk_monitor_get_scale_factor(m);
            GdkRectangle frame{}, work{};
            gdk_monitor_get_geometry(m, &frame);
            gdk_monitor_get_workarea(m, &work);
            // The position is scaled along with the size, each monitor by its own factor: 1920 by
            // 1080 at scale 2 is reported as 3840 by 2160.
            auto phys = [s](const GdkRectangle& r) {
                return platform::ScreenRect{r.x * s, r.y * s, static_cast<std::uint32_t>(r.width * s),
                                            static_cast<std::uint32_t>(r.height * s)};
            };
            out.push_back({phys(frame), phys(work), static_cast<double>(s), gdk_monitor_is_primary(m) != 0});
        }
        return out;
    });
}

// ---- Menus, accelerators ----------------------------------------------------------------

namespace {

struct AccelTarget {
    State* state;
    platform::Accelerator accelerator;
};

gboolean on_accelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    auto* t = static_cast<AccelTarget*>(data);
    State& s = *t->state;
    // For a menu event the target is a menu id. Otherwise it is a window label, and that window
    // closes the way its own button would, with the handler able to prevent it.
    if (t->accelerator.action == platform::Accelerator::Action::MenuEvent) {
        if (s.menu_handler) s.menu_handler(*s.self, t->accelerator.target);
    } else if (Window* w = s.find(t->accelerator.target)) {
        (void)on_delete(w->window, nullptr, w);
    }
    // The keys count as used even when no window has this label, so they do not go on to the page.
    return TRUE;
}

}  // namespace

Status GtkShell::set_accelerators(std::vector<platform::Accelerator> accelerators) {
    return on_main(*state_, [this, accelerators = std::move(accelerators)]() -> Status {
        State& s = *state_;
        Window* main = s.find("main");
        if (!main) return fail(ErrorCode::E_APP_01);
        // The whole set is replaced. If the old group stayed on the window its shortcuts would go
        // on working beside the new ones.
        if (s.accel_group) {
            gtk_window_remove_accel_group(GTK_WINDOW(main->window), s.accel_group);
            g_object_unref(s.accel_group);
        }
        s.accel_group = gtk_accel_group_new();
        for (const platform::Accelerator& a : accelerators) {
            guint key = 0;
            GdkModifierType mods{};
            gtk_accelerator_parse(a.keys.c_str(), &key, &mods);
            if (key == 0) return fail(ErrorCode::E_APP_01, a.keys);
            GClosure* closure = g_cclosure_new(G_CALLBACK(on_accelerator), new AccelTarget{&s, a},
                                               [](gpointer p, GClosure*) { delete static_cast<AccelTarget*>(p); });
            gtk_accel_group_connect(s.accel_group, key, mods, GTK_ACCEL_VISIBLE, closure);
        }
        gtk_window_add_accel_group(GTK_WINDOW(main->window), s.accel_group);
        return {};
    });
}

namespace {

// The menu button at the start of the main window's title bar; F10 opens it,
// as in the desktop's other programs.
void attach_app_menu(State& s, Window& w) {
    // make_window() and set_app_menu() both call this, because the title bar and the menu can come
    // in either order; nothing is built until both are there.
    if (w.title_bar == nullptr || s.app_menu.empty()) return;
    // The button is made once and a later menu only replaces its popup. Otherwise each call would
    // add another button and another F10 shortcut.
    if (w.menu_button == nullptr) {
        w.menu_button = gtk_menu_button_new();
        gtk_button_set_image(GTK_BUTTON(w.menu_button),
                             gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
        gtk_widget_set_focus_on_click(w.menu_button, FALSE);
        gtk_header_bar_pack_start(GTK_HEADER_BAR(w.title_bar), w.menu_button);
        gtk_widget_show_all(w.menu_button);
        GtkAccelGroup* keys = gtk_accel_group_new();
        gtk_widget_add_accelerator(w.menu_button, "clicked", keys, GDK_KEY_F10, GdkModifierType{}, GTK_ACCEL_VISIBLE);
        gtk_window_add_accel_group(GTK_WINDOW(w.window), keys);
        g_object_unref(keys);
    }
    GtkWidget* menu = build_menu(s, s.app_menu);
    gtk_widget_set_name(menu, "dovar-app-menu");
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(w.menu_button), menu);
}

}  // namespace

Status GtkShell::set_app_menu(std::vector<platform::MenuItem> items, std::string version) {
    return on_main(*state_, [this, items = std::move(items), version = std::move(version)]() mutable -> Status {
        State& s = *state_;
        s.app_menu = std::move(items);
        s.app_version = std::move(version);
        if (Window* main = s.find("main")) attach_app_menu(s, *main);
        return {};
    });
}

Result<std::vector<std::string>> GtkShell::shown_menu_labels() {
    return on_main(*state_, []() -> Result<std::vector<std::string>> {
        std::vector<std::string> labels;
        // GTK shows an open menu in a popup toplevel of its own, so the mapped toplevels whose
        // child is a GtkMenu are the menus on the screen. Items without text are left out, and an
        // open submenu counts as a menu of its own.
        GList* tops = gtk_window_list_toplevels();
        for (GList* it = tops; it != nullptr; it = it->next) {
            GtkWidget* top = GTK_WIDGET(it->data);
            if (!gtk_widget_get_mapped(top) || !GTK_IS_WINDOW(top)) continue;
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(top));
            if (child == nullptr || !GTK_IS_MENU(child)) continue;
            GList* items = gtk_container_get_children(GTK_CONTAINER(child));
            for (GList* i = items; i != nullptr; i = i->next) {
                const char* label = GTK_IS_MENU_ITEM(i->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)) : nullptr;
                if (label != nullptr && *label != '\0') labels.emplace_back(label);
            }
            g_list_free(items);
        }
        g_list_free(tops);
        return labels;
    });
}

Status GtkShell::popup_menu(std::string_view label, std::vector<platform::MenuItem> items) {
    return on_main(*state_, [this, label = std::string(label), items = std::move(items)]() -> Status {
        State& s = *state_;
        Window* w = s.find(label);
        if (!w) return fail(ErrorCode::E_APP_01);
        GtkWidget* menu = build_menu(s, items);
        gtk_menu_attach_to_widget(GTK_MENU(menu), w->window, nullptr);
        // The menu is used once. It is destroyed from an idle function because GTK sends
        // "deactivate" before the "activate" of the chosen item; destroying it at once would lose
        // the click.
        g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                             g_idle_add(+[](gpointer p) -> gboolean {
                                 gtk_widget_destroy(GTK_WIDGET(p));
                                 return G_SOURCE_REMOVE;
                             }, m);
                         }),
                         nullptr);
        // This returns with the menu still open. What the user picks comes later through
        // on_menu_item().
        gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
        return {};
    });
}

// ---- Notifications, deep links, dialogs --------------------------------------------------

Status GtkShell::show_notification(std::string_view title, std::string_view body) {
    (void)post_to_main([this, t = std::string(title), b = std::string(body)] {
        // Set up with the first notification. If that fails the flag stays false and the next
        // notification tries again; the caller gets success either way.
        if (!state_->notify_ready) state_->notify_ready = notify_init("Dovar Ziror");
        if (!state_->notify_ready) return;
        NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
        // A missing notification server is no failure of ours.
        (void)notify_notification_show(n, nullptr);
        g_object_unref(n);
    });
    return {};
}

void GtkShell::listen_deep_links(platform::DeepLinkHandler handler) {
    (void)on_main(*state_, [this, handler = std::move(handler)]() mutable {
        state_->deep_link_handler = std::move(handler);
        // Returned only because on_main() needs a result type that can say that the call did not
        // happen.
        return true;
    });
}

Result<std::vector<std::string>> GtkShell::deep_link_launch_urls() {
    return on_main(*state_, [this]() -> Result<std::vector<std::string>> {
        // The links are handed out once. A second call gets an empty list, unless another link
        // came in before a handler was set.
        return std::exchange(state_->launch_links, {});
    });
}

namespace {

Result<std::optional<std::filesystem::path>> run_dialog(State& s, platform::FileDialogOptions options, bool save) {
    return on_main(s, [&s, options = std::move(options), save]() -> Result<std::optional<std::filesystem::path>> {
        Window* main = s.find("main");
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            options.title.c_str(), main ? GTK_WINDOW(main->window) : nullptr,
            save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        start_in_folder(chooser, {});
        if (save) {
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            if (!options.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, options.suggested_name.c_str());
        }
        for (const auto& [name, patterns] : options.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, name.c_str());
            for (const std::string& p : patterns) gtk_file_filter_add_pattern(filter, p.c_str());
            gtk_file_chooser_add_filter(chooser, filter);
        }
        std::optional<std::filesystem::path> chosen;
        // This runs a nested main loop, so pages and posted functions go on while the dialog is
        // open, and a caller on another thread waits until it closes. Anything but an accepted
        // choice leaves chosen empty, which is a success without a path.
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(chooser)) {
                chosen = std::filesystem::path(name);
                g_free(name);
                // Only a path the user accepted is remembered and granted; a cancelled dialog
                // changes neither.
                remember_pick(*chosen);
                platform::grant_dialog_answer(platform::DialogKind::Files, *chosen);
            }
        }
        g_object_unref(dialog);
        return chosen;
    });
}

}  // namespace

Result<std::optional<std::filesystem::path>> GtkShell::save_file_dialog(platform::FileDialogOptions options) {
    return run_dialog(*state_, std::move(options), true);
}
Result<std::optional<std::filesystem::path>> GtkShell::open_file_dialog(platform::FileDialogOptions options) {
    return run_dialog(*state_, std::move(options), false);
}


// ---- Tray ---------------------------------------------------------------------------------

namespace {

// AppIndicator cannot tint template images, and a black picture vanishes on a
// dark panel: symbolic SVGs follow the panel's colour.
constexpr std::string_view kIdleSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><g fill="#bebebe">)"
    R"(<rect x="1" y="6" width="2" height="4" rx="1"/><rect x="4.5" y="4" width="2" height="8" rx="1"/>)"
    R"(<rect x="8" y="2" width="2" height="12" rx="1"/><rect x="11.5" y="4" width="2" height="8" rx="1"/>)"
    R"(<rect x="15" y="6" width="1" height="4" rx="0.5"/></g></svg>)";
// The last bar gives way to a dot in the corner. Both pictures take the panel's colour, so only
// their outline can tell the two states apart.
constexpr std::string_view kRecordingSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><g fill="#bebebe">)"
    R"(<rect x="1" y="6" width="2" height="4" rx="1"/><rect x="4.5" y="4" width="2" height="8" rx="1"/>)"
    R"(<rect x="8" y="2" width="2" height="12" rx="1"/><rect x="11.5" y="4" width="2" height="8" rx="1"/>)"
    R"(</g><circle cx="13.5" cy="2.5" r="2.5" fill="#bebebe"/></svg>)";

// These names must match the file names in write_icons(), apart from ".svg". The "-symbolic"
// ending is what lets GTK recolour the pictures.
const char* icon_name(platform::TrayImage image) {
    return image == platform::TrayImage::Recording ? "dovar-tray-recording-symbolic" : "dovar-tray-idle-symbolic";
}

// The files are written again for each new tray, so pictures from an earlier run do not stay in
// use. A folder or file that cannot be written is not reported, and the path is returned all the
// same.
std::string write_icons() {
    std::filesystem::path folder = std::filesystem::path(g_get_user_cache_dir()) / std::string(kApplicationId) / "tray";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (auto [name, svg] : {std::pair{"dovar-tray-idle-symbolic.svg", kIdleSvg},
                             std::pair{"dovar-tray-recording-symbolic.svg", kRecordingSvg}}) {
        std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
        out << svg;
    }
    return folder.string();
}

void set_indicator_menu(State& s, Tray& t, const std::vector<platform::MenuItem>& items) {
    GtkWidget* menu = build_menu(s, items);
    app_indicator_set_menu(APP_INDICATOR(t.indicator), GTK_MENU(menu));
    // There is no double click: the middle click opens the main window instead.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* c = children; c; c = c->next) {
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(c->data), "dovar-id"));
        if (id && std::string_view(id) == "open-main") {
            app_indicator_set_secondary_activate_target(APP_INDICATOR(t.indicator), GTK_WIDGET(c->data));
        }
    }
    g_list_free(children);
    // Kept in step with the indicator, because activate_tray_item() must search the menu that is
    // in use now.
    t.menu = menu;
}

template <class F>
Status tray_command(State& s, std::string_view id, F change) {
    return on_main(s, [&s, id = std::string(id), change]() mutable -> Status {
        auto it = s.trays.find(id);
        if (it == s.trays.end()) return fail(ErrorCode::E_APP_01);
        change(it->second);
        return {};
    });
}

}  // namespace

Status GtkShell::create_tray(platform::TraySpec spec, platform::TrayEventHandler handler) {
    return on_main(*state_, [this, spec = std::move(spec), handler = std::move(handler)]() mutable -> Status {
        State& s = *state_;
        // An id that exists already counts as success, and the spec and handler of this call are
        // dropped. The set_tray functions change a tray that is there.
        if (s.trays.contains(spec.id)) return {};
        const std::string folder = write_icons();
        // Without a tray host the indicator falls back to a status icon and
        // looks for its folder in the default theme's search path; when it is
        // not there, libayatana-appindicator 0.5.92 reads past the end of that
        // list (a crash under the address sanitizer). Put it there first.
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder.c_str());
        AppIndicator* indicator =
            app_indicator_new_with_path(spec.id.c_str(), icon_name(spec.image),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
        if (!indicator) return fail(ErrorCode::E_APP_01);
        app_indicator_set_icon_theme_path(indicator, folder.c_str());
        app_indicator_set_title(indicator, spec.tooltip.c_str());
        app_indicator_set_label(indicator, spec.title ? spec.title->c_str() : "", "");
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        Tray t;
        t.id = spec.id;
        t.indicator = G_OBJECT(indicator);
        s.tray_handler = std::move(handler);
        set_indicator_menu(s, t, spec.menu);
        // A missing tray host is no failure: the indicator waits for one.
        s.trays.emplace(spec.id, std::move(t));
        return {};
    });
}

bool GtkShell::has_tray(std::string_view id) {
    return on_main(*state_, [this, id = std::string(id)]() -> bool { return state_->trays.contains(id); });
}

Status GtkShell::set_tray_title(std::string_view id, std::optional<std::string> title) {
    return tray_command(*state_, id, [title](Tray& t) {
        app_indicator_set_label(APP_INDICATOR(t.indicator), title ? title->c_str() : "", "");
    });
}

Status GtkShell::set_tray_tooltip(std::string_view id, std::string tooltip) {
    return tray_command(*state_, id,
                        [tooltip](Tray& t) { app_indicator_set_title(APP_INDICATOR(t.indicator), tooltip.c_str()); });
}

Status GtkShell::set_tray_menu(std::string_view id, std::vector<platform::MenuItem> menu) {
    State& s = *state_;
    return tray_command(s, id, [&s, menu](Tray& t) { set_indicator_menu(s, t, menu); });
}

Status GtkShell::set_tray_image(std::string_view id, platform::TrayImage image) {
    return tray_command(*state_, id,
                        [image](Tray& t) { app_indicator_set_icon_full(APP_INDICATOR(t.indicator), icon_name(image), "Dovar Ziror"); });
}

// ---- Grants --------------------------------------------------------------------------------

Status GtkShell::add_capability(platform::Capability capability) {
    return on_main(*state_, [this, capability = std::move(capability)]() mutable -> Status {
        // on_shell_message() checks against the same object on the same thread, so once this call
        // has returned, the next page message already sees the new capability.
        state_->grants.add(std::move(capability));
        return {};
    });
}

// ---- Checks -----------------------------------------------------------------------------

Result<std::uint64_t> GtkShell::x11_window_id(std::string_view label) {
    return window_query<std::uint64_t>(*state_, label, [](Window& w) -> Result<std::uint64_t> {
        const std::uint64_t id = x11_window_id_of(w.window);
        // 0 stands for a window without an X11 id, and so it is turned into an error and not
        // passed on.
        if (id == 0) return fail(ErrorCode::E_APP_01);
        return id;
    });
}

bool GtkShell::activate_tray_item(std::string_view tray_id, std::string_view item_id) {
    return on_main(*state_, [this, tray_id = std::string(tray_id), item_id = std::string(item_id)]() -> bool {
        auto it = state_->trays.find(tray_id);
        if (it == state_->trays.end() || it->second.menu == nullptr) return false;
        GtkWidget* found = nullptr;
        GList* children = gtk_container_get_children(GTK_CONTAINER(it->second.menu));
        // Only the top level is searched, not the submenus, and a greyed-out item counts as not
        // found. Separators carry no id and are passed over.
        for (GList* c = children; c && !found; c = c->next) {
            const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(c->data), "dovar-id"));
            if (id && item_id == id && gtk_widget_is_sensitive(GTK_WIDGET(c->data))) found = GTK_WIDGET(c->data);
        }
        g_list_free(children);
        // Emits the same signal as a real click, so the item's handler has run by the time this
        // returns.
        if (found) gtk_menu_item_activate(GTK_MENU_ITEM(found));
        return found != nullptr;
    });
}

bool GtkShell::page_loaded(std::string_view label) {
    return on_main(*state_, [this, label = std::string(label)]() -> bool {
        Window* w = state_->find(label);
        return w && w->loaded;
    });
}

Result<std::string> GtkShell::evaluate_script(std::string_view label, std::string_view script,
                                              std::chrono::milliseconds timeout) {
    // The script's answer arrives through the main loop, so waiting on that thread would stop the
    // very loop it needs and always end in the timeout.
    if (on_main_thread()) return fail(ErrorCode::E_APP_01, "not from the main thread");
    // Shared by the waiting caller and WebKit's callback. After a timeout the caller leaves while
    // the callback may still come, and the shared pointer keeps the mutex and the value alive for
    // it.
    struct Box {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        Result<std::string> value = fail(ErrorCode::E_APP_01);
    };
    auto box = std::make_shared<Box>();
    // Wrapped so that a promise is awaited and the value comes back as JSON text.
    const std::string body = "return (async () => { " + std::string(script) +
                             " })().then(v => JSON.stringify(v === undefined ? null : v), e => "
                             "JSON.stringify({__error: String(e && e.message !== undefined ? e.message : JSON.stringify(e))}));";
    const bool posted = post_to_main([this, box, body, label = std::string(label)] {
        Window* w = state_->find(label);
        auto finish = [box](Result<std::string> v) {
            std::lock_guard lock(box->m);
            box->value = std::move(v);
            box->done = true;
            box->cv.notify_all();
        };
        if (!w) return finish(fail(ErrorCode::E_APP_01));
        // The C callback takes one raw pointer, so the shared pointer itself goes on the heap. The
        // unique_ptr in the callback takes it back and frees it on every path.
        auto* holder = new std::shared_ptr<Box>(box);
        webkit_web_view_call_async_javascript_function(
            w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer data) {
                std::unique_ptr<std::shared_ptr<Box>> b(static_cast<std::shared_ptr<Box>*>(data));
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
                Result<std::string> out = fail(ErrorCode::E_APP_01);
                if (v) {
                    char* t = jsc_value_to_string(v);
                    out = std::string(t ? t : "null");
                    g_free(t);
                    g_object_unref(v);
                } else {
                    // A script that throws does not end up here, because the wrapper turns its
                    // error into the text {"__error":"..."} and that is a successful result. This
                    // branch is for scripts that WebKit could not run, for example after a syntax
                    // error.
                    out = fail(ErrorCode::E_APP_01, error ? error->message : "script");
                    g_clear_error(&error);
                }
                // Declared after b, so the lock is released before b goes; b may hold the last
                // reference to the box that contains this mutex.
                std::lock_guard lock((*b)->m);
                (*b)->value = std::move(out);
                (*b)->done = true;
                (*b)->cv.notify_all();
            },
            holder);
    });
    if (!posted) return fail(ErrorCode::E_APP_01);
    std::unique_lock lock(box->m);
    // The predicate covers an answer that came before the wait began, as well as wake-ups without
    // one.
    if (!box->cv.wait_for(lock, timeout, [&] { return box->done; })) return fail(ErrorCode::E_APP_01, "timeout");
    return box->value;
}

bool gpu_render_node_present(const std::filesystem::path& dri) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
        // A render node has a name like renderD128, while card0 alone does not count. A folder
        // that is missing or cannot be read sets ec and so gives false.
        if (it->path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

std::shared_ptr<platform::Shell> make_program_shell() {
    // Without a display the program still gets a shell, only one without windows. Neither the
    // options nor the password dialog below apply to it.
    if (!open_display()) return std::make_shared<platform::HeadlessShell>();
    startup_trace("display open");
    GtkShellOptions options;
#ifndef NDEBUG
    options.developer_extras = true;
#endif
    // The longest wait for the other pages, counted from the first page that is held back. They
    // load sooner once the main page reports its content.
    options.defer_other_pages = std::chrono::seconds(3);
    // Without a render node make_window() sets WebKit's hardware acceleration policy to never.
    options.gpu_compositing = gpu_render_node_present();
    auto shell = std::make_shared<GtkShell>(std::move(options));
    // With a display the app lock asks for the password in a dialog of ours.
    platform::install_password_prompt(make_password_prompt(shell));
    return shell;
}

}  // namespace dovar::shell::gtk
