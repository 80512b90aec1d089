/*
 * Turns URLs of the app's own scheme into a front-end view or an uninstall request. Setup
 * registers a listener and then replays the launch URLs. Listener payloads are parsed as a JSON
 * list first, while launch URLs go straight to the single-URL handler. Both paths meet there: the
 * URL is cut down to a route, the route is looked up in a table, and the main window is shown
 * before the event goes out.
 */
#include "dovar/shell/deep_links.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "dovar/common/json_value.hpp"
#include "dovar/platform/trash.hpp"
#include "dovar/storage/diagnostics.hpp"

namespace dovar::shell {
namespace {

constexpr std::string_view kSchemePrefix = "rozadezovu://";
constexpr std::string_view kUninstallRoute = "uninstall";
constexpr std::string_view kOverview = "overview";

// German and English words both open a view.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kRoutes = {{
    {"diagnostics", "diagnostics"},
    {"diagnose", "diagnostics"},
    {"models", "models"},
    {"modelle", "models"},
    {"privacy", "privacy"},
    {"datenschutz", "privacy"},
    {"library", "library"},
    {"recordings", "library"},
    {"aufnahmen", "library"},
    {"settings", "settings"},
    {"einstellungen", "settings"},
    {"test", "settings-test"},
    {"testen", "settings-test"},
}};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An absolute URL begins with a scheme and a colon.
bool looks_like_url(std::string_view text) {
    // Once a colon is found past index 0 the text is not empty, so reading text[0] is in range.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return false;
    for (const char c : text.substr(1, colon - 1)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

// The result points into the caller's URL text, so that text must outlive it.
std::optional<std::string_view> deep_link_route(std::string_view url) noexcept {
    if (url.size() < kDeepLinkPrefix.size() || !url.starts_with(kDeepLinkPrefix)) return std::nullopt;
    // "rozadezovu:settings" keeps its prefix and so opens the overview.
    while (url.starts_with(kSchemePrefix)) url.remove_prefix(kSchemePrefix.size());
    while (url.starts_with('/')) url.remove_prefix(1);
    // With neither character present the whole rest is the route: "settings/a?b=1" gives
    // "settings", and an empty rest stays empty.
    return url.substr(0, url.find_first_of("/?"));
}

// No value means the uninstall route, not an unknown one. Matching is exact and case-sensitive, so
// "Settings" or an empty route falls through to the overview.
std::optional<std::string_view> deep_link_view(std::string_view route) noexcept {
    if (route == kUninstallRoute) return std::nullopt;
    for (const auto& [name, view] : kRoutes) {
        if (name == route) return view;
    }
    return kOverview;
}

void request_uninstall_view(platform::Shell& shell) {
    // The slot outlives an event sent before the front-end listens.
    platform::set_pending_uninstall_reason(std::string(kUninstallRoute));
    platform::show_main_window(shell);
    (void)platform::emit_string_event(shell, "uninstall-request", kUninstallRoute);
}

void handle_deep_link(platform::Shell& shell, std::string_view url) {
    const auto route = deep_link_route(url);
    // URLs without the prefix end here, before anything is logged or the window is shown.
    if (!route) return;
    (void)storage::log_diagnostic_event(storage::UiEvent{"deeplink.open"});
    const auto view = deep_link_view(*route);
    if (!view) return request_uninstall_view(shell);
    platform::show_main_window(shell);
    (void)platform::emit_string_event(shell, "navigate", *view);
}

void handle_deep_link_payload(platform::Shell& shell, std::string_view payload_json) {
    auto parsed = json::parse_value(payload_json);
    if (!parsed) return;
    const json::Array* list = parsed->as_array();
    if (list == nullptr) return;
    std::vector<std::string> urls;
    urls.reserve(list->size());
    for (const json::Value& item : *list) {
        const std::string* text = item.as_string();
        // One bad entry drops the whole list. URLs are handled only after this loop, so no earlier
        // entry has acted yet.
        if (text == nullptr || !looks_like_url(*text)) return;
        urls.push_back(*text);
    }
    for (const std::string& url : urls) handle_deep_link(shell, url);
}

Status setup_deep_links(platform::Shell& shell) {
    shell.listen_deep_links(
        [](platform::Shell& s, std::string_view payload) { handle_deep_link_payload(s, payload); });
    auto launched = shell.deep_link_launch_urls();
    // Having no launch URLs to read still counts as success, and the listener stays registered.
    if (!launched) return {};
    for (const std::string& url : *launched) handle_deep_link(shell, url);
    return {};
}

}  // namespace dovar::shell
