/*
 * Sends local changes to the sync server in batches and records what the server has taken. Each
 * change becomes a signed entry under the newest epoch key: a small payload travels sealed inside
 * the entry, a larger one goes up first as a block that the entry names by id. After a batch is
 * answered, the stored head is raised and then the shadows of that batch are saved, so an error
 * stops the run with earlier batches still recorded. The signed texts come from the functions in
 * records.cpp.
 */
#include "dovar/sync/engine/push.hpp"

#include <algorithm>
#include <utility>

#include "dovar/account/cloud_request.hpp"
#include "dovar/account/signing.hpp"
#include "dovar/common/json_number.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/sync/client/blocks.hpp"
#include "dovar/sync/client/graphql.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/engine/records.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/round.hpp"
#include "dovar/sync/service.hpp"
#include "dovar/sync/state.hpp"

namespace dovar::sync {
namespace {

// One entry of the request, or the error of sealing, uploading or signing.
asio::awaitable<Result<json::Value>> push_entry(const OutgoingChange& change, const std::string& vault_id,
                                                const Key32& epoch_key, std::uint32_t epoch) {
    // The payload text is plaintext, so it is held in a SecureString until it has been sealed or
    // uploaded.
    SecureString text(payload_json_text(change.payload));
    // The id is made before sealing because it enters the record key, the authenticated data and
    // the signed text; a new id means sealing and signing again.
    const std::string entry_id = new_uuid_v7_text();
    json::Object entry;
    std::string signed_text;
    std::optional<std::string> binding_text;
    // A text of exactly kInlinePayloadLimit bytes already takes the block path.
    if (text.view().size() < kInlinePayloadLimit) {
        auto record = seal_record(epoch_key, epoch, entry_id, as_bytes(text.view()));
        if (!record) co_return std::unexpected(std::move(record.error()));
        signed_text = entry_signing_text(vault_id, entry_id, epoch, *record);
        entry.emplace("ciphertext", json::Value(encode_sync_base64(*record)));
        entry.emplace("size", json::unsigned_number(record->size()));
    } else {
        std::string block_id = new_bound_block_id();
        auto uploading = upload_bound_block(as_bytes(text.view()), epoch_key, epoch, block_id);
        auto uploaded = co_await std::move(uploading);
        if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
        // The entry signature covers only the block id here, through the marker. The digest of the
        // uploaded content is covered by the second signature, over the binding text, which can be
        // built only after the upload has returned that digest.
        const std::string marker = block_signed_text(block_id);
        signed_text = entry_signing_text(vault_id, entry_id, epoch, as_bytes(marker));
        binding_text = block_binding_text(vault_id, entry_id, epoch, block_id, uploaded->digest);
        // This moves block_id away, so both texts that contain it have to be built above.
        entry.emplace("blockId", json::Value(std::move(block_id)));
        entry.emplace("size", json::unsigned_number(uploaded->size));
    }
    auto signature = account::sign_with_installation_key(signed_text);
    if (!signature) co_return std::unexpected(std::move(signature.error()));
    if (binding_text) {
        auto binding = account::sign_with_installation_key(*binding_text);
        if (!binding) co_return std::unexpected(std::move(binding.error()));
        entry.emplace("blockSignature", json::Value(std::move(*binding)));
    }
    entry.emplace("id", json::Value(entry_id));
    entry.emplace("epoch", json::unsigned_number(epoch));
    entry.emplace("signature", json::Value(std::move(*signature)));
    co_return json::Value(std::move(entry));
}

// Takes the head from an object such as {"head":42} or from an array with one number, [42]; both
// give 42. Two elements, or a number not parsed as unsigned, give none, and the caller fails the
// push.
std::optional<std::uint64_t> read_head(const json::Value& answer) {
    const json::Value* head = answer.find("head");
    if (head == nullptr) {
        if (const json::Array* a = answer.as_array(); a != nullptr && a->size() == 1) head = &a->front();
    }
    const json::Number* n = head != nullptr ? head->as_number() : nullptr;
    if (n == nullptr || n->kind != json::NumberKind::Unsigned) return std::nullopt;
    return n->u;
}

}  // namespace

// Changes and keys are taken by value because the coroutine suspends; push_entry borrows from this
// frame while it is awaited.
asio::awaitable<Status> push_entries(std::vector<OutgoingChange> changes, SyncKeys keys) {
    if (keys.epochs.empty()) co_return fail(ErrorCode::E_SYNC_06);
    if (changes.empty()) co_return Status{};
    const std::uint32_t epoch = keys.epochs.rbegin()->first;
    const Key32 epoch_key = keys.epochs.rbegin()->second;
    // At least 1, since a batch size of 0 would never advance the loop. Five changes with a batch
    // size of 2 go out as 0 to 1, 2 to 3, and 4 alone.
    const std::size_t batch_size = std::max<std::size_t>(1, sync_timing().push_batch);
    std::size_t pushed = 0;
    for (std::size_t start = 0; start < changes.size(); start += batch_size) {
        const std::size_t end = std::min(changes.size(), start + batch_size);
        json::Array entries;
        for (std::size_t i = start; i < end; ++i) {
            auto building = push_entry(changes[i], keys.vaultId, epoch_key, epoch);
            auto entry = co_await std::move(building);
            if (!entry) co_return std::unexpected(std::move(entry.error()));
            entries.push_back(std::move(*entry));
        }
        json::Object body;
        body.emplace("entries", json::Value(std::move(entries)));
        std::string text;
        json::Writer<std::string> w(text);
        w.value(json::Value(std::move(body)));
        auto sending = account::send_cloud_request({"POST", "/sync/push", std::move(text), false});
        auto response = co_await std::move(sending);
        if (!response) co_return std::unexpected(std::move(response.error()));
        auto answer = read_sync_rest_answer(*response);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        const auto head = read_head(*answer);
        if (!head) co_return fail(ErrorCode::E_SYNC_08);

        if (auto saved = modify_sync_state([&](SyncState& s) -> Result<StateChange> {
                // The stored head may already be past this answer, so it only moves forward: a
                // stored 50 stays 50 when the answer says 48.
                s.head = std::max(s.head, *head);
                return StateChange::Save;
            });
            !saved) {
            co_return saved;
        }
        {
            // The lock lives in its own block and is released before the next batch is awaited.
            auto access = lock_shadow_store();
            if (!access) co_return std::unexpected(std::move(access.error()));
            for (std::size_t i = start; i < end; ++i) {
                // The shadow is moved out, so each change can be recorded once; its key stays
                // usable.
                access->entry(changes[i].key) = std::move(changes[i].shadow);
            }
            if (auto saved = access->save(); !saved) co_return saved;
        }
        pushed = end;
        emit_sync_progress({"push", pushed, changes.size()});
    }
    co_return Status{};
}

}  // namespace dovar::sync
