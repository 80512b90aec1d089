#include "dovar/platform/focused_app.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>

#include "dovar/common/utf8.hpp"

namespace dovar::platform {

namespace {

std::mutex g_apps_mutex;
std::shared_ptr<FocusedApps> g_apps;

std::string_view trim_ascii(std::string_view s) noexcept {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

constexpr std::array<std::string_view, 16> kTerminalTitles{
    "Terminal", "iTerm2", "iTerm", "Warp", "Ghostty", "Alacritty", "kitty", "WezTerm", "Hyper", "Tabby",
    "Windows Terminal", "PowerShell", "Windows PowerShell", "cmd", "Command Prompt", "Eingabeaufforderung"};

constexpr std::array<std::string_view, 16> kTerminalClasses{
    "xterm", "uxterm", "gnome-terminal", "gnome-terminal-server", "kgx", "konsole", "xfce4-terminal",
    "mate-terminal", "lxterminal", "tilix", "terminator", "kitty", "alacritty", "foot", "urxvt",
    "org.wezfurlong.wezterm"};

constexpr std::array<std::string_view, 6> kEditorTitles{"Zed", "Code", "Cursor", "VSCodium", "Windsurf",
                                                        "Visual Studio Code"};

bool in_list_ci(std::string_view value, auto const& list) noexcept {
    const std::string_view t = trim_ascii(value);
    return std::any_of(list.begin(), list.end(), [&](std::string_view name) { return equals_ascii_ci(t, name); });
}

// Bundle information cache: unknown entries are stored as nullopt.
struct BundleCache {
    std::mutex mutex;
    std::map<std::filesystem::path, std::optional<BundleInfo>> info;
    std::map<std::string, std::filesystem::path, std::less<>> paths;
    std::atomic<std::size_t> reads{0};
};

BundleCache& bundle_cache() {
    static BundleCache cache;
    return cache;
}

}  // namespace

std::shared_ptr<FocusedApps> focused_apps() {
    std::lock_guard lock(g_apps_mutex);
    if (!g_apps) g_apps = make_x11_focused_apps();
    return g_apps;
}

void install_focused_apps(std::shared_ptr<FocusedApps> apps) {
    std::lock_guard lock(g_apps_mutex);
    g_apps = std::move(apps);
}

// ---- Terminals ----

bool is_terminal_title(std::string_view title) noexcept { return in_list_ci(title, kTerminalTitles); }

bool is_terminal_window_class(const WindowClass& window_class) noexcept {
    return in_list_ci(window_class.instance, kTerminalClasses) || in_list_ci(window_class.class_name, kTerminalClasses);
}

bool is_editor_title(std::string_view title) noexcept {
    return std::find(kEditorTitles.begin(), kEditorTitles.end(), title) != kEditorTitles.end();
}

bool element_looks_like_terminal(const FocusedElement& element) {
    for (const auto* attribute : {&element.description, &element.role_description, &element.title}) {
        if (*attribute && utf8_lowercase(**attribute).find("terminal") != std::string::npos) return true;
    }
    return false;
}

bool focused_app_is_terminal(FocusedApps& apps) {
    const std::optional<std::string> title = apps.focused_app_title();
    if (title && is_terminal_title(*title)) return true;
    if (const auto window_class = apps.focused_window_class(); window_class && is_terminal_window_class(*window_class))
        return true;
    const FocusedElement element = apps.focused_element();
    if (element.state != FocusedElementState::Found) return false;
    if (element.role_description == kTerminalRoleName) return true;
    return title && is_editor_title(*title) && element_looks_like_terminal(element);
}

// ---- Bundle information ----

std::optional<std::filesystem::path> bundle_folder_of(const std::filesystem::path& executable) {
    std::filesystem::path collected;
    for (const auto& component : executable) {
        collected /= component;
        const std::string name = component.string();
        if (name.size() > 4 && name.ends_with(".app")) return collected;
    }
    return std::nullopt;
}

std::optional<BundleInfo> lookup_bundle_info(const std::filesystem::path& bundle_folder) {
    BundleCache& cache = bundle_cache();
    const std::filesystem::path key = bundle_folder.lexically_normal();
    {
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.info.find(key); it != cache.info.end()) return it->second;
    }
    // No bundle description exists to be read here: the folder is unknown for good.
    cache.reads.fetch_add(1, std::memory_order_relaxed);
    std::optional<BundleInfo> result;
    std::lock_guard lock(cache.mutex);
    cache.info[key] = result;
    return result;
}

std::size_t bundle_info_reads() noexcept { return bundle_cache().reads.load(std::memory_order_relaxed); }

void remember_app_path(std::string_view bundle_id, const std::filesystem::path& bundle_folder) {
    BundleCache& cache = bundle_cache();
    std::lock_guard lock(cache.mutex);
    cache.paths.insert_or_assign(std::string(bundle_id), bundle_folder);
}

std::optional<std::filesystem::path> remembered_app_path(std::string_view bundle_id) {
    BundleCache& cache = bundle_cache();
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.paths.find(bundle_id); it != cache.paths.end()) return it->second;
    return std::nullopt;
}

