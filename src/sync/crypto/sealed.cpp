/*
 * Seals maps of versioned fields into base64 blobs bound to a folder, opens them again, and keeps
 * remote payloads that cannot be applied yet for a later attempt. Sealing works either in one go
 * or as a stream for one large field; both give the same blob layout, so one function opens both.
 * Kept payloads live in two lists of the sync state, `pendingSealed` and `setAside`, where a newer
 * payload replaces older ones of the same object and device. The retry functions work on a
 * snapshot of a list, apply what they can, and then remove the applied entries in one state
 * change.
 */
#include "dovar/sync/crypto/sealed.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "dovar/common/base64.hpp"
#include "dovar/common/json_reader.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/sync/apply.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/state.hpp"

namespace dovar::sync {
namespace {

// The magic and the folder id are covered by the tag but the id is not stored in the blob. A blob
// presented under another folder's id therefore fails to open, even with the right key.
std::vector<std::uint8_t> associated_data(std::string_view folder_id) {
    std::vector<std::uint8_t> ad(kSealedFieldsMagic.begin(), kSealedFieldsMagic.end());
    ad.insert(ad.end(), folder_id.begin(), folder_id.end());
    return ad;
}

// Writes straight into a zeroing buffer, so the plaintext never sits in an
// ordinary string.
struct SecureSink {
    // Holds a reference only, so the buffer must outlive the sink. The two methods are the
    // interface json::Writer writes through.
    SecureBytes& out;
    void push_back(char c) { out.push_back(static_cast<std::uint8_t>(c)); }
    void append(const char* p, std::size_t n) { out.insert(out.end(), p, p + n); }
};

}  // namespace

namespace {

// The compact field map that is sealed; with a `large` path, `split` becomes
// the place inside that field's (empty) text.
void write_plain_fields(SecureBytes& plain, const VersionedFields& fields, std::string_view large,
                        std::size_t* split) {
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
        // At this point the buffer ends in the two quotes of the empty value, and the last index
        // is that of the closing quote. If the text so far ends in "v":"" and is 20 bytes long,
        // `split` is 19, and text inserted there lands between the quotes. This holds only while
        // the large field's own value is an empty string.
        if (split != nullptr && path == large) *split = plain.size() - 1;
        w.end_object();
    }
    w.end_object();
}

// AES-256-GCM over pieces of plaintext, the blob's bytes handed on as
// unpadded URL-safe base64 a few MiB at a time.
class StreamSealer {
public:
    // Use is one constructor call, any number of add calls, then one finish. A failure here is
    // only recorded in `ok_` and reported by the next add or finish. `out` is kept by reference
    // and must outlive the sealer.
    StreamSealer(const Key32& key, std::string_view folder_id, const TextSink& out) : out_(out) {
        const Nonce12 nonce = random_nonce12();
        const std::vector<std::uint8_t> ad = associated_data(folder_id);
        int n = 0;
        ok_ = ctx_ && EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx_.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1;
        // Before a piece is added the buffer holds less than kPiece bytes, because add flushes as
        // soon as that size is reached. So it stays below two pieces plus the tag and does not
        // have to grow again.
        bytes_.reserve(2 * kPiece + kGcmTagSize);
        // Magic and nonce go out in front of the ciphertext, unencrypted, since the opener needs
        // the nonce before it can decrypt anything.
        bytes_.assign(kSealedFieldsMagic.begin(), kSealedFieldsMagic.end());
        bytes_.insert(bytes_.end(), nonce.begin(), nonce.end());
    }

