// The focused element from the accessibility bus, asked over a private
// connection of its own (the library's connection is the one the toolkit
// bridge of this program's windows serves requests on).

#include "atspi_focus.h"

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovar/common/utf8.hpp"

namespace dovar::platform::atspi {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One unanswered call costs at most this much, a whole reading the answer limit.
constexpr int kCallTimeoutMs = 400;
constexpr auto kAnswerLimit = 1500ms;
// Without a collection interface the tree is walked, shown parts only.
constexpr std::size_t kWalkLimit = 600;
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";

struct Object {
    std::string bus;
    std::string path;
};

// The private connection to the accessibility bus, made on first use and
// again after it closed.
class Bus {
public:
    static Bus& get() {
        static Bus* bus = new Bus;  // never destroyed: readers may run at exit
        return *bus;
    }

    GDBusConnection* connection() {
        std::lock_guard lock(mutex_);
        if (connection_ != nullptr && !g_dbus_connection_is_closed(connection_)) return g_object_ref(connection_);
        if (connection_ != nullptr) g_clear_object(&connection_);
        const auto now = Clock::now();
        if (failed_at_ && now - *failed_at_ < 5s) return nullptr;  // a missing bus is not asked for at every call
        connection_ = open();
        if (connection_ == nullptr) {
            failed_at_ = now;
            return nullptr;
        }
        failed_at_.reset();
        return g_object_ref(connection_);
    }

private:
    static std::string address() {
        if (const char* direct = std::getenv("AT_SPI_BUS_ADDRESS"); direct != nullptr && *direct != '\0') return direct;
        const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (session == nullptr || *session == '\0') return {};
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            session,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (bus == nullptr) return {};
        std::string out;
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                      2000, nullptr, nullptr);
        if (reply != nullptr) {
            const gchar* text = nullptr;
            g_variant_get(reply, "(&s)", &text);
            if (text != nullptr) out = text;
            g_variant_unref(reply);
        }
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return out;
    }

    static GDBusConnection* open() {
        const std::string where = address();
        if (where.empty()) return nullptr;
        return g_dbus_connection_new_for_address_sync(
            where.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }

    std::mutex mutex_;
    GDBusConnection* connection_ = nullptr;
    std::optional<Clock::time_point> failed_at_;
};

// One reading: its connection and its deadline.
class Reader {
public:
    explicit Reader(GDBusConnection* bus) : bus_(bus), deadline_(Clock::now() + kAnswerLimit) {}
    ~Reader() { g_object_unref(bus_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool out_of_time() const { return Clock::now() >= deadline_; }

    // The reply, or none on an error or when the reading is out of time.
    GVariant* call(const std::string& bus, const std::string& path, const char* interface, const char* method,
                   GVariant* args, const char* reply_type) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) {
            if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
            return nullptr;
        }
        const int timeout = static_cast<int>(std::min<long long>(left, kCallTimeoutMs));
        return g_dbus_connection_call_sync(bus_, bus.c_str(), path.c_str(), interface, method, args,
                                           G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout,
                                           nullptr, nullptr);
    }

    std::vector<Object> children(const Object& o) {
        std::vector<Object> out;
        GVariant* reply = call(o.bus, o.path, kAccessible, "GetChildren", nullptr, "(a(so))");
        if (reply == nullptr) return out;
        GVariantIter* items = nullptr;
        g_variant_get(reply, "(a(so))", &items);
        const gchar* bus = nullptr;
        const gchar* path = nullptr;
        while (items != nullptr && g_variant_iter_next(items, "(&s&o)", &bus, &path) && out.size() < 4096) {
            out.push_back({bus, path});
        }
        if (items != nullptr) g_variant_iter_free(items);
        g_variant_unref(reply);
        return out;
    }

    std::optional<std::int64_t> pid_of(const std::string& bus_name) {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)");
        if (reply == nullptr) return std::nullopt;
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        return pid;
    }

    // The two 32-bit words of the state set; none when unreadable.
    std::optional<std::uint64_t> states(const Object& o) {
        GVariant* reply = call(o.bus, o.path, kAccessible, "GetState", nullptr, "(au)");
        if (reply == nullptr) return std::nullopt;
        GVariantIter* words = nullptr;
        g_variant_get(reply, "(au)", &words);
        std::uint64_t bits = 0;
        guint32 word = 0;
        for (int i = 0; words != nullptr && i < 2 && g_variant_iter_next(words, "u", &word); ++i) {
            bits |= static_cast<std::uint64_t>(word) << (32 * i);
        }
        if (words != nullptr) g_variant_iter_free(words);
        g_variant_unref(reply);
        return bits;
    }

    bool has(const Object& o, AtspiStateType state) {
        const auto bits = states(o);
        return bits && (*bits >> static_cast<unsigned>(state) & 1u) != 0;
    }

