#pragma once
// Which of the shell's own operations a page may call, from which window,
// and which URLs open_url may open. The program's named commands are not
// subject to this: every page may invoke them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"

namespace dovar::platform {

// The operations a page can ask of the shell ("area.name").
namespace shell_op {
inline constexpr std::string_view kListen = "event.listen";
inline constexpr std::string_view kUnlisten = "event.unlisten";
inline constexpr std::string_view kPathJoin = "path.join";
inline constexpr std::string_view kPathSplit = "path.split";
inline constexpr std::string_view kMessageDialog = "dialog.message";
inline constexpr std::string_view kOpenDialog = "dialog.open";
inline constexpr std::string_view kSaveDialog = "dialog.save";
inline constexpr std::string_view kPopupMenu = "menu.popup";
inline constexpr std::string_view kStartDragging = "window.start_dragging";
inline constexpr std::string_view kDragDrop = "webview.drag_drop";
inline constexpr std::string_view kOpenUrl = "opener.open_url";
}  // namespace shell_op

// Every operation of the static grant, in a fixed order.
const std::vector<std::string>& page_shell_operations();

// One grant: the operations, the window labels ("*" matches any) and, for
// open_url, the URL patterns ("https://host/*": any path on that host).
struct Capability {
    std::string id;
    std::vector<std::string> windows;
    std::vector<std::string> operations;
    std::vector<std::string> url_patterns;
    bool local_pages_only = true;
    bool operator==(const Capability&) const = default;
};

// A URL as open_url sees it: only what the scope compares.
struct ParsedUrl {
    std::string scheme;  // lower case
    std::string host;    // lower case
    std::string path;    // "/" when empty
};

// Parses an absolute URL with an authority; user info, an empty host, a
// blank or control character refuse it.
std::optional<ParsedUrl> parse_scope_url(std::string_view url);

// Whether the URL falls under the pattern: same scheme and host (compared in
// lower case), and the path starts with the pattern's path up to its "*".
bool url_matches_pattern(std::string_view url, std::string_view pattern);

// One call of a page, as the shell saw it arrive.
struct ShellCall {
    std::string_view operation;
    std::string_view window_label;  // the receiving view's own label
    bool local_page = false;        // the page came from the program's own scheme
    std::string_view url;           // open_url only
};

// The grants in effect: the static capability, plus those added at run time.
class ShellGrants {
public:
    ShellGrants() = default;
    explicit ShellGrants(std::vector<Capability> capabilities) : capabilities_(std::move(capabilities)) {}

    void add(Capability capability) { capabilities_.push_back(std::move(capability)); }
    const std::vector<Capability>& capabilities() const noexcept { return capabilities_; }

    // The four checks: the operation is granted, to a window pattern that
    // matches the label, for a local page, and for open_url to a URL of the
    // scope, all by one capability. A refusal is E-APP-01 whose message is a
    // plain text naming the operation.
    Status check(const ShellCall& call) const;

private:
    std::vector<Capability> capabilities_;
};

// The program's one static capability: every page operation to "main" and
// "pill" from local pages, open_url limited to "https://<host>/*" for each
// web-app host.
Capability static_page_capability(const std::vector<std::string>& web_app_hosts);

// The run-time "cloud-base" grant: open_url to the web-app address + "/*",
// for "main" only. None when the address is no https URL (or http URL of
// localhost, 127.0.0.1 or [::1]) with a host and without user info.
std::optional<Capability> cloud_base_capability(std::string_view web_app_base);

}  // namespace dovar::platform
