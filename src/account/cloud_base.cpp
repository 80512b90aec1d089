/*
 * Works out which cloud addresses to talk to. The environment variable comes first, then the
 * setting, then the built-in domain, and the one text chosen goes through cloud_base_from_text. A
 * full URL serves as both bases, while a bare domain gets an app and an api host. A chosen text
 * that is refused gives an error; the next source is not tried.
 */
#include "dovar/account/cloud_base.hpp"

#include <cstdlib>

#include "dovar/common/utf8.hpp"
#include "dovar/net/url.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::account {
namespace {

constexpr std::size_t kMaxDomainBytes = 200;

// Expects text already in lower case, since capitals are refused here.
bool valid_label(std::string_view label) {
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

// Blank text and invalid UTF-8 both count as not set, which lets resolve_cloud_base move on to its
// next source.
std::optional<std::string> trimmed(std::string_view value) {
    if (!utf8_valid(value)) return std::nullopt;
    const std::string_view t = text::trim_white_space(value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

std::string_view builtin_cloud_domain() noexcept { return DOVAR_CLOUD_DOMAIN; }

Result<CloudBase> cloud_base_from_text(std::string_view text) {
    if (text.find("://") != std::string_view::npos) {
        const auto url = net::parse_url(text);
        if (!url || !url->host || url->host->empty()) return fail(ErrorCode::E_ACCOUNT_07);
        const std::string& host = *url->host;
        // Plain http is accepted for these three exact host texts alone; other hosts need https.
        const bool loopback = host == "[::1]" || host == "127.0.0.1" || host == "localhost";
        if (!(url->scheme == "https" || (url->scheme == "http" && loopback))) return fail(ErrorCode::E_ACCOUNT_07);
        if (!url->username.empty() || !url->password.empty() || url->query || url->fragment || url->path != "/") {
            return fail(ErrorCode::E_ACCOUNT_07);
        }
        const std::string origin = url->origin();
        return CloudBase{origin, origin};
    }
    std::string domain(text);
    while (domain.ends_with('.')) domain.pop_back();
    if (domain.empty()) return fail(ErrorCode::E_ACCOUNT_07);
    domain = ascii_lowercase(domain);
    if (domain.find('.') == std::string::npos || domain.size() > kMaxDomainBytes) return fail(ErrorCode::E_ACCOUNT_07);
    std::string_view rest = domain;
    for (;;) {
        // On the last label dot is npos and substr takes the rest. "a..b" produces an empty label
        // and is refused.
        const auto dot = rest.find('.');
        if (!valid_label(rest.substr(0, dot))) return fail(ErrorCode::E_ACCOUNT_07);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return CloudBase{"https://app." + domain, "https://api." + domain};
}

Result<CloudBase> resolve_cloud_base() {
    std::optional<std::string> chosen;
    if (const char* env = std::getenv(std::string(kCloudBaseVariable).c_str())) chosen = trimmed(env);
    if (!chosen) {
        const auto setting = storage::get_current_settings().cloudBase;
        if (setting) chosen = trimmed(*setting);
    }
    if (!chosen) chosen = std::string(builtin_cloud_domain());
    return cloud_base_from_text(*chosen);
}

// Gives an empty CloudBase, not an error, when the built-in domain is refused.
CloudBase builtin_cloud_base() {
    auto base = cloud_base_from_text(builtin_cloud_domain());
    return base ? *base : CloudBase{};
}

}  // namespace dovar::account
