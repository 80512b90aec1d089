#include "dovar/platform/app_handle.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include "dovar/common/json_writer.hpp"
#include "dovar/platform/data_folder.hpp"
#include "password_entry.h"

namespace dovar::platform {
namespace {

std::mutex g_mutex;
std::shared_ptr<AppHandle> g_handle;

bool is_absolute(const char* value) { return value != nullptr && value[0] == '/'; }

std::optional<std::filesystem::path> password_entry_home() {
    const auto entry = detail::own_password_entry();
    if (entry && is_absolute(entry->home.c_str())) return std::filesystem::path(entry->home);
    return std::nullopt;
}

}  // namespace

void install_app_handle(std::shared_ptr<AppHandle> handle) {
    std::lock_guard lock(g_mutex);
    g_handle = std::move(handle);
}

std::shared_ptr<AppHandle> app_handle() {
    std::lock_guard lock(g_mutex);
    return g_handle;
}

// Each operation copies the handle first so that no lock is held while the
// shell works.
void emit_to_all_webviews(std::string_view event, std::string_view payload) {
    if (const auto h = app_handle()) h->emit_all(event, payload);
}

void emit_to_webview(std::string_view label, std::string_view event, std::string_view payload) {
    if (const auto h = app_handle()) h->emit_to(label, event, payload);
}

void show_main_window() {
    if (const auto h = app_handle()) h->show_main_window();
}

void request_app_exit(int code) {
    if (const auto h = app_handle()) h->request_exit(code);
}

void emit_string_event(std::string_view event, std::string_view text) {
    const auto h = app_handle();
    if (!h) return;
    std::string payload;
    json::Writer<std::string> w(payload);
    w.string(text);
    h->emit_all(event, payload);
}

std::optional<std::filesystem::path> xdg_folder(const char* variable, std::string_view home_relative) {
    if (const char* value = std::getenv(variable); is_absolute(value)) return std::filesystem::path(value);
    if (const char* home = std::getenv("HOME"); is_absolute(home)) return std::filesystem::path(home) / home_relative;
    if (auto home = password_entry_home()) return *home / home_relative;
    return std::nullopt;
}

std::optional<std::filesystem::path> autostart_entry_path() {
    auto config = xdg_folder("XDG_CONFIG_HOME", ".config");
    if (!config) return std::nullopt;
    std::string name(kBundleIdentifier);
    name += ".desktop";
    return *config / "autostart" / name;
}

}  // namespace dovar::platform
