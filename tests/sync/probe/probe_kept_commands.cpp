// The probe's commands for what another device, or another version, may
// leave this one to cope with: a payload pushed as it stands, audio kept as
// 32-bit float samples, a recording put back into the queue, the
// installation key made anew, and the snapshot body's size limit.

#include <cstring>

#include "dovar/common/json_number.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/sync/engine/push.hpp"
#include "dovar/sync/engine/snapshot.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/hlc.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/round.hpp"
#include "dovar/sync/state.hpp"
#include "probe.h"

namespace dovar::sync_probe {
namespace {

using storage::ObjectKind;

// {"kind", "id", "fields": {path: value}}: pushed as this device's entry
// under a new clock, as a version that writes such values would push it.
// The object's shadow is put back afterwards: this device's own view of the
// object stays what its stores hold.
Answer push_raw(const json::Value& line) {
    auto kind = text_arg(line, "kind");
    auto id = text_arg(line, "id");
    const json::Value* fields = line.find("fields");
    if (!kind || !id || fields == nullptr || fields->as_object() == nullptr) return bad_command("kind, id, fields");
    auto keys = sync::load_sync_keys();
    if (!keys) return std::unexpected(keys.error());
    if (!*keys) return fail(ErrorCode::E_SYNC_06);
    sync::OutgoingChange change;
    change.payload.kind = *kind;
    change.payload.id = *id;
    change.payload.hlc = sync::next_sync_clock();
    sync::view_sync_state([&](const sync::SyncState& s) { change.payload.device = s.device; });
    for (const auto& [path, value] : *fields->as_object()) {
        change.payload.fields.emplace(path, sync::Versioned{change.payload.hlc, value});
    }
    change.key = *kind + ":" + *id;
    std::optional<sync::Shadow> before;
    {
        auto access = sync::lock_shadow_store();
        if (!access) return std::unexpected(access.error());
        if (auto it = access->view().find(change.key); it != access->view().end()) before = it->second;
        if (before) change.shadow = *before;
    }
    auto pushed = run_task([](std::vector<sync::OutgoingChange> c, sync::SyncKeys k) -> asio::awaitable<Status> {
        auto hold = co_await sync::acquire_sync_lock();
        co_return co_await sync::push_entries(std::move(c), std::move(k));
    }(std::vector<sync::OutgoingChange>{std::move(change)}, std::move(**keys)));
    if (!pushed) return std::unexpected(pushed.error());
    auto access = sync::lock_shadow_store();
    if (!access) return std::unexpected(access.error());
    if (before) {
        access->entry(*kind + ":" + *id) = *before;
    } else {
        access->erase(*kind + ":" + *id);
    }
    return from_status(access->save());
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// {"id", "ms"}: the recording's audio as a WAV of 32-bit float samples,
// which the stored-audio writer of this version cannot take.
Answer float_audio(const json::Value& line) {
    auto id = text_arg(line, "id");
    if (!id) return std::unexpected(id.error());
    const std::uint32_t samples = 16 * static_cast<std::uint32_t>(opt_number_arg(line, "ms").value_or(250));
    std::vector<std::uint8_t> wav{'R', 'I', 'F', 'F'};
    put_u32(wav, 36 + 4 * samples);
    for (char c : std::string_view("WAVEfmt ")) wav.push_back(static_cast<std::uint8_t>(c));
    put_u32(wav, 16);
    put_u16(wav, 3);  // IEEE float
    put_u16(wav, 1);
    put_u32(wav, 16000);
    put_u32(wav, 16000 * 4);
    put_u16(wav, 4);
    put_u16(wav, 32);
    for (char c : std::string_view("data")) wav.push_back(static_cast<std::uint8_t>(c));
    put_u32(wav, 4 * samples);
    for (std::uint32_t i = 0; i < samples; ++i) {
        const float f = 0.1F * static_cast<float>(i % 50) / 50.0F;
        std::uint32_t bits = 0;
        std::memcpy(&bits, &f, 4);
        put_u32(wav, bits);
    }
    auto folder = storage::stored_blob_dir(storage::BlobKind::Audio, *id, false);
    if (!folder) return std::unexpected(folder.error());
    auto writer = storage::blob_writer_create(*folder, storage::BlobKind::Audio, *id, "audio/wav", "wav");
    if (!writer) return std::unexpected(writer.error());
    if (auto w = storage::blob_writer_write(*writer, wav); !w) return std::unexpected(w.error());
    if (auto done = storage::blob_writer_finish(std::move(*writer), std::vector<float>{}); !done) {
        return std::unexpected(done.error());
    }
    auto marked = update_vorgang(*id, [](Vorgang& v) -> Status {
        v.hasAudio = true;
        return {};
    });
    if (!marked) return std::unexpected(marked.error());
    storage::record_sync_change(ObjectKind::Audio, *id);
    return nothing();
}

// {"id", "status"}: "queued", "processing" or "done", as the processing
// chain sets it.
Answer recording_status(const json::Value& line) {
    auto id = text_arg(line, "id");
    auto status = text_arg(line, "status");
    if (!id || !status) return bad_command("id and status");
    VorgangStatus next = VorgangStatus::Done;
    if (*status == "queued") {
        next = VorgangStatus::Queued;
    } else if (*status == "processing") {
        next = VorgangStatus::Processing;
    } else if (*status != "done") {
        return bad_command("status");
    }
    auto saved = update_vorgang(*id, [&](Vorgang& v) -> Status {
        v.status = next;
        return {};
    });
    if (!saved) return std::unexpected(saved.error());
    return nothing();
}

// The installation's signing key deleted: the next use makes a new one.
Answer new_signing_key(const json::Value&) {
    return from_status(storage::delete_keychain_secret(storage::KeychainItem::InstallationSigningKey));
}

// {"bytes"}: the snapshot body's limit; 0 restores the block format's own.
Answer snapshot_limit(const json::Value& line) {
    sync::testing::set_snapshot_body_limit(opt_number_arg(line, "bytes").value_or(0));
    return nothing();
}

}  // namespace

std::vector<ProbeCommand> kept_probe_commands() {
    return {
        {"push_raw", push_raw},
        {"float_audio", float_audio},
        {"recording_status", recording_status},
        {"new_signing_key", new_signing_key},
        {"snapshot_limit", snapshot_limit},
    };
}

}  // namespace dovar::sync_probe
