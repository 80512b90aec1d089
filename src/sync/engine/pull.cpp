#include "dovar/sync/engine/pull.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <utility>

#include "dovar/account/cloud_request.hpp"
#include "dovar/account/device_code.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/sync/apply.hpp"
#include "dovar/sync/client/blocks.hpp"
#include "dovar/sync/client/graphql.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/engine/snapshot_reader.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/engine/records.hpp"
#include "dovar/sync/payload.hpp"
#include "dovar/sync/round.hpp"
#include "dovar/sync/service.hpp"
#include "dovar/sync/state.hpp"
#include "dovar/sync/status.hpp"

namespace dovar::sync {

// A missing signature is that entry's fault, not the page's: it is
// rejected alone.
constexpr auto json_record(std::type_identity<PulledEntry>) {
    using namespace dovar::json;
    using E = PulledEntry;
    return record("PulledEntry", field("seq", &E::seq), field("id", &E::id), field("epoch", &E::epoch),
                  field("ciphertext", &E::ciphertext, defaulted), field("blockId", &E::blockId, defaulted),
                  field("signature", &E::signature, defaulted), field("devicePublicKey", &E::devicePublicKey, defaulted),
                  field("blockSignature", &E::blockSignature, defaulted));
}

constexpr auto json_record(std::type_identity<PullPage>) {
    using namespace dovar::json;
    return record("PullResult", field("entries", &PullPage::entries), field("head", &PullPage::head),
                  field("floor", &PullPage::floor), field("snapshot", &PullPage::snapshot, defaulted));
}

namespace {

void log_action(const char* action) { (void)storage::log_diagnostic_event(storage::UiEvent{action}); }

// What became of one entry; an error ends the pull.
enum class Entry : std::uint8_t { Applied, Skipped };

Status commit_cursor(std::uint64_t seq) {
    bool loaded = false;
    auto saved = modify_sync_state([&](SyncState& s) -> Result<StateChange> {
        loaded = true;
        // A store reset meanwhile sent the cursor back: the next page starts there.
        if (s.cursor + 1 != seq) return StateChange::Keep;
        s.cursor = seq;
        return StateChange::Save;
    });
    if (!saved && !loaded) return fail(ErrorCode::E_APP_01);
    return saved;
}

asio::awaitable<Result<Entry>> take_entry(const SyncKeys& keys, const std::string& own_device, const PulledEntry& e) {
    // The bytes the signature covers.
    std::vector<std::uint8_t> record;
    std::string block_text;
    ByteSpan signed_bytes;
    if (e.ciphertext) {
        auto decoded = decode_sync_base64(*e.ciphertext);
        if (!decoded) {
            log_action("sync.entry_rejected");
            co_return Entry::Skipped;
        }
        record = std::move(*decoded);
        signed_bytes = record;
    } else if (e.blockId) {
        block_text = block_signed_text(*e.blockId);
        signed_bytes = as_bytes(block_text);
    }
    std::vector<std::uint8_t> public_key;
    if (e.devicePublicKey) {
        if (auto k = decode_sync_base64(*e.devicePublicKey)) public_key = std::move(*k);
    }
    auto signature = decode_sync_base64(e.signature);
    if (public_key.size() != 32 || !signature ||
        !verify_entry_signature(public_key, *signature,
                                entry_signing_text(keys.vaultId, e.id, e.epoch, signed_bytes))) {
        log_action("sync.signature_rejected");
        co_return Entry::Skipped;
    }

    // A bound block must keep its binding: its id is under the signature
    // just checked, so the binding cannot be stripped unseen.
    const bool bound = !e.ciphertext && e.blockId && (e.blockSignature || block_id_is_bound(*e.blockId));
    if (bound && !e.blockSignature) {
        log_action("sync.signature_rejected");
        co_return Entry::Skipped;
    }

    const auto epoch_key = keys.epochs.find(e.epoch);
    if (epoch_key == keys.epochs.end()) co_return fail(ErrorCode::E_SYNC_02);
    Result<SecureBytes> plain = fail(ErrorCode::E_SYNC_02);
    std::string digest;
    if (e.ciphertext) {
        plain = open_record(epoch_key->second, e.id, record);
    } else if (e.blockId) {
        auto download = download_bound_block(keys, *e.blockId, e.epoch);
        auto block = co_await std::move(download);
        if (block) {
            digest = std::move(block->digest);
            plain = std::move(block->content);
        } else {
            plain = std::unexpected(std::move(block.error()));
        }
    }
    if (!plain) {
        log_action("sync.entry_rejected");
        co_return Entry::Skipped;
    }
    // Other content under the same block id, put there by another holder
    // of the epoch key, does not match what the writer signed.
    if (bound && !verify_encoded_signature(e.devicePublicKey, e.blockSignature,
                                           block_binding_text(keys.vaultId, e.id, e.epoch, *e.blockId, digest))) {
        log_action("sync.signature_rejected");
        co_return Entry::Skipped;
    }
    auto payload = read_payload_json(as_text(*plain));
    if (!payload) {
        log_action("sync.entry_rejected");
        co_return Entry::Skipped;
    }
    // The key proves only who signed: the payload must name that device.
    std::array<std::uint8_t, 32> key_bytes;
    std::copy_n(public_key.begin(), 32, key_bytes.begin());
    if (payload->device != account::device_code(key_bytes)) {
        log_action("sync.signature_rejected");
        co_return Entry::Skipped;
    }
    // This device's own entries bring back what a store reset after damage lost.
    if (payload->device == own_device) {
        bool reset = false;
        view_sync_state([&](const SyncState& s) { reset = kind_is_reset(s, payload->kind); });
        if (!reset) co_return Entry::Skipped;
    }
    const Payload head = payload_head(*payload);
    if (auto applied = apply_remote_payload(&keys.folders, std::move(*payload), &keys.formerFolders); !applied) {
        if (!is_remote_value_error(applied.error())) co_return std::unexpected(std::move(applied.error()));
        // A value this device cannot take is kept and tried again, not dropped.
        log_action("sync.entry_rejected");
        auto again = read_payload_json(as_text(*plain));
        if (again) {
            if (auto kept = set_aside_remote(*again); !kept) co_return std::unexpected(std::move(kept.error()));
        }
        co_return Entry::Skipped;
    }
    // Kept payloads of this object by the same device and not newer are now
    // stood for by this one.
    if (auto dropped = drop_superseded_remote(head); !dropped) co_return std::unexpected(std::move(dropped.error()));
    co_return Entry::Applied;
}

// A bound snapshot (signed, or with a bound block id) must carry the
// registering device's signature over its seq and its content.
Status check_snapshot_signature(const SyncKeys& keys, const Snapshot& snapshot, std::string_view digest) {
    if (!snapshot.signature && !block_id_is_bound(snapshot.blockId)) return {};
    if (verify_encoded_signature(snapshot.devicePublicKey, snapshot.signature,
                                 snapshot_signing_text(keys.vaultId, snapshot.seq, snapshot.epoch, snapshot.blockId,
                                                       digest))) {
        return {};
    }
    log_action("sync.signature_rejected");
    return fail(ErrorCode::E_SYNC_02, "snapshot");
}

// The temporary file of the snapshot's sealed chunks, removed on every way
// out. Named by this device, not by the server's block id.
struct RestoreFile {
    std::filesystem::path path;
    std::FILE* file = nullptr;
    ~RestoreFile() {
        if (file != nullptr) std::fclose(file);
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove(path, ec);
    }
};

// An element of the snapshot that did not apply, kept as it came: a
// payload set aside, anything else in the same list as a value.
Status set_aside_element(json::Value element) {
    json::Value copy = element;
    if (auto p = read_payload_value(std::move(copy))) return set_aside_remote(*p);
    return set_aside_value(std::move(element));
}

// The snapshot's objects applied one by one as the body is opened, its
// kept entries added to this device's. An object that does not apply is
// set aside, counted, and the restore goes on; the elements set aside are
// read once more from the file afterwards, so that no copy of an object is
// held while it applies.
Status apply_snapshot_body(const SyncKeys& keys, const Key32& epoch_key, const Snapshot& snapshot, std::FILE* file,
                           const FetchedBlock& block, std::map<std::size_t, std::size_t> lengths) {
    std::vector<std::size_t> failed;
    std::uint64_t read = 0;
    std::uint64_t shown = 0;
    SnapshotBodyReader reader(
        [&](std::size_t index, json::Value element) -> Status {
            auto payload = read_payload_value(std::move(element));
            if (!payload) {
                log_action("sync.entry_rejected");
                failed.push_back(index);
                return {};
            }
            const Payload head = payload_head(*payload);
            if (auto applied = apply_remote_payload(&keys.folders, std::move(*payload), &keys.formerFolders);
                !applied) {
                if (!is_remote_value_error(applied.error())) return applied;
                // One object that does not apply must not hold back the rest.
                log_action("sync.entry_rejected");
                failed.push_back(index);
                return {};
            }
            return drop_superseded_remote(head);
        },
        [&](std::size_t, json::Value element) -> Status {
            const json::Value* folder = element.find("folderId");
            const json::Value* payload = element.find("payload");
            if (element.is_object() && folder != nullptr && folder->as_string() != nullptr && payload != nullptr) {
                return keep_pending_entry({*folder->as_string(), *payload});
            }
            log_action("sync.entry_rejected");
            return set_aside_value(std::move(element));
        });
    reader.expect_lengths(std::move(lengths));
    const auto feed = [&](ByteSpan piece) -> Status {
        read += piece.size();
        if (read - shown >= (64u << 20)) {
            shown = read;
            emit_sync_progress({"snapshot", read, block.content});
        }
        return reader.feed(as_text(piece));
    };
    if (auto s = read_fetched_content(epoch_key, snapshot.blockId, file, block, feed); !s) return s;
    if (auto s = reader.finish(); !s) return s;
    if (failed.empty()) return {};

    SnapshotBodyReader again(
        [&](std::size_t index, json::Value element) -> Status {
            if (!std::ranges::binary_search(failed, index)) return {};
            return set_aside_element(std::move(element));
        },
        [](std::size_t, json::Value) -> Status { return {}; });
    if (auto s = read_fetched_content(epoch_key, snapshot.blockId, file, block,
                                      [&](ByteSpan piece) { return again.feed(as_text(piece)); });
        !s) {
        return s;
    }
    return again.finish();
}

// The floor and head of the page the snapshot came with: a snapshot that
// would leave the cursor below the floor, or that claims entries the log
// does not have, is refused before anything of it is applied. The block
// goes to a file as it arrives, each chunk checked, and is applied only
// once its signature holds: memory stays at a chunk and one object.
asio::awaitable<Status> restore_snapshot(const SyncKeys& keys, const json::Value& snapshot_value, std::uint64_t floor,
                                         std::uint64_t head) {
    auto snapshot = read_snapshot(snapshot_value);
    if (!snapshot) co_return fail(ErrorCode::E_SYNC_02);
    if (snapshot->seq < floor) co_return fail(ErrorCode::E_SYNC_08, "snapshot below floor");
    if (snapshot->seq > head) co_return fail(ErrorCode::E_SYNC_08, "snapshot above head");
    const auto epoch_key = keys.epochs.find(snapshot->epoch);
    if (epoch_key == keys.epochs.end()) co_return fail(ErrorCode::E_SYNC_02);
    emit_sync_progress({"snapshot", 0, 1});
    if (auto made = ensure_sync_folder(); !made) co_return made;
    RestoreFile part;
    part.path = sync_folder_path() / ("restore-" + new_uuid_v4_text() + ".part");
    part.file = std::fopen(part.path.c_str(), "w+b");
    if (part.file == nullptr) co_return fail(ErrorCode::E_APP_02, "snapshot");

    StringLengthScan scan;
    auto fetching = fetch_block_to_file(keys, snapshot->blockId, snapshot->epoch, part.file, [&](ByteSpan piece) {
        scan.feed(as_text(piece));
        return Status{};
    });
    auto block = co_await std::move(fetching);
    if (!block) co_return std::unexpected(std::move(block.error()));
    if (auto signed_by = check_snapshot_signature(keys, *snapshot, block->digest); !signed_by) co_return signed_by;

    auto applying = run_blocking([&]() -> Status {
        return apply_snapshot_body(keys, epoch_key->second, *snapshot, part.file, *block, scan.take());
    });
    if (auto applied = co_await std::move(applying); !applied) co_return applied;
    co_return modify_sync_state([&](SyncState& s) -> Result<StateChange> {
        s.cursor = snapshot->seq;
        return StateChange::Save;
    });
}

}  // namespace

std::optional<PullPage> read_pull_page(json::Value answer) {
    auto page = json::from_value<PullPage>(std::move(answer));
    if (!page) return std::nullopt;
    if (page->snapshot && page->snapshot->is_null()) page->snapshot.reset();
    return std::move(*page);
}

asio::awaitable<Result<std::uint64_t>> pull_and_apply(SyncKeys keys) {
    const SyncTiming& timing = sync_timing();
    std::string own_device;
    view_sync_state([&](const SyncState& s) { own_device = s.device; });
    for (;;) {
        std::uint64_t cursor = 0;
        view_sync_state([&](const SyncState& s) { cursor = s.cursor; });
        account::CloudRequest request{"GET",
                                      "/sync/pull?cursor=" + std::to_string(cursor) +
                                          "&limit=" + std::to_string(timing.page_limit),
                                      {}, false};
        auto sending = account::send_cloud_request(std::move(request));
        auto response = co_await std::move(sending);
        if (!response) co_return std::unexpected(std::move(response.error()));
        auto answer = read_sync_rest_answer(*response);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        auto page = read_pull_page(std::move(*answer));
        if (!page || page->entries.size() > timing.page_limit) co_return fail(ErrorCode::E_SYNC_08);

        if (cursor < page->floor) {
            if (!page->snapshot) co_return fail(ErrorCode::E_SYNC_02);
            auto restoring = restore_snapshot(keys, *page->snapshot, page->floor, page->head);
            if (auto restored = co_await std::move(restoring); !restored) {
                co_return std::unexpected(std::move(restored.error()));
            }
            continue;
        }
        if (page->entries.empty()) {
            auto saved = modify_sync_state([&](SyncState& s) -> Result<StateChange> {
                s.head = page->head;
                // Read from the start since the last reset: its kinds are this device's own again.
                if (s.cursor == cursor) s.resetKinds.clear();
                return StateChange::Save;
            });
            if (!saved) co_return std::unexpected(std::move(saved.error()));
            co_return page->head;
        }
        const std::uint64_t total = page->head > cursor ? page->head - cursor : 0;
        std::uint64_t expected = cursor + 1;
        for (std::size_t k = 0; k < page->entries.size(); ++k) {
            const PulledEntry& e = page->entries[k];
            if (e.seq != expected) co_return fail(ErrorCode::E_SYNC_08, "sequence");
            ++expected;
            auto taking = take_entry(keys, own_device, e);
            auto taken = co_await std::move(taking);
            if (!taken) co_return std::unexpected(std::move(taken.error()));
            if (auto committed = commit_cursor(e.seq); !committed) {
                co_return std::unexpected(std::move(committed.error()));
            }
            if (k % 50 == 0) emit_sync_progress({"pull", k, total});
        }
    }
}

}  // namespace dovar::sync