    Status add(std::string_view plain) {
        while (!plain.empty()) {
            if (!ok_) return fail(ErrorCode::E_SYNC_02);
            // Pieces bound both the buffer and the int length that OpenSSL takes, so the text
            // passed in may be of any size.
            const std::size_t take = std::min(plain.size(), kPiece);
            const std::size_t at = bytes_.size();
            bytes_.resize(at + take);
            int n = 0;
            // GCM works as a stream and gives as many bytes as it takes, so a piece need not end
            // on a block boundary. Any other count is treated as failure.
            ok_ = EVP_EncryptUpdate(ctx_.get(), bytes_.data() + at, &n,
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), static_cast<int>(take)) == 1 &&
                  static_cast<std::size_t>(n) == take;
            plain.remove_prefix(take);
            if (bytes_.size() >= kPiece) {
                if (auto s = flush(false); !s) return s;
            }
        }
        // Reached with empty input as well, where it still reports a failure left by the
        // constructor.
        return ok_ ? Status{} : fail(ErrorCode::E_SYNC_02);
    }

    // Appends the tag and hands on what is left. By now the sink may have received most of the
    // text, so after an error from add or finish the caller has to discard what it got.
    Status finish() {
        std::uint8_t tail[16];
        int n = 0;
        const std::size_t at = bytes_.size();
        bytes_.resize(at + kGcmTagSize);
        ok_ = ok_ && EVP_EncryptFinal_ex(ctx_.get(), tail, &n) == 1 && n == 0 &&
              EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                                  bytes_.data() + at) == 1;
        if (!ok_) return fail(ErrorCode::E_SYNC_02);
        return flush(true);
    }

private:
    // 3 MiB is a multiple of three, so a full piece becomes 4 MiB of base64 text with no bytes
    // over.
    static constexpr std::size_t kPiece = std::size_t{3} << 20;

    // All bytes at the end, else whole groups of three, so that the pieces
    // of text join into the text of the whole blob.
    Status flush(bool last) {
        // Three bytes make four characters, so cutting elsewhere would put a short group in the
        // middle of the text. The first flush after a full piece holds 16 + 3145728 = 3145744
        // bytes: 3145743 are encoded and one waits for the next round. The last flush may end in a
        // short group, as the text has no padding.
        const std::size_t n = last ? bytes_.size() : bytes_.size() / 3 * 3;
        SecureString text = base64_encode_secure(Base64::UrlNoPad, ByteSpan(bytes_.data(), n));
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
        return out_(text.view());
    }

    const TextSink& out_;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx_{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    SecureBytes bytes_;  // blob bytes not handed on yet
    bool ok_ = false;
};

}  // namespace

// The text encodes magic (4 bytes), nonce (12), ciphertext and tag, in that order.
// open_sealed_fields cuts at these same offsets, so they have to change together.
Result<std::string> seal_folder_fields(const VersionedFields& fields, std::string_view folder_id, const Key32& key) {
    SecureBytes plain;
    write_plain_fields(plain, fields, {}, nullptr);
    const Nonce12 nonce = random_nonce12();
    auto sealed = sync_aes_gcm_seal(key, nonce, plain, associated_data(folder_id));
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    std::vector<std::uint8_t> blob(kSealedFieldsMagic.begin(), kSealedFieldsMagic.end());
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    return encode_sync_base64(blob);
}

// Seals as seal_folder_fields does, but takes the text of field `large` from `source` without
// holding all of it in memory. The pieces are spliced between the JSON quotes as they come, so
// `source` must deliver text that is already JSON-escaped and has no quotes around it.
Status seal_folder_fields_streamed(const VersionedFields& fields, std::string_view large, const TextSource& source,
                                   std::string_view folder_id, const Key32& key, const TextSink& out) {
    SecureBytes plain;
    std::size_t split = 0;
    write_plain_fields(plain, fields, large, &split);
    // Zero can mean "not found" because an opening brace always comes before any field's text.
    if (split == 0) return fail(ErrorCode::E_APP_03);  // no such field
    const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
    StreamSealer sealer(key, folder_id, out);
    if (auto s = sealer.add(text.substr(0, split)); !s) return s;
    // The callback hands the sealer's status back to `source`, which lets it stop early. The rest
    // of the JSON, from the closing quote on, follows only once the source is through.
    if (auto s = source([&](std::string_view piece) { return sealer.add(piece); }); !s) return s;
    if (auto s = sealer.add(text.substr(split)); !s) return s;
    return sealer.finish();
}

