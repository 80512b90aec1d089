// Desktop entries through GIO.

#include "dovar/platform/desktop_entry.hpp"

#include <gio/gdesktopappinfo.h>

#include <mutex>

namespace dovar::platform {
namespace {

std::mutex g_mutex;
std::shared_ptr<DesktopEntryLocator> g_locator;
std::shared_ptr<AppIconRenderer> g_renderer;

std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// The id from the file name: everything before ".desktop".
std::string id_of(const std::filesystem::path& file) {
    std::string name = file.filename().string();
    constexpr std::string_view suffix = ".desktop";
    if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    return name;
}

std::optional<DesktopEntry> entry_of(GDesktopAppInfo* info, std::string id) {
    if (info == nullptr) return std::nullopt;
    DesktopEntry entry;
    entry.file = text_or_empty(g_desktop_app_info_get_filename(info));
    entry.id = id.empty() ? id_of(entry.file) : std::move(id);
    entry.name = text_or_empty(g_app_info_get_name(G_APP_INFO(info)));
    if (gchar* icon = g_desktop_app_info_get_string(info, G_KEY_FILE_DESKTOP_KEY_ICON)) {
        if (*icon != '\0') entry.icon = icon;
        g_free(icon);
    }
    g_object_unref(info);
    return entry;
}

class GioLocator final : public DesktopEntryLocator {
public:
    std::optional<DesktopEntry> by_id(std::string_view id) override {
        const std::string file = std::string(id) + ".desktop";
        return entry_of(g_desktop_app_info_new(file.c_str()), std::string(id));
    }
    std::optional<DesktopEntry> from_file(const std::filesystem::path& file) override {
        return entry_of(g_desktop_app_info_new_from_filename(file.c_str()), {});
    }
};

}  // namespace

std::shared_ptr<DesktopEntryLocator> make_gio_desktop_entry_locator() { return std::make_shared<GioLocator>(); }

std::shared_ptr<DesktopEntryLocator> desktop_entry_locator() {
    std::lock_guard lock(g_mutex);
    if (!g_locator) g_locator = make_gio_desktop_entry_locator();
    return g_locator;
}

void install_desktop_entry_locator(std::shared_ptr<DesktopEntryLocator> locator) {
    std::lock_guard lock(g_mutex);
    g_locator = std::move(locator);
}

std::optional<DesktopEntry> desktop_entry_by_id(std::string_view id) { return desktop_entry_locator()->by_id(id); }

std::shared_ptr<AppIconRenderer> app_icon_renderer() {
    std::lock_guard lock(g_mutex);
    return g_renderer;
}

void install_app_icon_renderer(std::shared_ptr<AppIconRenderer> renderer) {
    std::lock_guard lock(g_mutex);
    g_renderer = std::move(renderer);
}

}  // namespace dovar::platform
