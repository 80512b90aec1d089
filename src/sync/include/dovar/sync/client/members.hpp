#pragma once
// The vault's key holders: the server's list, joined with the members this
// device accepted into what the front-end shows. A member is trusted when
// the local state holds it with exactly the public key the server lists;
// the key rotation wraps the new key by the same rule.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/sync/state.hpp"

namespace dovar::sync {

inline constexpr std::string_view kSyncMembersQuery =
    "{ syncMembers { holderKind holderId publicKey name lastSeenAt current } }";

struct ServerMember {
    std::string holderKind;
    std::string holderId;
    std::optional<std::string> publicKey;
    std::optional<std::string> name;
    std::optional<std::string> lastSeenAt;
    bool current = false;
    bool operator==(const ServerMember&) const = default;
};

struct MemberView {
    std::string kind;
    std::string id;
    std::string name;
    std::optional<std::uint64_t> lastSeenMs;
    bool current = false;
    bool trusted = false;
    bool operator==(const MemberView&) const = default;
};

// The `data` of a syncMembers answer; none when it does not read.
std::optional<std::vector<ServerMember>> read_server_members(json::Value data);

// E-SYNC-08 without detail for an answer that does not read.
asio::awaitable<Result<std::vector<ServerMember>>> fetch_sync_members();

// Byte-equal key under the same holder id in the local members.
bool member_trusted(const ServerMember& member, const std::map<std::string, Member>& local);

// Milliseconds since 1970 (0 before), none when the text is no RFC 3339 date-time.
std::optional<std::uint64_t> last_seen_ms(const std::optional<std::string>& text);

// The server's list without the recovery holder, in its order.
std::vector<MemberView> member_views(const std::vector<ServerMember>& server, const std::map<std::string, Member>& local);
asio::awaitable<Result<std::vector<MemberView>>> list_sync_members();

std::string write_member_view_list(std::vector<MemberView> list);

}  // namespace dovar::sync
