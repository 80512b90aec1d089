/*
 * Seals and opens single records, builds the texts that devices sign, and checks those signatures.
 * A record is a header with magic and epoch, a 12-byte nonce, then the AES-GCM output, with a key
 * derived for each entry id. The text builders fix the exact bytes under a signature, so signer
 * and verifier must pass the same parts in the same order. Changing a layout or a label makes
 * existing records unreadable or existing signatures invalid.
 */
#include "dovar/sync/engine/records.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "crypto/labels.hpp"
#include "dovar/account/signing.hpp"
#include "dovar/common/hex.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/sync/client/blocks.hpp"
#include "dovar/sync/crypto/primitives.hpp"

namespace dovar::sync {
namespace {

// Header and entry id are authenticated but not encrypted: a record with a changed epoch field, or
// opened under another entry's id, fails to open.
std::vector<std::uint8_t> record_ad(ByteSpan header, std::string_view entry_id) {
    std::vector<std::uint8_t> ad(header.begin(), header.end());
    ad.insert(ad.end(), entry_id.begin(), entry_id.end());
    return ad;
}

// The group order L, little-endian as the scalar half of a signature is.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool scalar_below_order(ByteSpan s) {
    // Compares from the most significant byte, index 31, down to 0; the first difference decides.
    // A top byte of 0x0f is below 0x10 and gives true at once, 0x11 gives false. The caller must
    // pass at least 32 bytes.
    for (std::size_t i = 32; i-- > 0;) {
        if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
    }
    return false;  // equal to L
}

}  // namespace

// HKDF over the epoch key with the entry id in the info, so each id under one epoch gets its own
// key.
Result<Key32> derive_record_key(const Key32& epoch_key, std::string_view entry_id) {
    auto prk = hkdf_sha256_extract(as_bytes(labels::kSyncContext), epoch_key.bytes());
    if (!prk) return std::unexpected(std::move(prk.error()));
    std::vector<std::uint8_t> info(labels::kRecordKey.begin(), labels::kRecordKey.end());
    // The zero byte marks where the label ends and the id begins.
    info.push_back(0);
    info.insert(info.end(), entry_id.begin(), entry_id.end());
    auto out = hkdf_sha256_expand(*prk, info, 32);
    if (!out) return std::unexpected(std::move(out.error()));
    return key32_from_bytes(*out);
}

// Only the SHA-256 of signed_bytes enters the text, so its length does not grow with the record.
// For an inline entry these bytes are the sealed record, for a block entry the marker from
// block_signed_text.
std::string entry_signing_text(std::string_view vault_id, std::string_view entry_id, std::uint32_t epoch,
                               ByteSpan signed_bytes) {
    std::string text(labels::kPushEntryLine);
    text.append(vault_id);
    text.push_back('\n');
    text.append(entry_id);
    text.push_back('\n');
    text.append(std::to_string(epoch));
    text.push_back('\n');
    text.append(account::sha256_hex(signed_bytes));
    return text;
}

std::string block_signed_text(std::string_view block_id) {
    std::string text(labels::kBlockMarker);
    text.append(block_id);
    return text;
}

// A random UUID whose version digit, at index 14, is set to 8. block_id_is_bound looks for that
// digit, so a plain version 4 id, with a 4 there, is told apart by its text alone.
std::string new_bound_block_id() {
    std::string id = new_uuid_v4_text();
    id[14] = '8';  // the version digit; the variant bits stay as they are
    return id;
}

bool block_id_is_bound(std::string_view block_id) noexcept {
    return block_id.size() == 36 && block_id[8] == '-' && block_id[13] == '-' && block_id[14] == '8';
}

// Hashes the decoded chunk hashes joined in order, so three chunks give 96 bytes of input and
// swapping two changes the digest. A hash that is not 32 bytes of hex makes the result an empty
// string, while an empty list still gives the digest of no bytes.
std::string block_digest_hex(std::span<const std::string> chunk_sha256_hex) {
    std::vector<std::uint8_t> joined;
    joined.reserve(chunk_sha256_hex.size() * 32);
    for (const std::string& hex : chunk_sha256_hex) {
        auto bytes = hex_decode(hex);
        if (!bytes || bytes->size() != 32) return {};
        joined.insert(joined.end(), bytes->begin(), bytes->end());
    }
    return account::sha256_hex(joined);
}