    std::optional<std::uint32_t> role(const Object& o) {
        GVariant* reply = call(o.bus, o.path, kAccessible, "GetRole", nullptr, "(u)");
        if (reply == nullptr) return std::nullopt;
        guint32 value = 0;
        g_variant_get(reply, "(u)", &value);
        g_variant_unref(reply);
        return value;
    }

    std::vector<std::string> interfaces(const Object& o) {
        std::vector<std::string> out;
        GVariant* reply = call(o.bus, o.path, kAccessible, "GetInterfaces", nullptr, "(as)");
        if (reply == nullptr) return out;
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const gchar* name = nullptr;
        while (names != nullptr && g_variant_iter_next(names, "&s", &name)) out.emplace_back(name);
        if (names != nullptr) g_variant_iter_free(names);
        g_variant_unref(reply);
        return out;
    }

    GVariant* property(const Object& o, const char* interface, const char* name) {
        GVariant* reply = call(o.bus, o.path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", interface, name), "(v)");
        if (reply == nullptr) return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }

    std::optional<std::string> string_property(const Object& o, const char* name) {
        GVariant* value = property(o, kAccessible, name);
        if (value == nullptr) return std::nullopt;
        std::optional<std::string> out;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            std::string text = g_variant_get_string(value, nullptr);
            if (!text.empty() && utf8_valid(text)) out = std::move(text);
        }
        g_variant_unref(value);
        return out;
    }

    std::optional<std::int64_t> character_count(const Object& o) {
        GVariant* value = property(o, "org.a11y.atspi.Text", "CharacterCount");
        if (value == nullptr) return std::nullopt;
        std::optional<std::int64_t> out;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32) && g_variant_get_int32(value) >= 0) {
            out = g_variant_get_int32(value);
        }
        g_variant_unref(value);
        return out;
    }

    // The first object in the window with the focused state, asked of the
    // application at once; none when it has no collection interface.
    std::optional<Object> focused_by_collection(const Object& window) {
        GVariantBuilder state_words;
        g_variant_builder_init(&state_words, G_VARIANT_TYPE("ai"));
        g_variant_builder_add(&state_words, "i", static_cast<gint32>(1u << ATSPI_STATE_FOCUSED));
        g_variant_builder_add(&state_words, "i", 0);
        GVariantBuilder roles;
        g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
        for (int i = 0; i < 4; ++i) g_variant_builder_add(&roles, "i", 0);
        GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &state_words, ATSPI_Collection_MATCH_ALL, nullptr,
                                       ATSPI_Collection_MATCH_NONE, &roles, ATSPI_Collection_MATCH_NONE, nullptr,
                                       ATSPI_Collection_MATCH_NONE, FALSE);
        GVariant* reply = call(window.bus, window.path, "org.a11y.atspi.Collection", "GetMatches",
                               g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, ATSPI_Collection_SORT_ORDER_CANONICAL,
                                             1, TRUE),
                               "(a(so))");
        if (reply == nullptr) return std::nullopt;
        GVariantIter* items = nullptr;
        g_variant_get(reply, "(a(so))", &items);
        std::optional<Object> found;
        const gchar* bus = nullptr;
        const gchar* path = nullptr;
        if (items != nullptr && g_variant_iter_next(items, "(&s&o)", &bus, &path)) found = Object{bus, path};
        if (items != nullptr) g_variant_iter_free(items);
        g_variant_unref(reply);
        return found;
    }

    // Breadth first through what is shown, at most kWalkLimit objects.
    std::optional<Object> focused_by_walk(const Object& window) {
        std::vector<Object> queue{window};
        for (std::size_t at = 0; at < queue.size() && at < kWalkLimit && !out_of_time(); ++at) {
            const Object object = queue[at];
            if (at > 0) {
                const auto bits = states(object);
                if (!bits) continue;
                if ((*bits >> ATSPI_STATE_FOCUSED & 1u) != 0) return object;
                if ((*bits >> ATSPI_STATE_SHOWING & 1u) == 0) continue;
            }
            for (Object& child : children(object)) {
                if (queue.size() >= kWalkLimit) break;
                queue.push_back(std::move(child));
            }
        }
        return std::nullopt;
    }

    // In the application's active window first, then in its other windows.
    std::optional<Object> focused_in(const Object& app) {
        std::vector<Object> windows = children(app);
        std::stable_partition(windows.begin(), windows.end(),
                              [&](const Object& w) { return has(w, ATSPI_STATE_ACTIVE); });
        for (const Object& window : windows) {
            if (out_of_time()) break;
            if (auto found = focused_by_collection(window)) return found;
            if (auto found = focused_by_walk(window)) return found;
        }
        return std::nullopt;
    }

private:
    GDBusConnection* bus_;
    Clock::time_point deadline_;
};