// ---- Fake ----

std::optional<std::int32_t> FakeFocusedApps::focused_app_pid() {
    std::lock_guard lock(mutex_);
    ++pid_reads_;
    return pid_;
}

std::optional<std::string> FakeFocusedApps::focused_app_title() {
    std::lock_guard lock(mutex_);
    return title_;
}

std::optional<WindowClass> FakeFocusedApps::focused_window_class() {
    std::lock_guard lock(mutex_);
    return class_;
}

std::optional<std::string> FakeFocusedApps::focused_application_id() {
    std::lock_guard lock(mutex_);
    return application_id_;
}

void FakeFocusedApps::set_application_id(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    application_id_ = std::move(id);
}

bool FakeFocusedApps::activate_app(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    activations_.push_back(pid);
    if (!activation_accepted_) return false;
    if (activation_focuses_) pid_ = pid;
    return true;
}

FocusedElement FakeFocusedApps::focused_element() {
    std::lock_guard lock(mutex_);
    return element_;
}

std::optional<std::int64_t> FakeFocusedApps::focused_char_count() {
    std::lock_guard lock(mutex_);
    return chars_;
}

std::optional<std::filesystem::path> FakeFocusedApps::executable_path(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    for (const auto& [p, path] : executables_)
        if (p == pid) return path;
    return std::nullopt;
}

void FakeFocusedApps::set_focused(std::optional<std::int32_t> pid, std::optional<std::string> title,
                                  std::optional<WindowClass> window_class) {
    std::lock_guard lock(mutex_);
    pid_ = pid;
    title_ = std::move(title);
    class_ = std::move(window_class);
}

void FakeFocusedApps::set_element(FocusedElement element) {
    std::lock_guard lock(mutex_);
    element_ = std::move(element);
}

void FakeFocusedApps::set_char_count(std::optional<std::int64_t> count) {
    std::lock_guard lock(mutex_);
    chars_ = count;
}

void FakeFocusedApps::add_chars(std::int64_t count) {
    std::lock_guard lock(mutex_);
    if (chars_) *chars_ += count;
}

void FakeFocusedApps::set_executable(std::int32_t pid, std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    executables_.emplace_back(pid, std::move(path));
}

void FakeFocusedApps::set_activation(bool accepted, bool focuses) {
    std::lock_guard lock(mutex_);
    activation_accepted_ = accepted;
    activation_focuses_ = focuses;
}

std::vector<std::int32_t> FakeFocusedApps::activations() const {
    std::lock_guard lock(mutex_);
    return activations_;
}

int FakeFocusedApps::pid_reads() const {
    std::lock_guard lock(mutex_);
    return pid_reads_;
}

}  // namespace dovar::platform
