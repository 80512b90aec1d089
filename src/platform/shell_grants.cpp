/*
 * Decides whether a page in a window may run a shell operation, and refuses unless one capability
 * allows the whole call. ShellGrants::check walks the capabilities and tests operation, window,
 * page and, for opening a URL, the URL patterns. URLs and patterns go through the same parser, so
 * both are compared in the same lower-case scheme and host form. The two builders at the end make
 * capabilities from configured hosts and from a base URL.
 */
#include "dovar/platform/shell_grants.hpp"

#include <algorithm>

namespace dovar::platform {

namespace {

// Changes ASCII letters only and ignores the locale, so other bytes pass through as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return out;
}

// The star counts only when it is the whole pattern: "ma*" does not match "main".
bool label_matches(std::string_view pattern, std::string_view label) { return pattern == "*" || pattern == label; }

std::unexpected<AppError> refuse(std::string text) {
    return std::unexpected(AppError{error_code_text(ErrorCode::E_APP_01), std::move(text)});
}

bool has(const std::vector<std::string>& list, std::string_view v) {
    return std::ranges::find(list, v) != list.end();
}

}  // namespace

// static_page_capability grants exactly this list, so an operation added here becomes available to
// the windows it names.
const std::vector<std::string>& page_shell_operations() {
    static const std::vector<std::string> ops{
        std::string(shell_op::kListen),        std::string(shell_op::kUnlisten),    std::string(shell_op::kPathJoin),
        std::string(shell_op::kPathSplit),     std::string(shell_op::kMessageDialog), std::string(shell_op::kOpenDialog),
        std::string(shell_op::kSaveDialog),    std::string(shell_op::kPopupMenu),   std::string(shell_op::kStartDragging),
        std::string(shell_op::kDragDrop),      std::string(shell_op::kOpenUrl),
    };
    return ops;
}

std::optional<ParsedUrl> parse_scope_url(std::string_view url) {
    for (unsigned char c : url) {
        // Browsers drop some of these characters or read a backslash as a slash, so the host found
        // here could differ from the one opened.
        if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
    }
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string scheme = lower(url.substr(0, colon));
    if (!std::ranges::all_of(scheme, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        })) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority;
    // A bare "[::1]" ends in a bracket and its colons are not a port, while "[::1]:8080" is split
    // at the last colon.
    if (const std::size_t port = host.rfind(':'); port != std::string_view::npos && !host.ends_with(']')) {
        const std::string_view digits = host.substr(port + 1);
        if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
        host = host.substr(0, port);
    }
    if (host.empty()) return std::nullopt;
    ParsedUrl out;
    out.scheme = scheme;
    // The host keeps its port: "host:8443" is another host than "host".
    out.host = lower(authority);
    // Without a path, end is npos, and substr would throw on it.
    std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // Query and fragment take no part in matching.
    path = path.substr(0, path.find_first_of("?#"));
    out.path = path.empty() ? "/" : std::string(path);
    return out;
}

namespace {

// A cloud on this machine (a development server) is reached over plain http.
bool loopback_authority(std::string_view authority) {
    std::string_view host = authority;
    if (host.starts_with('[')) {
        // If the closing bracket is missing, npos + 1 wraps to 0, the host becomes empty and is
        // not loopback.
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool scheme_allowed(const ParsedUrl& url) {
    return url.scheme == "https" || (url.scheme == "http" && loopback_authority(url.host));
}

}  // namespace

bool url_matches_pattern(std::string_view url, std::string_view pattern) {
    const auto u = parse_scope_url(url);
    const auto p = parse_scope_url(pattern);
    if (!u || !p) return false;
    // Testing the pattern alone is enough, because the URL must have the same scheme and host to
    // match.
    if (u->scheme != p->scheme || !scheme_allowed(*p)) return false;
    if (u->host != p->host) return false;
    const std::string_view want = p->path;
    if (want.ends_with('*')) return std::string_view(u->path).starts_with(want.substr(0, want.size() - 1));
    return u->path == want;
}

// The first capability that passes all its tests grants the call. The three flags record the
// furthest test any capability passed, which picks the message: an operation granted only to
// "pill" but called from "main" is refused by window.
Status ShellGrants::check(const ShellCall& call) const {
    const bool open_url = call.operation == shell_op::kOpenUrl;
    bool granted = false;
    bool window_ok = false;
    bool page_ok = false;
    for (const Capability& c : capabilities_) {
        if (!has(c.operations, call.operation)) continue;
        granted = true;
        if (!std::ranges::any_of(c.windows, [&](const std::string& w) { return label_matches(w, call.window_label); })) {
            continue;
        }
        window_ok = true;
        if (c.local_pages_only && !call.local_page) continue;
        page_ok = true;
        // A capability without URL patterns can list the open operation and still open nothing.
        if (open_url &&
            !std::ranges::any_of(c.url_patterns, [&](const std::string& p) { return url_matches_pattern(call.url, p); })) {
            continue;
        }
        return {};
    }
    const std::string op(call.operation);
    if (!granted) return refuse(op + " is not allowed");
    if (!window_ok) return refuse(op + " is not allowed in window " + std::string(call.window_label));
    if (!page_ok) return refuse(op + " is not allowed for this page");
    // Only an open-URL call gets here, since any other call that passed the page test has already
    // returned.
    return refuse(op + " is not allowed for " + std::string(call.url));
}

Capability static_page_capability(const std::vector<std::string>& web_app_hosts) {
    Capability c;
    c.id = "default";
    c.windows = {"main", "pill"};
    c.operations = page_shell_operations();
    for (const std::string& host : web_app_hosts) c.url_patterns.push_back("https://" + lower(host) + "/*");
    return c;
}

// Gives nothing for a base that does not parse or that uses plain http to another machine.
std::optional<Capability> cloud_base_capability(std::string_view web_app_base) {
    const auto parsed = parse_scope_url(web_app_base);
    if (!parsed || !scheme_allowed(*parsed)) return std::nullopt;
    std::string base(web_app_base);
    while (base.ends_with('/')) base.pop_back();
    Capability c;
    c.id = "cloud-base";
    c.windows = {"main"};
    c.operations = {std::string(shell_op::kOpenUrl)};
    c.url_patterns = {base + "/*"};
    return c;
}

}  // namespace dovar::platform
