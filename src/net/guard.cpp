/*
 * Decides whether a URL may be contacted. check_net_allowed parses the URL, reads the offline
 * setting and the list of model hosts, and lets decide_net judge; a refusal is logged before it is
 * returned. Alias groups widen a listed model host to the hosts that serve its content. The URL
 * source and the test groups are shared between threads and guarded by state_mutex.
 */
#include "dovar/net/guard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include "dovar/common/utf8.hpp"
#include "dovar/net/guard_testing.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::net {
namespace {

const std::vector<HostAliasGroup>& builtin_groups() {
    // Content of the model host lives on sub-domains of these; release
    // downloads of the code host redirect to sub-domains of its file host.
    static const std::vector<HostAliasGroup> groups{
        {"huggingface.co", {"huggingface.co", "hf.co"}},
        {"github.com", {"githubusercontent.com"}},
    };
    return groups;
}

std::mutex state_mutex;
ModelUrlSource url_source;                                // guarded by state_mutex
std::optional<std::vector<HostAliasGroup>> test_groups;  // guarded by state_mutex

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

}  // namespace

namespace testing {
void set_host_alias_groups(std::optional<std::vector<HostAliasGroup>> groups) {
    std::lock_guard lock(state_mutex);
    test_groups = std::move(groups);
}
}  // namespace testing

std::span<const HostAliasGroup> builtin_host_alias_groups() noexcept { return builtin_groups(); }

// Brackets are stripped first so that the "[::1]" of a URL can be parsed. inet_pton takes only
// full dotted quads, so a short form such as "127.1" is not seen as loopback.
bool is_loopback_host(std::string_view host) {
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    if (host.size() == 9 && equals_ignoring_case(host, "localhost")) return true;
    const std::string text(host);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        // The whole 127 block counts, not just one address. s_addr is in network byte order, so
        // ntohl has to come before the shift.
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(v6.s6_addr, kLoopback.data(), kLoopback.size()) == 0;
    }
    return false;
}

// An empty list refuses every host, whatever the alias groups say.
bool model_host_allowed(std::string_view host, std::span<const std::string> allow_list) {
    if (allow_list.empty()) return false;
    const auto listed = [&](std::string_view h) {
        return std::ranges::any_of(allow_list, [&](const std::string& e) { return equals_ignoring_case(h, e); });
    };
    if (listed(host)) return true;
    std::vector<HostAliasGroup> groups;
    {
        std::lock_guard lock(state_mutex);
        groups = test_groups ? *test_groups : builtin_groups();
    }
    const std::string lower_host = ascii_lowercase(host);
    for (const HostAliasGroup& group : groups) {
        // A group counts only if its key is on the list: listing github.com lets
        // raw.githubusercontent.com through by its suffix.
        if (!listed(group.key)) continue;
        for (const std::string& member : group.members) {
            if (equals_ignoring_case(host, member)) return true;
            // The leading dot keeps out a name that merely ends in the same letters, such as
            // nothf.co for the member hf.co.
            if (lower_host.ends_with("." + ascii_lowercase(member))) return true;
        }
    }
    return false;
}

void set_model_url_source(ModelUrlSource source) {
    std::lock_guard lock(state_mutex);
    url_source = std::move(source);
}

std::vector<std::string> model_host_allow_list() {
    // Copied under the lock and called outside it, so the source may be slow or call
    // set_model_url_source without a deadlock.
    ModelUrlSource source;
    {
        std::lock_guard lock(state_mutex);
        source = url_source;
    }
    std::vector<std::string> hosts;
    if (!source) return hosts;
    for (const std::string& url : source()) {
        auto parsed = parse_url(url);
        if (!parsed || !parsed->host || parsed->host->empty()) continue;
        hosts.push_back(ascii_lowercase(*parsed->host));
    }
    std::ranges::sort(hosts);
    // unique removes only neighbours, so the sort must come first. Lower-casing above has made
    // spellings of one host equal.
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    return hosts;
}

Status decide_net(const Url& url, NetPurpose purpose, bool strict_offline, std::span<const std::string> allow_list) {
    if (!url.host || url.host->empty()) return fail(ErrorCode::E_NET_02);
    const std::string& host = *url.host;
    const bool loopback = is_loopback_host(host);
    // Tested before scheme and purpose, so under strict offline a remote host gives E_NET_01 even
    // if it would fail those as well. Loopback then passes with any scheme.
    if (strict_offline && !loopback) return fail(ErrorCode::E_NET_01);
    if (loopback) return {};
    switch (purpose) {
        case NetPurpose::Cloud:
            if (url.scheme == "https") return {};
            break;
        case NetPurpose::ModelDownload:
            if (url.scheme == "https" && model_host_allowed(host, allow_list)) return {};
            break;
    }
    // Reached with a scheme other than https, or for a model download from a host that isn't
    // allowed.
    return fail(ErrorCode::E_NET_02, host);
}

Status check_net_allowed(std::string_view url, NetPurpose purpose) {
    const auto parsed = parse_url(url);
    if (!parsed) return fail(ErrorCode::E_NET_02);
    const bool strict = storage::get_current_settings().strictOffline;
    const auto list = model_host_allow_list();
    auto decision = decide_net(*parsed, purpose, strict, list);
    if (!decision) (void)storage::log_diagnostic_event(storage::UiEvent{"net.blocked"});
    return decision;
}

}  // namespace dovar::net
