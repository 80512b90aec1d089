// A media player on the session bus for the media pause checks: owns
// "org.mpris.MediaPlayer2.<name>" and answers PlaybackStatus, Pause and Play
// on /org/mpris/MediaPlayer2. Prints "ready" once the name is owned and each
// call it receives ("Pause", "Play").
// Usage: fake_player NAME STATUS

#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// GDBus checks incoming calls against this description, so a method not listed here is answered
// with an error and never reaches on_call.
constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='org.mpris.MediaPlayer2.Player'>"
    "    <method name='Pause'/>"
    "    <method name='Play'/>"
    "    <property name='PlaybackStatus' type='s' access='read'/>"
    "  </interface>"
    "</node>";

std::string g_status;
GMainLoop* g_loop = nullptr;

// Flushes each line, because stdout on a pipe is block-buffered and a waiting test would otherwise
// see nothing.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Prints the call before replying, so the line is already written when the caller gets its answer.
// The new status is not announced by a signal; a client sees it by reading PlaybackStatus again.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
             GDBusMethodInvocation* invocation, gpointer) {
    const std::string name = method;
    say(name);
    if (name == "Pause") g_status = "Paused";
    if (name == "Play") g_status = "Playing";
    // A null value sends an empty reply, which fits methods without output arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer) {
    if (std::string(property) == "PlaybackStatus") return g_variant_new_string(g_status.c_str());
    return nullptr;
}

const GDBusInterfaceVTable kVtable{on_call, on_get, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    // Taken as given and reported unchanged until the first Pause or Play.
    g_status = argv[2];
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return 1;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The object is registered before the name is requested, so a client that reacts to "ready"
    // finds it in place.
    g_dbus_connection_register_object(bus, "/org/mpris/MediaPlayer2", node->interfaces[0], &kVtable, nullptr, nullptr,
                                      nullptr);
    const std::string name = std::string("org.mpris.MediaPlayer2.") + argv[1];
    g_loop = g_main_loop_new(nullptr, FALSE);
    // The first callback runs once the name is owned. The second runs when it is lost or cannot be
    // obtained, and ends the loop and with it the program.
    g_bus_own_name_on_connection(
        bus, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, [](GDBusConnection*, const gchar*, gpointer) { say("ready"); },
        [](GDBusConnection*, const gchar*, gpointer) { g_main_loop_quit(g_loop); }, nullptr, nullptr);
    g_main_loop_run(g_loop);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    return 0;
}
