/*
 * Builds the member list for display by joining the server's list with the members held in the
 * local sync state. list_sync_members copies the local map, fetches and decodes the server's
 * records, and lets member_views combine the two. write_member_view_list then turns such views
 * into JSON text.
 */
#include "dovar/sync/client/members.hpp"

#include <utility>

#include "dovar/common/json_record.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/sync/client/graphql.hpp"

namespace dovar::sync {

// The type tag selects this overload for ServerMember. The quoted names are the wire keys, and the
// fields marked defaulted are the ones the code below treats as optional.
constexpr auto json_record(std::type_identity<ServerMember>) {
    using namespace dovar::json;
    using M = ServerMember;
    return record("ServerMember", field("holderKind", &M::holderKind), field("holderId", &M::holderId),
                  field("publicKey", &M::publicKey, defaulted), field("name", &M::name, defaulted),
                  field("lastSeenAt", &M::lastSeenAt, defaulted), field("current", &M::current));
}

// Moves the list out of data. An empty optional means the reply did not have the expected shape,
// which differs from a valid list without members.
std::optional<std::vector<ServerMember>> read_server_members(json::Value data) {
    json::Object* object = data.as_object();
    if (object == nullptr) return std::nullopt;
    auto it = object->find("syncMembers");
    if (it == object->end()) return std::nullopt;
    auto list = json::from_value<std::vector<ServerMember>>(std::move(it->second));
    if (!list) return std::nullopt;
    return std::move(*list);
}

asio::awaitable<Result<std::vector<ServerMember>>> fetch_sync_members() {
    auto asking = sync_graphql(std::string(kSyncMembersQuery), json::Value(json::Object{}));
    auto data = co_await std::move(asking);
    if (!data) co_return std::unexpected(std::move(data.error()));
    auto members = read_server_members(std::move(*data));
    if (!members) co_return fail(ErrorCode::E_SYNC_08);
    co_return std::move(*members);
}

// True only if the local map has this holderId with the very same public key. A known id with
// another key, or a server record without a key, gives false.
bool member_trusted(const ServerMember& member, const std::map<std::string, Member>& local) {
    if (!member.publicKey) return false;
    auto it = local.find(member.holderId);
    return it != local.end() && it->second.publicKey == *member.publicKey;
}

std::optional<std::uint64_t> last_seen_ms(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto ms = parse_rfc3339_ms(*text);
    if (!ms) return std::nullopt;
    // Negative times become 0; a plain cast would turn -1 into 18446744073709551615.
    return *ms < 0 ? 0 : static_cast<std::uint64_t>(*ms);
}

std::vector<MemberView> member_views(const std::vector<ServerMember>& server, const std::map<std::string, Member>& local) {
    std::vector<MemberView> out;
    for (const ServerMember& m : server) {
        // Recovery holders get no view, so the result can be shorter than the server's list; the
        // order of the rest is kept.
        if (m.holderKind == "recovery") continue;
        out.push_back(MemberView{m.holderKind, m.holderId, m.name.value_or(std::string()), last_seen_ms(m.lastSeenAt),
                                 m.current, member_trusted(m, local)});
    }
    return out;
}

asio::awaitable<Result<std::vector<MemberView>>> list_sync_members() {
    std::map<std::string, Member> local;
    // Copies the map before the first suspension, so no reference into the sync state is held
    // across the wait. The comparison uses the members as they were at this moment.
    view_sync_state([&](const SyncState& s) { local = s.members; });
    auto fetching = fetch_sync_members();
    auto server = co_await std::move(fetching);
    if (!server) co_return std::unexpected(std::move(server.error()));
    co_return member_views(*server, local);
}

std::string write_member_view_list(std::vector<MemberView> list) {
    std::string out;
    json::Writer<std::string> w(out);
    w.begin_array();
    for (const MemberView& m : list) {
        w.begin_object();
        w.key("kind");
        w.string(m.kind);
        w.key("id");
        w.string(m.id);
        w.key("name");
        w.string(m.name);
        w.key("lastSeenMs");
        // An unknown time is written as null, which keeps it apart from 0, the value last_seen_ms
        // gives for negative times.
        if (m.lastSeenMs) {
            w.u64(*m.lastSeenMs);
        } else {
            w.null();
        }
        w.key("current");
        w.boolean(m.current);
        w.key("trusted");
        w.boolean(m.trusted);
        w.end_object();
    }
    w.end_array();
    list.clear();
    return out;
}

}  // namespace dovar::sync
