/*
 * Opens addresses with the desktop's default program and shows files in the file manager. Both
 * jobs go through replaceable objects, built on first use and guarded by one mutex. reveal_file
 * ties them together: it asks the file manager over D-Bus first and, if that fails, opens the
 * containing folder through the opener.
 */
#include "dovar/platform/desktop_open.hpp"

#include <gio/gio.h>

#include <mutex>

#include "gio_failure.h"

namespace dovar::platform {
namespace {

// The call blocks its thread, so this bounds how long a silent file manager can hold up
// reveal_file before it falls back.
constexpr int kShowItemsTimeoutMs = 2000;

using detail::gio_failure;

class GioUriOpener final : public UriOpener {
public:
    Status open_uri(std::string_view uri) override {
        // A string_view need not end in a null byte, and GIO expects a C string.
        const std::string text(uri);
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
            return std::unexpected(gio_failure(error, "no program opens the address"));
        }
        return {};
    }
};

class SessionFileManager final : public FileManager {
public:
    Status show_items(const std::vector<std::string>& file_uris) override {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr) return std::unexpected(gio_failure(error, "no session bus"));
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        for (const std::string& uri : file_uris) g_variant_builder_add(&uris, "s", uri.c_str());
        // "(ass)" is an array of strings followed by one string, here empty. g_variant_new uses up
        // the builder and the call takes the floating tuple, so neither is freed here.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
            nullptr, &error);
        // Released before the reply is looked at, so that the failure path does not leak the
        // connection.
        g_object_unref(bus);
        if (reply == nullptr) return std::unexpected(gio_failure(error, "the file manager did not answer"));
        g_variant_unref(reply);
        return {};
    }
};

std::mutex g_mutex;
std::shared_ptr<UriOpener> g_opener;
std::shared_ptr<FileManager> g_manager;

std::shared_ptr<UriOpener> current_opener() {
    std::lock_guard lock(g_mutex);
    // The factory takes no lock itself, so calling it with g_mutex held cannot deadlock.
    // Installing null makes the next call build the default again.
    if (!g_opener) g_opener = gio_uri_opener();
    return g_opener;
}

std::shared_ptr<FileManager> current_manager() {
    std::lock_guard lock(g_mutex);
    if (!g_manager) g_manager = session_file_manager();
    return g_manager;
}

}  // namespace

std::shared_ptr<UriOpener> gio_uri_opener() { return std::make_shared<GioUriOpener>(); }
std::shared_ptr<FileManager> session_file_manager() { return std::make_shared<SessionFileManager>(); }

void install_uri_opener(std::shared_ptr<UriOpener> opener) {
    std::lock_guard lock(g_mutex);
    g_opener = std::move(opener);
}

void install_file_manager(std::shared_ptr<FileManager> manager) {
    std::lock_guard lock(g_mutex);
    g_manager = std::move(manager);
}

Status open_uri(std::string_view uri) { return current_opener()->open_uri(uri); }

Result<std::string> file_uri_of(const std::filesystem::path& absolute) {
    GError* error = nullptr;
    // Fails for a relative path; otherwise it escapes the characters a URI cannot hold and returns
    // a string that must be freed with g_free.
    char* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
    if (uri == nullptr) return std::unexpected(gio_failure(error, "not an absolute path"));
    std::string out(uri);
    g_free(uri);
    return out;
}

Status reveal_file(const std::filesystem::path& path) {
    std::error_code ec;
    // Resolves links, so the real file is shown in its real folder. It also fails for a missing
    // file, before any other program is asked.
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    auto uri = file_uri_of(real);
    if (!uri) return std::unexpected(std::move(uri.error()));
    // Any failure, a timeout included, leads to the fallback, and its error is dropped.
    if (current_manager()->show_items({*uri})) return {};
    auto folder = file_uri_of(real.parent_path());
    if (!folder) return std::unexpected(std::move(folder.error()));
    return open_uri(*folder);
}

}  // namespace dovar::platform
