// Desktop entries through GIO.

#include "dovar/platform/desktop_entry.hpp"

#include <gio/gdesktopappinfo.h>

#include <atomic>
#include <map>
#include <mutex>

namespace dovar::platform {
namespace {

// Guards the two pointers below; the window cache has a mutex of its own, so a lookup there does
// not block an install.
std::mutex g_mutex;
std::shared_ptr<DesktopEntryLocator> g_locator;
std::shared_ptr<AppIconRenderer> g_renderer;

// GIO returns null for a missing value, and a std::string must not be built from null.
std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// Folds A to Z only, whatever the locale; bytes outside ASCII must match exactly.
bool equals_ascii_ci(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Answers by window program, kept for the life of the process. The counter is atomic so that it
// can be read without the mutex.
struct WindowCache {
    std::mutex mutex;
    std::map<WindowProgram, std::optional<DesktopEntry>> entries;
    std::atomic<std::size_t> scans{0};
};

WindowCache& window_cache() {
    static WindowCache cache;
    return cache;
}

// The id from the file name: everything before ".desktop".
std::string id_of(const std::filesystem::path& file) {
    std::string name = file.filename().string();
    constexpr std::string_view suffix = ".desktop";
    if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    return name;
}

// Takes over one reference to info and releases it, so callers can pass the result of a GIO
// constructor straight in, null included. An empty id means that the id is derived from the file
// name.
std::optional<DesktopEntry> entry_of(GDesktopAppInfo* info, std::string id) {
    if (info == nullptr) return std::nullopt;
    DesktopEntry entry;
    entry.file = text_or_empty(g_desktop_app_info_get_filename(info));
    entry.id = id.empty() ? id_of(entry.file) : std::move(id);
    entry.name = text_or_empty(g_app_info_get_name(G_APP_INFO(info)));
    // This getter returns an allocated copy, unlike the ones above, so it is freed even when the
    // value is empty and not used.
    if (gchar* icon = g_desktop_app_info_get_string(info, G_KEY_FILE_DESKTOP_KEY_ICON)) {
        if (*icon != '\0') entry.icon = icon;
        g_free(icon);
    }
    // Must come last: the file name and the name belong to info and are copied out before it can
    // go away.
    g_object_unref(info);
    return entry;
}

class GioLocator final : public DesktopEntryLocator {
public:
    std::optional<DesktopEntry> by_id(std::string_view id) override {
        // GIO looks entries up by the id with its suffix, while DesktopEntry keeps the id without
        // it.
        const std::string file = std::string(id) + ".desktop";
        return entry_of(g_desktop_app_info_new(file.c_str()), std::string(id));
    }
    std::optional<DesktopEntry> from_file(const std::filesystem::path& file) override {
        return entry_of(g_desktop_app_info_new_from_filename(file.c_str()), {});
    }
};

// The id GIO gives an entry, without ".desktop".
std::string desktop_id_of(GAppInfo* info) {
    std::string id = text_or_empty(g_app_info_get_id(info));
    constexpr std::string_view suffix = ".desktop";
    if (id.ends_with(suffix)) id.resize(id.size() - suffix.size());
    return id;
}

// Reduces a command to its last component, so that "/usr/bin/foo" and "foo" compare equal.
std::string file_name_of(std::string_view program) { return std::filesystem::path(program).filename().string(); }

using Match = bool (*)(GDesktopAppInfo*, const WindowProgram&);

// An exact, case-sensitive match of the entry's declared window class with either the class or the
// instance. An entry that declares none never matches here.
bool by_startup_class(GDesktopAppInfo* info, const WindowProgram& p) {
    const char* wm_class = g_desktop_app_info_get_startup_wm_class(info);
    if (wm_class == nullptr || *wm_class == '\0') return false;
    return (p.class_name && *p.class_name == wm_class) || (p.instance && *p.instance == wm_class);
}

// Ignores ASCII case, so a window class "Foo" finds the entry with id "foo".
bool by_desktop_id(GDesktopAppInfo* info, const WindowProgram& p) {
    const std::string id = desktop_id_of(G_APP_INFO(info));
    if (id.empty()) return false;
    return (p.instance && equals_ascii_ci(id, *p.instance)) || (p.class_name && equals_ascii_ci(id, *p.class_name));
}

bool by_executable(GDesktopAppInfo* info, const WindowProgram& p) {
    if (!p.executable) return false;
    const std::string wanted = p.executable->filename().string();
    if (wanted.empty()) return false;
    // The program's folder is ignored on both sides; only file names are compared.
    if (const char* exec = g_app_info_get_executable(G_APP_INFO(info)); exec != nullptr && file_name_of(exec) == wanted)
        return true;
    // Tried when the executable of the entry does not match. The result is an allocated copy, and
    // g_free accepts null when the key is absent.
    gchar* try_exec = g_desktop_app_info_get_string(info, "TryExec");
    const bool found = try_exec != nullptr && file_name_of(try_exec) == wanted;
    g_free(try_exec);
    return found;
}

// An application id names its entry directly and spares the walk over all installed entries. If no
// entry has that id, the search falls through to the matchers below.
std::optional<DesktopEntry> scan(const WindowProgram& program) {
    if (program.application_id && !program.application_id->empty()) {
        const std::string file = *program.application_id + ".desktop";
        if (auto entry = entry_of(g_desktop_app_info_new(file.c_str()), *program.application_id)) return entry;
    }
    GList* all = g_app_info_get_all();
    std::optional<DesktopEntry> found;
    // Matchers form the outer loop, strongest first, so a weaker one is tried only after the
    // stronger ones failed on all entries. An entry that matches by executable loses to a later
    // one that matches by startup class.
    for (Match match : {by_startup_class, by_desktop_id, by_executable}) {
        for (GList* item = all; item != nullptr && !found; item = item->next) {
            if (!G_IS_DESKTOP_APP_INFO(item->data)) continue;
            auto* info = G_DESKTOP_APP_INFO(item->data);
            if (!match(info, program)) continue;
            g_object_ref(info);  // entry_of takes one reference
            found = entry_of(info, desktop_id_of(G_APP_INFO(info)));
        }
        if (found) break;
    }
    // Drops the references the list held; found keeps copies and does not depend on them.
    g_list_free_full(all, g_object_unref);
    return found;
}

}  // namespace

std::optional<DesktopEntry> desktop_entry_for_window(const WindowProgram& program) {
    WindowCache& cache = window_cache();
    {
        std::lock_guard lock(cache.mutex);
        // The stored answer may be nullopt: a program without an entry is remembered too and not
        // scanned for again.
        if (auto it = cache.entries.find(program); it != cache.entries.end()) return it->second;
    }
    // Outside the lock: two detections of one new program may both scan, the later answer stays.
    cache.scans.fetch_add(1, std::memory_order_relaxed);
    std::optional<DesktopEntry> entry = scan(program);
    std::lock_guard lock(cache.mutex);
    cache.entries.insert_or_assign(program, entry);
    return entry;
}

// Counts lookups that missed the cache. Relaxed order is enough because no other data is published
// through the counter.
std::size_t desktop_entry_scans() noexcept { return window_cache().scans.load(std::memory_order_relaxed); }

std::shared_ptr<DesktopEntryLocator> make_gio_desktop_entry_locator() { return std::make_shared<GioLocator>(); }

std::shared_ptr<DesktopEntryLocator> desktop_entry_locator() {
    std::lock_guard lock(g_mutex);
    // Built on first use, and again after a null locator was installed, which thus brings back the
    // GIO one.
    if (!g_locator) g_locator = make_gio_desktop_entry_locator();
    return g_locator;
}

void install_desktop_entry_locator(std::shared_ptr<DesktopEntryLocator> locator) {
    std::lock_guard lock(g_mutex);
    g_locator = std::move(locator);
}

// The locator runs outside g_mutex, on a shared_ptr that keeps it alive if it is replaced during
// the call.
std::optional<DesktopEntry> desktop_entry_by_id(std::string_view id) { return desktop_entry_locator()->by_id(id); }

std::shared_ptr<AppIconRenderer> app_icon_renderer() {
    std::lock_guard lock(g_mutex);
    // Null until a renderer is installed: unlike the locator it has no default, so callers must
    // check.
    return g_renderer;
}

void install_app_icon_renderer(std::shared_ptr<AppIconRenderer> renderer) {
    std::lock_guard lock(g_mutex);
    g_renderer = std::move(renderer);
}

}  // namespace dovar::platform