// Ties a block's id and content digest to one entry, vault and epoch, which the entry's own text
// does not do for the content.
std::string block_binding_text(std::string_view vault_id, std::string_view entry_id, std::uint32_t epoch,
                               std::string_view block_id, std::string_view digest_hex) {
    std::string text(labels::kBlockBindingLine);
    for (const std::string_view part : {vault_id, entry_id}) {
        text.append(part);
        text.push_back('\n');
    }
    text.append(std::to_string(epoch));
    text.push_back('\n');
    text.append(block_id);
    text.push_back('\n');
    text.append(digest_hex);
    return text;
}

std::string snapshot_signing_text(std::string_view vault_id, std::uint64_t seq, std::uint32_t epoch,
                                  std::string_view block_id, std::string_view digest_hex) {
    std::string text(labels::kSnapshotLine);
    text.append(vault_id);
    text.push_back('\n');
    text.append(std::to_string(seq));
    text.push_back('\n');
    text.append(std::to_string(epoch));
    text.push_back('\n');
    text.append(block_id);
    text.push_back('\n');
    text.append(digest_hex);
    return text;
}

Result<std::vector<std::uint8_t>> seal_record(const Key32& epoch_key, std::uint32_t epoch, std::string_view entry_id,
                                              ByteSpan payload_text) {
    std::vector<std::uint8_t> record(kRecordMagic.begin(), kRecordMagic.end());
    record.resize(kRecordHeader);
    put_u32_be(record.data() + 4, epoch);
    const Nonce12 nonce = random_nonce12();
    auto key = derive_record_key(epoch_key, entry_id);
    if (!key) return std::unexpected(std::move(key.error()));
    std::vector<std::uint8_t> framed = pad_to_size_bucket(payload_text);
    // The record holds just the header at this point, and open_record authenticates the same
    // bytes; appending the nonce earlier would make the two differ.
    auto sealed = sync_aes_gcm_seal(*key, nonce, framed, record_ad(ByteSpan(record), entry_id));
    // Wiped before the result is looked at, so the padded plaintext is cleared on failure too.
    secure_zero(framed.data(), framed.size());
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    record.insert(record.end(), nonce.begin(), nonce.end());
    record.insert(record.end(), sealed->begin(), sealed->end());
    return record;
}

// The epoch in the header is not read here: the caller has to pick the matching epoch key.
Result<SecureBytes> open_record(const Key32& epoch_key, std::string_view entry_id, ByteSpan record) {
    // Has to come first, since the subspan calls below do no bounds check of their own. They take
    // the nonce from bytes 8 to 19 and the ciphertext with its tag from byte 20.
    if (auto magic = check_blob_magic(record, kRecordMagic, kRecordMinimum); !magic) {
        return std::unexpected(std::move(magic.error()));
    }
    auto key = derive_record_key(epoch_key, entry_id);
    if (!key) return std::unexpected(std::move(key.error()));
    auto padded = sync_aes_gcm_open(*key, record.subspan(8, 12), record.subspan(20),
                                    record_ad(record.first(kRecordHeader), entry_id));
    if (!padded) return std::unexpected(std::move(padded.error()));
    return unpad_plaintext(*padded);
}

bool verify_encoded_signature(const std::optional<std::string>& public_key, const std::optional<std::string>& signature,
                              std::string_view text) {
    if (!public_key || !signature) return false;
    const auto key = decode_sync_base64(*public_key);
    const auto sig = decode_sync_base64(*signature);
    return key && sig && verify_entry_signature(*key, *sig, text);
}

bool verify_entry_signature(ByteSpan public_key, ByteSpan signature, std::string_view text) {
    if (public_key.size() != 32 || signature.size() != 64) return false;
    // The second half of the signature is the scalar S. S plus the group order would satisfy the
    // same equation, so only the value below the order is accepted.
    if (!scalar_below_order(signature.subspan(32))) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so no digest is named and the whole text goes in with one
    // call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only 1
    // counts as valid.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

}  // namespace dovar::sync