// The role as the insertion's table names it; roles outside the table keep
// their AT-SPI name, which the table accepts.
std::string ax_role(AtspiRole role) {
    switch (role) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_SPIN_BUTTON:
    case ATSPI_ROLE_EDITBAR: return "AXTextField";
    case ATSPI_ROLE_PASSWORD_TEXT: return "AXSecureTextField";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_TERMINAL: return "AXTextArea";
    case ATSPI_ROLE_COMBO_BOX: return "AXComboBox";
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON: return "AXButton";
    case ATSPI_ROLE_CHECK_BOX: return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_PAGE_TAB: return "AXRadioButton";
    case ATSPI_ROLE_PUSH_BUTTON_MENU: return "AXPopUpButton";
    case ATSPI_ROLE_MENU: return "AXMenu";
    case ATSPI_ROLE_MENU_BAR: return "AXMenuBar";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return "AXMenuItem";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX: return "AXList";
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_TABLE_ROW:
    case ATSPI_ROLE_TREE_ITEM: return "AXRow";
    case ATSPI_ROLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_COLUMN_HEADER: return "AXColumn";
    case ATSPI_ROLE_TABLE_CELL: return "AXCell";
    case ATSPI_ROLE_TABLE: return "AXTable";
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE: return "AXOutline";
    case ATSPI_ROLE_ICON:
    case ATSPI_ROLE_IMAGE: return "AXImage";
    case ATSPI_ROLE_SLIDER:
    case ATSPI_ROLE_SCROLL_BAR: return "AXSlider";
    case ATSPI_ROLE_TOOL_BAR: return "AXToolbar";
    case ATSPI_ROLE_PAGE_TAB_LIST: return "AXTabGroup";
    case ATSPI_ROLE_SPLIT_PANE: return "AXSplitGroup";
    case ATSPI_ROLE_SCROLL_PANE: return "AXScrollArea";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_DESKTOP_FRAME: return "AXWindow";
    case ATSPI_ROLE_APPLICATION: return "AXApplication";
    default: break;
    }
    gchar* name = atspi_role_get_name(role);
    std::string out = name != nullptr ? name : "unknown";
    g_free(name);
    return out;
}

std::optional<std::string> owned_text(gchar* owned) {
    if (owned == nullptr) return std::nullopt;
    std::string text(owned);
    g_free(owned);
    if (text.empty()) return std::nullopt;
    return text;
}

FocusReading describe(Reader& reader, const Object& object) {
    FocusReading reading;
    const std::optional<std::uint32_t> role = reader.role(object);
    if (!role) {
        reading.element.state = FocusedElementState::Error;
        return reading;
    }
    const auto atspi_role = static_cast<AtspiRole>(*role);
    const std::uint64_t bits = reader.states(object).value_or(0);
    const auto has = [bits](AtspiStateType state) { return (bits >> static_cast<unsigned>(state) & 1u) != 0; };
    FocusedElement& element = reading.element;
    element.state = FocusedElementState::Found;
    element.role = ax_role(atspi_role);
    // GTK gives its one-line entries the role of a text.
    if (atspi_role == ATSPI_ROLE_TEXT && has(ATSPI_STATE_SINGLE_LINE)) element.role = "AXTextField";
    element.role_description = owned_text(atspi_role_get_name(atspi_role));
    element.description = reader.string_property(object, "Description");
    element.title = reader.string_property(object, "Name");
    bool text = false;
    bool editable = false;
    for (const std::string& name : reader.interfaces(object)) {
        text = text || name == "org.a11y.atspi.Text";
        editable = editable || name == "org.a11y.atspi.EditableText";
    }
    element.selected_text_range_settable = editable || has(ATSPI_STATE_EDITABLE);
    if (text) reading.char_count = reader.character_count(object);
    return reading;
}

}  // namespace

std::optional<FocusReading> read_focus(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    GDBusConnection* bus = Bus::get().connection();
    if (bus == nullptr) return std::nullopt;
    Reader reader(bus);
    bool on_bus = false;
    for (const Object& app : reader.children({"org.a11y.atspi.Registry", kRootPath})) {
        if (reader.pid_of(app.bus) != pid) continue;
        on_bus = true;
        if (auto focused = reader.focused_in(app)) {
            FocusReading reading = describe(reader, *focused);
            if (reader.out_of_time()) return std::nullopt;
            return reading;
        }
        if (reader.out_of_time()) return std::nullopt;
    }
    if (!on_bus) return std::nullopt;
    FocusReading nothing;
    nothing.element.state = FocusedElementState::Error;
    return nothing;
}

std::optional<std::int32_t> active_app_pid() {
    GDBusConnection* bus = Bus::get().connection();
    if (bus == nullptr) return std::nullopt;
    Reader reader(bus);
    const auto own = static_cast<std::int64_t>(::getpid());
    for (const Object& app : reader.children({"org.a11y.atspi.Registry", kRootPath})) {
        const auto pid = reader.pid_of(app.bus);
        if (!pid || *pid <= 0 || *pid == own || *pid > INT32_MAX) continue;
        for (const Object& window : reader.children(app)) {
            if (reader.has(window, ATSPI_STATE_ACTIVE)) return static_cast<std::int32_t>(*pid);
        }
        if (reader.out_of_time()) break;
    }
    return std::nullopt;
}

}  // namespace dovar::platform::atspi
