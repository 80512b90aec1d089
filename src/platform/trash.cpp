#include "dovar/platform/trash.hpp"

#include <gio/gio.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "dovar/platform/app_handle.hpp"

namespace dovar::platform {
namespace {

std::mutex g_reason_mutex;
std::optional<std::string> g_reason;

bool is_normal(const std::filesystem::path& component) {
    const auto& s = component.native();
    return !s.empty() && s != "/" && s != "." && s != "..";
}

// `path` lies strictly below `folder`, compared component by component
// after lexical normalisation.
bool lies_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto p = path.lexically_normal();
    const auto f = folder.lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) continue;  // the trailing "" of "a/b/"
        if (pi == p.end() || *pi != *fi) return false;
    }
    for (; pi != p.end(); ++pi)
        if (is_normal(*pi)) return true;
    return false;
}

}  // namespace

Status move_to_trash(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const gboolean ok = g_file_trash(file, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    g_object_unref(file);
    if (!ok) return fail(ErrorCode::E_APP_02, "trash");
    return {};
}

std::optional<std::filesystem::path> running_executable_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

bool path_is_in_trash(const std::filesystem::path& path, const std::optional<std::filesystem::path>& data_home) {
    for (const auto& component : path) {
        if (!is_normal(component)) continue;
        const auto& name = component.native();
        if (name == ".Trash" || name.starts_with(".Trash-")) return true;
    }
    return data_home && lies_below(path, *data_home / "Trash" / "files");
}

void set_pending_uninstall_reason(std::string reason) {
    std::lock_guard lock(g_reason_mutex);
    g_reason = std::move(reason);
}

std::optional<std::string> take_pending_uninstall_reason() {
    std::lock_guard lock(g_reason_mutex);
    auto out = std::move(g_reason);
    g_reason.reset();
    return out;
}

void watch_app_trashed(const TrashWatchOptions& options) {
    for (;;) {
        if (options.sleep) {
            if (!options.sleep(kTrashWatchInterval)) return;
        } else {
            std::this_thread::sleep_for(kTrashWatchInterval);  // resumes after EINTR with the time left
        }
        const auto exe = options.executable_path ? options.executable_path() : running_executable_path();
        if (!exe) continue;
        if (!path_is_in_trash(*exe, xdg_folder("XDG_DATA_HOME", ".local/share"))) continue;
        set_pending_uninstall_reason("trashed");
        show_main_window();
        emit_string_event("uninstall-request", "trashed");
        return;
    }
}

}  // namespace dovar::platform
