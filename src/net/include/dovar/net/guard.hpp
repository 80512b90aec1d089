#pragma once
// The one guard in front of every outbound connection: strict offline lets
// nothing leave the machine, model downloads reach only the hosts the model
// catalog names, cloud traffic any https address; loopback always passes.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/net/url.hpp"

namespace dovar::net {

enum class NetPurpose : std::uint8_t {
    Cloud,          // any https address
    ModelDownload,  // https addresses of the model host allow-list only
};

// "localhost" in any case, 127.x.y.z in dotted-quad form, or ::1; brackets
// around the host are ignored. "localhost." and 0.0.0.0 are not loopback.
bool is_loopback_host(std::string_view host);

// A key host and the hosts (with their sub-domains) it vouches for.
struct HostAliasGroup {
    std::string key;
    std::vector<std::string> members;
};

// The built-in groups: the model-hosting service with its short-link host,
// the code-hosting service with its release-download host.
std::span<const HostAliasGroup> builtin_host_alias_groups() noexcept;

// The host equals an entry of the list, or a member (or a sub-domain of a
// member) of a group whose key host the list holds; ASCII case is ignored.
bool model_host_allowed(std::string_view host, std::span<const std::string> allow_list);

// The download URLs of every catalog model (file, archive, extra files).
// Model management installs it at start-up; without one the allow-list is
// empty and model downloads reach loopback hosts only.
using ModelUrlSource = std::function<std::vector<std::string>()>;
void set_model_url_source(ModelUrlSource source);

// The hosts of the source's URLs: lower-cased, sorted by bytes, unique.
std::vector<std::string> model_host_allow_list();

// The decision on a parsed URL: E-NET-01 (strict offline) or E-NET-02.
// Writes nothing.
Status decide_net(const Url& url, NetPurpose purpose, bool strict_offline, std::span<const std::string> allow_list);

// The guard: parses the URL (E-NET-02 without a diagnostics event when it
// does not parse), reads strict offline from the current settings, builds
// the allow-list and decides; a refusal writes the "net.blocked" event.
Status check_net_allowed(std::string_view url, NetPurpose purpose);

}  // namespace dovar::net
