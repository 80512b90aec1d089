// The tools' platform layer on GIO: arguments as GIO reads them, the running
// instance over the session bus, program start without a launch context.

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "dovar/handoff/app_handoff.hpp"

namespace dovar::handoff {
namespace {

// Lets unique_ptr give back one GObject reference; the object itself lives on while others hold
// references.
template <class T>
struct GObjectDeleter {
    void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;
using GCharPtr = std::unique_ptr<char, decltype(&g_free)>;

// GApplication's object path for its id: "." → "/", "-" → "_".
std::string object_path(std::string_view id) {
    // "org.kelpwerk.dovar-voice" becomes "/org/kelpwerk/dovar_voice".
    std::string path = "/";
    for (char c : id) path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

GObjectPtr<GDBusConnection> session_bus() {
    // GLib shares one session connection within the process, so this holds a reference to it and
    // does not open a private one. Null when the bus cannot be reached.
    return GObjectPtr<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

// Three results: true or false is the bus's answer, nullopt means the question itself failed.
// Callers must not take nullopt for "no owner" when deciding whether to start the program.
std::optional<bool> name_has_owner(GDBusConnection* bus) {
    const std::string name(kApplicationId);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

}  // namespace

LoadedItem ArgumentProvider::load_file_url() {
    // The monostate makes fileURL skip an empty argument.
    if (argument_.empty()) return std::monostate{};
    // A text with a valid scheme is a URI, as GIO reads it; it stays as given.
    if (GCharPtr scheme(g_uri_parse_scheme(argument_.c_str()), g_free); scheme) return LoadedData{argument_};
    // A path, relative to the working folder; ".." is resolved on the text
    // alone and the file is never touched.
    GObjectPtr<GFile> file(g_file_new_for_commandline_arg(argument_.c_str()));
    GCharPtr uri(g_file_get_uri(file.get()), g_free);
    if (!uri) return std::monostate{};
    return LoadedUrl{uri.get()};
}

CommandLineContext::CommandLineContext(int argc, char** argv) {
    // Entry 0 is the tool's own name. Without further arguments the list stays empty, which ends
    // in a cancelled request.
    for (int i = 1; i < argc; ++i)
        items_.push_back(ExtensionItem{{std::make_shared<ArgumentProvider>(argv[i])}});
}

void CommandLineContext::cancel_request(const Failure& failure) {
    // Written by length, since a string_view need not end in a zero byte.
    std::fwrite(failure.description.data(), 1, failure.description.size(), stderr);
    std::fputc('\n', stderr);
    status_ = 1;
}

// Blocks until the program replies to Open or the call fails. NoOwner is returned only on a clear
// answer from the bus, because it is the one result that leads to a program start.
OpenOutcome GioWorkspace::open_in_running(std::span<const std::string> uris) {
    auto bus = session_bus();
    if (!bus) return OpenOutcome::Failed;
    const auto owned = name_has_owner(bus.get());
    if (!owned) return OpenOutcome::Failed;
    if (!*owned) return OpenOutcome::NoOwner;
    GVariantBuilder files;
    g_variant_builder_init(&files, G_VARIANT_TYPE("as"));
    for (const auto& uri : uris) g_variant_builder_add(&files, "s", uri.c_str());
    // Empty platform data: no activation token, so the program is not raised.
    GVariantBuilder platform_data;
    g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
    const std::string name(kApplicationId);
    const std::string path = object_path(kApplicationId);
    // g_variant_new ends both builders and the call takes over the floating tuple, so only the
    // reply needs an unref. The no-auto-start flag matters if the owner quits after the check
    // above: the call then fails and the bus does not launch a new instance.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), name.c_str(), path.c_str(), "org.freedesktop.Application", "Open",
        g_variant_new("(asa{sv})", &files, &platform_data), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
        nullptr, nullptr);
    if (reply == nullptr) return OpenOutcome::Failed;
    g_variant_unref(reply);
    return OpenOutcome::Opened;
}

std::filesystem::path GioWorkspace::own_folder() {
    std::error_code ec;
    // The kernel's link names the real executable, so a tool started through a symbolic link still
    // finds the folder it is installed in.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

bool GioWorkspace::is_executable_file(const std::filesystem::path& path) {
    // stat follows symbolic links, so a link to a program counts. The regular-file test is needed
    // because access with X_OK also succeeds on folders that may be searched.
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::optional<AppDesktopEntry> GioWorkspace::registered_application() {
    const std::string id = std::string(kApplicationId) + ".desktop";
    // Loaded only to see whether the entry exists; start looks it up again by its id.
    GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new(id.c_str()));
    if (!info) return std::nullopt;
    return AppDesktopEntry{id};
}

bool GioWorkspace::start(const AppLocation& app, std::span<const std::string> uris) {
    // Taken before anything is launched: without the bus, the wait below could never see the
    // program take its name.
    auto bus = session_bus();
    if (!bus) return false;
    // The file manager's activation belongs to the file manager.
    g_unsetenv("DESKTOP_STARTUP_ID");
    // Both variables must be gone before the launch, because the child inherits this environment.
    g_unsetenv("XDG_ACTIVATION_TOKEN");

    GPid pid = 0;
    if (const auto* executable = std::get_if<AppExecutable>(&app)) {
        std::vector<std::string> args{executable->path.string()};
        args.insert(args.end(), uris.begin(), uris.end());
        // The pointers refer to the strings in args, so args must be complete first; growing it
        // later could move the strings and leave these dangling.
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // The do-not-reap flag keeps the program a direct child, which waitpid below needs.
        if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr))
            return false;
    } else {
        const auto& entry = std::get<AppDesktopEntry>(app);
        GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new(entry.id.c_str()));
        if (!info) return false;
        // The list borrows the strings of uris, so g_list_free releases the nodes alone.
        GList* list = nullptr;
        for (const auto& uri : uris) list = g_list_append(list, const_cast<char*>(uri.c_str()));
        const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
            info.get(), list, nullptr, static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
            nullptr, nullptr, [](GDesktopAppInfo*, GPid started, gpointer out) { *static_cast<GPid*>(out) = started; },
            &pid, nullptr);
        g_list_free(list);
        // A pid of 0 must not reach the loop: waitpid would then return 0 while nothing has
        // changed, which equals pid and would read as an ended program.
        if (!launched || pid == 0) return false;
    }

    using namespace std::chrono;
    // A steady clock keeps the limit at 30 seconds even if the system time is changed. When it
    // runs out the result is false, but the child is not stopped.
    const auto deadline = steady_clock::now() + seconds(30);
    while (steady_clock::now() < deadline) {
        if (name_has_owner(bus.get()).value_or(false)) return true;
        int status = 0;
        // The program has ended and is reaped here. The name is asked for once more, since an
        // owner may have appeared between the check above and the exit.
        if (::waitpid(pid, &status, WNOHANG) == pid) return name_has_owner(bus.get()).value_or(false);
        std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
}

int run_handoff(int argc, char** argv) {
    CommandLineContext context(argc, argv);
    GioWorkspace workspace;
    AppHandoff::handle(context, workspace);
    return context.exit_status();
}

}  // namespace dovar::handoff