// The kind of error tells how far it got: E_SYNC_02 for bad text, a wrong header or a tag that
// does not match, E_APP_03 for content that was decrypted but is not a valid field map.
// open_sealed_with_folder_keys depends on that difference.
Result<VersionedFields> open_sealed_fields(const SealedFields& sealed, const Key32& key) {
    auto blob = decode_sync_base64(sealed.data);
    if (!blob) return std::unexpected(std::move(blob.error()));
    if (auto magic = check_blob_magic(*blob, kSealedFieldsMagic, kSealedFieldsMinimum); !magic) {
        return std::unexpected(std::move(magic.error()));
    }
    const ByteSpan bytes(*blob);
    // The length check above makes these subspans valid: nonce at 4 to 15, ciphertext and tag from
    // 16 on.
    auto plain = sync_aes_gcm_open(key, bytes.subspan(4, 12), bytes.subspan(16), associated_data(sealed.folder));
    if (!plain) return std::unexpected(std::move(plain.error()));
    // The secure buffer zeroes itself when it goes, on every path below.
    json::TextReader reader(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    auto fields = read_versioned_fields(reader);
    if (!fields || !reader.finish()) return fail(ErrorCode::E_APP_03);
    return std::move(*fields);
}

namespace {

// Null covers a member that is absent as well as one that is not text. Callers treat a payload
// lacking any of its naming members as one that cannot be compared with others.
const std::string* member_text(const json::Value& payload, std::string_view key) {
    const json::Value* v = payload.find(key);
    return v != nullptr ? v->as_string() : nullptr;
}

// Whether `older` is a payload of the same object by the same device whose
// clock is not newer than `hlc`: a device's later payload of an object
// carries every field it holds, so it stands for the earlier one.
bool superseded_by(const json::Value& older, std::string_view kind, std::string_view id, std::string_view device,
                   std::string_view hlc) {
    const std::string* k = member_text(older, "kind");
    const std::string* i = member_text(older, "id");
    const std::string* d = member_text(older, "device");
    const std::string* h = member_text(older, "hlc");
    // Clocks are compared as plain strings, so the order of their text must be their order in
    // time. Equal clocks count as superseded here; older_of_same_sender is the strict form.
    return k != nullptr && i != nullptr && d != nullptr && h != nullptr && *k == kind && *i == id && *d == device &&
           *h <= hlc;
}

// Adds `entry` to a list of kept payloads unless the same one, or one of the
// same object by the same device and not older, is there; the older ones
// leave. False when nothing changed.
template <class List, class Get>
bool keep_latest(List& list, typename List::value_type entry, Get payload_of) {
    // This reference and the pointers below point into `entry`, so they are valid only until it is
    // moved into the list at the end.
    const json::Value& added = payload_of(entry);
    const std::string* kind = member_text(added, "kind");
    const std::string* id = member_text(added, "id");
    const std::string* device = member_text(added, "device");
    const std::string* hlc = member_text(added, "hlc");
    const bool named = kind != nullptr && id != nullptr && device != nullptr && hlc != nullptr;
    for (const auto& e : list) {
        // An exact duplicate is dropped even when the payload lacks one of the naming members.
        if (e == entry) return false;
        const std::string* h = member_text(payload_of(e), "hlc");
        // The kept payload's own clock is passed as the limit, which makes the clock test inside
        // true and leaves only kind, id and device to compare. With clock 5 kept, an arriving 3 or
        // 5 is turned away, while a 7 gets past this loop, removes the 5 and is appended.
        if (named && h != nullptr && *h >= *hlc && superseded_by(payload_of(e), *kind, *id, *device, *h)) return false;
    }
    if (named) {
        std::erase_if(list, [&](const auto& e) { return superseded_by(payload_of(e), *kind, *id, *device, *hlc); });
    }
    list.push_back(std::move(entry));
    return true;
}

// What an applied payload stands for among the kept ones: those of the
// same object by the same device with a strictly older clock. Not the same
// clock: the payload just applied may itself have been kept a moment ago,
// because its folder's key is not held here.
bool older_of_same_sender(const json::Value& kept, std::string_view kind, std::string_view id,
                          std::string_view device, std::string_view hlc) {
    const std::string* h = member_text(kept, "hlc");
    // "Not equal" together with the "not newer" test of superseded_by leaves strictly older clocks
    // only.
    return h != nullptr && *h != hlc && superseded_by(kept, kind, id, device, hlc);
}

// These two tell keep_latest where the payload sits in an entry: in a member for `pendingSealed`,
// the entry itself for `setAside`.
const json::Value& pending_payload(const PendingSealed& e) { return e.payload; }
const json::Value& plain_payload(const json::Value& e) { return e; }

// Former keys count as held, because a blob sealed before a key change may still open with one of
// them.
bool folder_held(const SyncKeys& keys, const std::string& folder) {
    return keys.folders.contains(folder) || keys.formerFolders.contains(folder);
}

}  // namespace

// Needs no key: it checks the encoding, the magic and the least length. A blob that passes may
// still fail to open.
bool sealed_blob_well_formed(const SealedFields& sealed) {
    auto blob = decode_sync_base64(sealed.data);
    return blob && check_blob_magic(*blob, kSealedFieldsMagic, kSealedFieldsMinimum).has_value();
}

// Tries the folder's current key first, then its former keys in list order. A null map is skipped,
// and with no key for the folder the result is the E_SYNC_02 set at the start.
Result<VersionedFields> open_sealed_with_folder_keys(const SealedFields& sealed, const FolderKeys* folders,
                                                     const FormerFolderKeys* former) {
    Result<VersionedFields> opened = fail(ErrorCode::E_SYNC_02);
    if (folders != nullptr) {
        if (auto key = folders->find(sealed.folder); key != folders->end()) {
            opened = open_sealed_fields(sealed, key->second);
            // Only E_SYNC_02 means that another key might help. Any other error arose after the
            // tag had matched, so the key was right and trying more would hide the real cause.
            if (opened || opened.error().code != error_code_text(ErrorCode::E_SYNC_02)) return opened;
        }
    }
    if (former != nullptr) {
        if (auto list = former->find(sealed.folder); list != former->end()) {
            for (const Key32& key : list->second) {
                opened = open_sealed_fields(sealed, key);
                if (opened || opened.error().code != error_code_text(ErrorCode::E_SYNC_02)) return opened;
            }
        }
    }
    return opened;
}

Status keep_pending_sealed(const Payload& payload) {
    // Through the text: the value tree holds the keys in byte order.
    auto value = json::parse_value(payload_json_text(payload));
    if (!value || !payload.sealed) return fail(ErrorCode::E_APP_03);
    // The folder id is stored beside the payload so that later passes can look for its key without
    // parsing the payload again.
    return keep_pending_entry({payload.sealed->folder, std::move(*value)});
}

Status keep_pending_entry(PendingSealed entry) {
    return modify_sync_state([&](SyncState& s) -> Result<StateChange> {
        // `Keep` reports that the list is unchanged. The entry is moved from in here, so the
        // callback may run only once.
        return keep_latest(s.pendingSealed, std::move(entry), pending_payload) ? StateChange::Save : StateChange::Keep;
    });
}

Status set_aside_remote(const Payload& payload) {
    auto value = json::parse_value(payload_json_text(payload));
    if (!value) return fail(ErrorCode::E_APP_03);
    return set_aside_value(std::move(*value));
}

Status set_aside_value(json::Value value) {
    return modify_sync_state([&](SyncState& s) -> Result<StateChange> {
        return keep_latest(s.setAside, std::move(value), plain_payload) ? StateChange::Save : StateChange::Keep;
    });
}

// Copies what identifies a payload and leaves out its fields and its sealed part.
Payload payload_head(const Payload& p) {
    Payload head;
    head.v = p.v;
    head.kind = p.kind;
    head.id = p.id;
    head.hlc = p.hlc;
    head.device = p.device;
    return head;
}

// Called with a payload that has been applied; kept ones of the same object and device with an
// older clock are no longer needed in either list.
Status drop_superseded_remote(const Payload& applied) {
    const auto stands_for = [&](const json::Value& kept) {
        return older_of_same_sender(kept, applied.kind, applied.id, applied.device, applied.hlc);
    };
    bool any = false;
    // A read-only look comes first, so the common case of nothing to drop ends without a state
    // change. The removal below tests the entries again and does not rely on what was seen here.
    view_sync_state([&](const SyncState& s) {
        any = std::ranges::any_of(s.pendingSealed, [&](const PendingSealed& e) { return stands_for(e.payload); }) ||
              std::ranges::any_of(s.setAside, stands_for);
    });
    if (!any) return {};
    return modify_sync_state([&](SyncState& s) -> Result<StateChange> {
        std::erase_if(s.pendingSealed, [&](const PendingSealed& e) { return stands_for(e.payload); });
        std::erase_if(s.setAside, stands_for);
        return StateChange::Save;
    });
}

// Separates errors that concern one payload, which is then left in its list while the run goes on,
// from all others, which end the run. Adding a code here means that such failures no longer stop a
// retry.
bool is_remote_value_error(const AppError& error) noexcept {
    for (const ErrorCode code : {ErrorCode::E_APP_03, ErrorCode::E_DATA_01, ErrorCode::E_AUDIO_01, ErrorCode::E_SYNC_02}) {
        if (error.code == error_code_text(code)) return true;
    }
    return false;
}

std::set<std::string> unreadable_folders(const SyncState& state, const SyncKeys& keys) {
    std::set<std::string> out;
    for (const PendingSealed& e : state.pendingSealed) {
        // Entries whose folder has no key are merely waiting and are left out. Those listed have a
        // key, current or former, and are still pending. Several entries of one folder give one
        // id.
        if (folder_held(keys, e.folderId)) out.insert(e.folderId);
    }
    return out;
}

namespace {

void log_rejected() { (void)storage::log_diagnostic_event(storage::UiEvent{"sync.entry_rejected"}); }

// An error that ends the run, or whether the entry was applied (false: it
// was refused and stays).
Result<bool> apply_kept(const SyncKeys& keys, const PendingSealed& entry) {
    auto payload = read_payload_value(entry.payload);
    // Without a sealed part there is nothing to open, so the entry counts as refused, not as an
    // error.
    if (!payload || !payload->sealed) return false;
    auto opened = open_sealed_with_folder_keys(*payload->sealed, &keys.folders, &keys.formerFolders);
    if (!opened) return false;
    // The opened fields take the place of the sealed part, so that the payload is applied like one
    // that arrived in plain form.
    payload->fields = std::move(*opened);
    payload->sealed.reset();
    auto applied = apply_remote_payload(&keys.folders, std::move(*payload), &keys.formerFolders);
    if (!applied) {
        if (is_remote_value_error(applied.error())) return false;
        return std::unexpected(std::move(applied.error()));
    }
    return true;
}

// Once the payload has applied, the kept ones it stands for leave both lists.
void erase_superseded(SyncState& s, const json::Value& applied) {
    const std::string* kind = member_text(applied, "kind");
    const std::string* id = member_text(applied, "id");
    const std::string* device = member_text(applied, "device");
    const std::string* hlc = member_text(applied, "hlc");
    // Without all four members there is no telling what the payload stands for, so nothing is
    // removed.
    if (kind == nullptr || id == nullptr || device == nullptr || hlc == nullptr) return;
    const auto stands_for = [&](const json::Value& kept) {
        return older_of_same_sender(kept, *kind, *id, *device, *hlc);
    };
    std::erase_if(s.pendingSealed, [&](const PendingSealed& e) { return stands_for(e.payload); });
    std::erase_if(s.setAside, stands_for);
}

// Drops from `list` the entries applied, each by its place or else by its
// first equal entry still there: entries kept meanwhile were appended, and
// others may have gone.
template <class T>
void drop_applied(std::vector<T>& list, const std::vector<T>& snapshot, const std::vector<std::size_t>& applied) {
    std::vector<bool> drop(list.size(), false);
    for (const std::size_t i : applied) {
        const T& done = snapshot[i];
        // The place in the snapshot is tried first, which is enough when the list has not changed
        // in front of it. `drop[i]` keeps two equal entries from being matched to the same place.
        if (i < drop.size() && !drop[i] && list[i] == done) {
            drop[i] = true;
            continue;
        }
        // Say the snapshot was A, B, C with B and C applied, and the list is now B, C, D. Place 1
        // holds C, so the search finds B at 0; place 2 holds D, so it finds C at 1; D stays. An
        // entry that has already left matches nothing.
        for (std::size_t j = 0; j < drop.size(); ++j) {
            if (!drop[j] && list[j] == done) {
                drop[j] = true;
                break;
            }
        }
    }
    std::vector<T> kept;
    kept.reserve(list.size());
    for (std::size_t j = 0; j < drop.size(); ++j) {
        if (!drop[j]) kept.push_back(std::move(list[j]));
    }
    list = std::move(kept);
}

}  // namespace

// Returns how many entries were applied. Refused ones are logged and stay in the list, as do those
// whose folder has no key, which are passed over without a log entry.
Result<std::size_t> apply_pending_sealed(const SyncKeys& keys) {
    std::vector<PendingSealed> snapshot;
    // The list is copied so that opening and applying happen outside the state callbacks;
    // drop_applied later reconciles the copy with whatever the list has become.
    view_sync_state([&](const SyncState& s) { snapshot = s.pendingSealed; });

    std::vector<std::size_t> applied;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        if (!folder_held(keys, snapshot[i].folderId)) continue;
        auto done = apply_kept(keys, snapshot[i]);
        // This returns before the removal below, so entries applied earlier in this run stay in
        // the list and are taken up again by the next one.
        if (!done) return std::unexpected(std::move(done.error()));
        if (*done) {
            applied.push_back(i);
        } else {
            log_rejected();
        }
    }

    auto saved = modify_sync_state([&](SyncState& s) -> Result<StateChange> {
        // The applied entries go first, while their places still match the snapshot as far as
        // possible; erase_superseded then shifts what remains.
        drop_applied(s.pendingSealed, snapshot, applied);
        for (const std::size_t i : applied) erase_superseded(s, snapshot[i].payload);
        return StateChange::Save;
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return applied.size();
}

// Does for `setAside` what apply_pending_sealed does for sealed entries, without opening anything
// first. Payloads that cannot be read or are refused again stay where they are and are not logged.
Result<std::size_t> retry_set_aside(const SyncKeys& keys) {
    std::vector<json::Value> snapshot;
    view_sync_state([&](const SyncState& s) { snapshot = s.setAside; });
    if (snapshot.empty()) return 0;
    std::vector<std::size_t> applied;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        auto payload = read_payload_value(snapshot[i]);
        if (!payload) continue;
        auto done = apply_remote_payload(&keys.folders, std::move(*payload), &keys.formerFolders);
        if (done) {
            applied.push_back(i);
        } else if (!is_remote_value_error(done.error())) {
            return std::unexpected(std::move(done.error()));
        }
    }
    // With nothing applied the list is as it was, so the state change is skipped.
    if (applied.empty()) return 0;
    auto saved = modify_sync_state([&](SyncState& s) -> Result<StateChange> {
        drop_applied(s.setAside, snapshot, applied);
        for (const std::size_t i : applied) erase_superseded(s, snapshot[i]);
        return StateChange::Save;
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return applied.size();
}

}  // namespace dovar::sync
