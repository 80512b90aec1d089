#include "dovar/sync/crypto/sealed.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "dovar/common/json_reader.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/sync/apply.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/state.hpp"

namespace dovar::sync {
namespace {

std::vector<std::uint8_t> associated_data(std::string_view folder_id) {
    std::vector<std::uint8_t> ad(kSealedFieldsMagic.begin(), kSealedFieldsMagic.end());
    ad.insert(ad.end(), folder_id.begin(), folder_id.end());
    return ad;
}

// Writes straight into a zeroing buffer, so the plaintext never sits in an
// ordinary string.
struct SecureSink {
    SecureBytes& out;
    void push_back(char c) { out.push_back(static_cast<std::uint8_t>(c)); }
    void append(const char* p, std::size_t n) { out.insert(out.end(), p, p + n); }
};

}  // namespace

Result<std::string> seal_folder_fields(const VersionedFields& fields, std::string_view folder_id, const Key32& key) {
    SecureBytes plain;
    SecureSink sink{plain};
    json::Writer<SecureSink> w(sink);
    w.begin_object();
    for (const auto& [path, field] : fields) {
        w.key(path);
        w.begin_object();
        w.key("h");
        w.string(field.h);
        w.key("v");
        w.value(field.v);
        w.end_object();
    }
    w.end_object();
    const Nonce12 nonce = random_nonce12();
    auto sealed = sync_aes_gcm_seal(key, nonce, plain, associated_data(folder_id));
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    std::vector<std::uint8_t> blob(kSealedFieldsMagic.begin(), kSealedFieldsMagic.end());
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    return encode_sync_base64(blob);
}

Result<VersionedFields> open_sealed_fields(const SealedFields& sealed, const Key32& key) {
    auto blob = decode_sync_base64(sealed.data);
    if (!blob) return std::unexpected(std::move(blob.error()));
    if (auto magic = check_blob_magic(*blob, kSealedFieldsMagic, kSealedFieldsMinimum); !magic) {
        return std::unexpected(std::move(magic.error()));
    }
    const ByteSpan bytes(*blob);
    auto plain = sync_aes_gcm_open(key, bytes.subspan(4, 12), bytes.subspan(16), associated_data(sealed.folder));
    if (!plain) return std::unexpected(std::move(plain.error()));
    // The secure buffer zeroes itself when it goes, on every path below.
    json::TextReader reader(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    auto fields = read_versioned_fields(reader);
    if (!fields || !reader.finish()) return fail(ErrorCode::E_APP_03);
    return std::move(*fields);
}

Status keep_pending_sealed(const Payload& payload) {
    // Through the text: the value tree holds the keys in byte order.
    auto value = json::parse_value(payload_json_text(payload));
    if (!value || !payload.sealed) return fail(ErrorCode::E_APP_03);
    PendingSealed entry{payload.sealed->folder, std::move(*value)};
    return modify_sync_state([&](SyncState& s) -> Result<StateChange> {
        s.pendingSealed.push_back(entry);
        return StateChange::Save;
    });
}

bool is_remote_value_error(const AppError& error) noexcept {
    for (const ErrorCode code : {ErrorCode::E_APP_03, ErrorCode::E_DATA_01, ErrorCode::E_AUDIO_01, ErrorCode::E_SYNC_02}) {
        if (error.code == error_code_text(code)) return true;
    }
    return false;
}

namespace {

void log_rejected() { (void)storage::log_diagnostic_event(storage::UiEvent{"sync.entry_rejected"}); }

// An error that ends the run, or whether the entry was applied (false: it
// was refused and stays).
Result<bool> apply_kept(const FolderKeys& folders, const PendingSealed& entry) {
    auto payload = read_payload_value(entry.payload);
    if (!payload || !payload->sealed) return false;
    const auto key = folders.find(payload->sealed->folder);
    if (key == folders.end()) return false;
    auto opened = open_sealed_fields(*payload->sealed, key->second);
    if (!opened) return false;
    payload->fields = std::move(*opened);
    payload->sealed.reset();
    auto applied = apply_remote_payload(&folders, std::move(*payload));
    if (!applied) {
        if (is_remote_value_error(applied.error())) return false;
        return std::unexpected(std::move(applied.error()));
    }
    return true;
}

}  // namespace

Result<std::size_t> apply_pending_sealed(const SyncKeys& keys) {
    std::vector<PendingSealed> snapshot;
    view_sync_state([&](const SyncState& s) { snapshot = s.pendingSealed; });

    std::vector<std::size_t> applied;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        if (!keys.folders.contains(snapshot[i].folderId)) continue;
        auto done = apply_kept(keys.folders, snapshot[i]);
        if (!done) return std::unexpected(std::move(done.error()));
        if (*done) {
            applied.push_back(i);
        } else {
            log_rejected();
        }
    }

    auto saved = modify_sync_state([&](SyncState& s) -> Result<StateChange> {
        // Entries kept while this ran were appended; others may have gone.
        // Each applied entry leaves by its place, else by its first equal
        // entry still there.
        std::vector<bool> drop(s.pendingSealed.size(), false);
        for (const std::size_t i : applied) {
            const PendingSealed& done = snapshot[i];
            if (i < drop.size() && !drop[i] && s.pendingSealed[i] == done) {
                drop[i] = true;
                continue;
            }
            for (std::size_t j = 0; j < drop.size(); ++j) {
                if (!drop[j] && s.pendingSealed[j] == done) {
                    drop[j] = true;
                    break;
                }
            }
        }
        std::vector<PendingSealed> kept;
        kept.reserve(s.pendingSealed.size());
        for (std::size_t j = 0; j < drop.size(); ++j) {
            if (!drop[j]) kept.push_back(std::move(s.pendingSealed[j]));
        }
        s.pendingSealed = std::move(kept);
        return StateChange::Save;
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return applied.size();
}

}  // namespace dovar::sync
