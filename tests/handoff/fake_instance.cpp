// Stands in for a running dovar-voice: owns its bus name and records every
// org.freedesktop.Application.Open call, one line each, in $HANDOFF_RECORD.
// "--error" answers Open with an error; "--vanish" ends at an Open call
// without answering, as an owner that goes away under the caller. Started
// under the name dovar-voice it first records its own arguments, as the
// program would receive them, and whether an activation id reached it.

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* kIntrospection =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' direction='in'/></method>"
    "<method name='Open'><arg type='as' direction='in'/><arg type='a{sv}' direction='in'/></method>"
    "<method name='ActivateAction'><arg type='s' direction='in'/><arg type='av' direction='in'/>"
    "<arg type='a{sv}' direction='in'/></method>"
    "</interface></node>";

bool answer_error = false;
bool vanish = false;

void record(const std::string& line) {
    const char* path = std::getenv("HANDOFF_RECORD");
    if (path == nullptr) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
    if (std::strcmp(method, "Open") == 0) {
        GVariantIter* files = nullptr;
        GVariant* platform = nullptr;
        g_variant_get(parameters, "(as@a{sv})", &files, &platform);
        std::string line = "open";
        const char* uri = nullptr;
        while (g_variant_iter_next(files, "&s", &uri)) line += std::string(" ") + uri;
        line += " platform=" + std::to_string(g_variant_n_children(platform));
        g_variant_iter_free(files);
        g_variant_unref(platform);
        record(line);
        if (vanish) std::_Exit(0);
        if (answer_error) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.example.Refused", "refused");
            return;
        }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const char* base = std::strrchr(argv[0], '/');
    base = base != nullptr ? base + 1 : argv[0];
    if (std::strcmp(base, "dovar-voice") == 0) {
        std::string line = "args";
        // As GApplication reads its command-line files: paths and URIs alike.
        for (int i = 1; i < argc; ++i) {
            GFile* file = g_file_new_for_commandline_arg(argv[i]);
            char* uri = g_file_get_uri(file);
            line += std::string(" ") + uri;
            g_free(uri);
            g_object_unref(file);
        }
        if (std::getenv("DESKTOP_STARTUP_ID") != nullptr || std::getenv("XDG_ACTIVATION_TOKEN") != nullptr)
            line += " with-activation";
        record(line);
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--error") == 0) answer_error = true;
        if (std::strcmp(argv[i], "--vanish") == 0) vanish = true;
    }

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return 2;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/kelpwerk/dovar_voice", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name_on_connection(bus, "org.kelpwerk.dovar-voice", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 [](GDBusConnection*, const char*, gpointer) { record("ready"); }, nullptr, nullptr,
                                 nullptr);
    // A bounded life: the test's bus session ends with it anyway.
    g_timeout_add_seconds(60, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
    g_main_loop_run(loop);
    return 0;
}
