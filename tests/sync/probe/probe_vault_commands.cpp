// The probe's vault commands: key rotation, snapshots, the member list, a
// shifted wall clock, a digest of every synced object for comparing devices,
// and a digest of a shared folder's key.

#include <set>

#include "dovar/account/signing.hpp"
#include "dovar/common/json_number.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/people.hpp"
#include "dovar/sync/client/blocks.hpp"
#include "dovar/sync/client/members.hpp"
#include "dovar/sync/engine/rotate.hpp"
#include "dovar/sync/engine/snapshot.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/hlc.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/objects.hpp"
#include "dovar/sync/payload.hpp"
#include "dovar/sync/round.hpp"
#include "dovar/sync/state.hpp"
#include "probe.h"

namespace dovar::sync_probe {
namespace {

using storage::ObjectKind;

Result<sync::SyncKeys> held_keys() {
    auto keys = sync::load_sync_keys();
    if (!keys) return std::unexpected(keys.error());
    if (!*keys) return fail(ErrorCode::E_SYNC_06);
    return std::move(**keys);
}

// {"removed": [[kind, id], …]}: under the sync lock, as member removal runs it.
Answer rotate(const json::Value& line) {
    sync::RemovedHolders removed;
    if (const json::Value* list = line.find("removed"); list != nullptr && list->as_array() != nullptr) {
        for (const json::Value& pair : *list->as_array()) {
            const json::Array* a = pair.as_array();
            if (a == nullptr || a->size() != 2 || !(*a)[0].is_string() || !(*a)[1].is_string()) {
                return bad_command("removed");
            }
            removed.emplace_back(*(*a)[0].as_string(), *(*a)[1].as_string());
        }
    }
    auto keys = held_keys();
    if (!keys) return std::unexpected(keys.error());
    auto epoch = run_task([](sync::SyncKeys k, sync::RemovedHolders r) -> asio::awaitable<Result<std::uint32_t>> {
        auto hold = co_await sync::acquire_sync_lock();
        co_return co_await sync::rotate_vault_key(k, std::move(r));
    }(std::move(*keys), std::move(removed)));
    if (!epoch) return std::unexpected(epoch.error());
    return json::unsigned_number(*epoch);
}

// {"head"}: the state's head when none is given.
Answer snapshot(const json::Value& line) {
    std::uint64_t head = 0;
    sync::view_sync_state([&](const sync::SyncState& s) { head = s.head; });
    head = opt_number_arg(line, "head").value_or(head);
    auto keys = held_keys();
    if (!keys) return std::unexpected(keys.error());
    return from_status(run_task([](sync::SyncKeys k, std::uint64_t h) -> asio::awaitable<Status> {
        auto hold = co_await sync::acquire_sync_lock();
        co_return co_await sync::register_snapshot(std::move(k), h);
    }(std::move(*keys), head)));
}

Answer members(const json::Value&) {
    auto list = run_task(sync::list_sync_members());
    if (!list) return std::unexpected(list.error());
    return parsed(sync::write_member_view_list(std::move(*list)));
}

// The sync wall clock shifted by {"offsetMs"} (negative allowed).
class ShiftedClock final : public Clock {
public:
    std::int64_t offset = 0;
    std::uint64_t now_ms() const override {
        const auto now = static_cast<std::int64_t>(system_clock().now_ms()) + offset;
        return now < 0 ? 0 : static_cast<std::uint64_t>(now);
    }
    MonotonicTime monotonic() const override { return system_clock().monotonic(); }
};

Answer clock_offset(const json::Value& line) {
    static ShiftedClock clock;
    const json::Value* v = line.find("offsetMs");
    const json::Number* n = v != nullptr ? v->as_number() : nullptr;
    if (n == nullptr) return bad_command("offsetMs");
    clock.offset = n->kind == json::NumberKind::Unsigned ? static_cast<std::int64_t>(n->u)
                                                         : static_cast<std::int64_t>(n->f);
    sync::testing::set_sync_wall_clock(&clock);
    return nothing();
}

// {"kind:id": {path: value hash} or "absent" / "not_ready"} over the
// objects of the kinds given ("kinds"), the ones the local stores list and
// the ones the shadows know. Values stay in the probe: a failing test shows
// hashes only.
Answer contents(const json::Value& line) {
    std::set<std::string> kinds;
    if (const json::Value* list = line.find("kinds"); list != nullptr && list->as_array() != nullptr) {
        for (const json::Value& k : *list->as_array()) {
            if (k.is_string()) kinds.insert(*k.as_string());
        }
    }
    std::set<std::pair<std::string, std::string>> ids;
    {
        auto access = sync::lock_shadow_store();
        if (!access) return std::unexpected(access.error());
        for (const auto& [key, shadow] : access->view()) {
            const auto colon = key.find(':');
            if (colon != std::string::npos) ids.emplace(key.substr(0, colon), key.substr(colon + 1));
        }
    }
    if (auto index = load_index()) {
        for (const IndexEntry& e : *index) {
            ids.emplace("recording", e.id);
            if (e.hasAudio) ids.emplace("audio", e.id);
        }
    }
    if (auto people = load_people()) {
        for (const Person& p : *people) ids.emplace("person", p.id);
    }
    ids.emplace("profile", std::string(sync::kProfileObjectId));
    ids.emplace("folders", std::string(sync::kFoldersObjectId));
    sync::view_sync_state([&](const sync::SyncState& s) {
        for (const auto& [id, c] : s.conflicts) ids.emplace("conflict", id);
    });
    json::Object out;
    for (const auto& [kind_name, id] : ids) {
        if (!kinds.empty() && !kinds.contains(kind_name)) continue;
        const auto kind = storage::object_kind_from_name(kind_name);
        if (!kind) continue;
        auto local = sync::read_local_object_fields(*kind, id);
        if (!local) return std::unexpected(local.error());
        json::Value entry;
        if (local->state == sync::LocalObject::State::Present) {
            json::Object fields;
            for (const auto& [path, value] : sync::split_object_fields(*kind, local->value)) {
                fields.emplace(path, string_value(sync::field_hash(value)));
            }
            entry = json::Value(std::move(fields));
        } else {
            entry = string_value(local->state == sync::LocalObject::State::Absent ? "absent" : "not_ready");
        }
        out.emplace(kind_name + ":" + id, std::move(entry));
    }
    return json::Value(std::move(out));
}

// {"id"}: the SHA-256 of the folder's shared key as hex, null without one.
Answer folder_key(const json::Value& line) {
    auto id = text_arg(line, "id");
    if (!id) return std::unexpected(id.error());
    auto keys = held_keys();
    if (!keys) return std::unexpected(keys.error());
    auto it = keys->folders.find(*id);
    if (it == keys->folders.end()) return json::Value();
    return string_value(account::sha256_hex(it->second.bytes()));
}

// {"blockId", "kind", "id", "device", "fields": {path: value}}: a payload
// claiming to be the device's, under this device's clock, sealed and
// uploaded as the block of that id with the current epoch key, as any holder
// of the vault key could. The block's total size.
Answer forge_block(const json::Value& line) {
    auto block_id = text_arg(line, "blockId");
    auto kind = text_arg(line, "kind");
    auto id = text_arg(line, "id");
    auto device = text_arg(line, "device");
    const json::Value* fields = line.find("fields");
    if (!block_id || !kind || !id || !device || fields == nullptr || fields->as_object() == nullptr) {
        return bad_command("blockId, kind, id, device, fields");
    }
    sync::Payload payload;
    payload.kind = *kind;
    payload.id = *id;
    payload.device = *device;
    payload.hlc = sync::next_sync_clock();
    for (const auto& [path, value] : *fields->as_object()) {
        payload.fields.emplace(path, sync::Versioned{payload.hlc, value});
    }
    const std::string text = sync::payload_json_text(payload);
    auto keys = held_keys();
    if (!keys) return std::unexpected(keys.error());
    const auto& [epoch, key] = *keys->epochs.rbegin();
    auto size = run_task(sync::upload_block(as_bytes(std::string_view(text)), key, epoch, *block_id));
    if (!size) return std::unexpected(size.error());
    return json::unsigned_number(*size);
}

}  // namespace

std::vector<ProbeCommand> vault_probe_commands() {
    return {
        {"rotate", rotate},
        {"snapshot", snapshot},
        {"members", members},
        {"clock_offset", clock_offset},
        {"contents", contents},
        {"folder_key", folder_key},
        {"forge_block", forge_block},
    };
}

}  // namespace dovar::sync_probe
