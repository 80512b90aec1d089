#pragma once
// One pushed entry on the wire: the ZOZ1 record ("ZOZ1", epoch u32 BE, a
// 12-byte nonce, then the AES-256-GCM ciphertext of the padded payload text
// with its tag; the 8 header bytes and the entry id are the associated
// data), the key derived per entry, and the Ed25519 signature over the
// entry's signing text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/bytes.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"

namespace dovar::sync {

inline constexpr std::string_view kRecordMagic = "ZOZ1";
inline constexpr std::size_t kRecordHeader = 8;
inline constexpr std::size_t kRecordMinimum = 36;
// Payload texts from this length on travel as blocks.
inline constexpr std::size_t kInlinePayloadLimit = 65'533;

Result<Key32> derive_record_key(const Key32& epoch_key, std::string_view entry_id);
// Label line, vault id, entry id, epoch, hex SHA-256 of the signed bytes.
std::string entry_signing_text(std::string_view vault_id, std::string_view entry_id, std::uint32_t epoch,
                               ByteSpan signed_bytes);
// What a block entry signs: the block marker and the id.
std::string block_signed_text(std::string_view block_id);

// Content bindings. The entry signature of a block covers only its id, so a
// block entry also carries a second signature over the digest of its sealed
// chunks, and a snapshot one over its position and the same digest. Both are
// extra members that older readers skip. The block ids of bound blocks are
// UUIDs of version 8 instead of 4, and the id is under the entry signature:
// a bound block whose binding went missing is refused, an older v4 block
// without one is still read.
std::string new_bound_block_id();
bool block_id_is_bound(std::string_view block_id) noexcept;
// SHA-256 over the chunk blobs' SHA-256 digests (given in hex) in chunk
// order, as lower-case hex; empty when a digest is no 64-digit hex text.
std::string block_digest_hex(std::span<const std::string> chunk_sha256_hex);
// Label line, vault id, entry id, epoch, block id, block digest.
std::string block_binding_text(std::string_view vault_id, std::string_view entry_id, std::uint32_t epoch,
                               std::string_view block_id, std::string_view digest_hex);
// Label line, vault id, seq, epoch, block id, block digest.
std::string snapshot_signing_text(std::string_view vault_id, std::uint64_t seq, std::uint32_t epoch,
                                  std::string_view block_id, std::string_view digest_hex);

// The framed payload text sealed as a record.
Result<std::vector<std::uint8_t>> seal_record(const Key32& epoch_key, std::uint32_t epoch, std::string_view entry_id,
                                              ByteSpan payload_text);
// The payload text of a record; E-SYNC-02 for any fault.
Result<SecureBytes> open_record(const Key32& epoch_key, std::string_view entry_id, ByteSpan record);

// A signature and key in unpadded base64url checked over the text: false
// when either is absent or does not decode (see verify_entry_signature).
bool verify_encoded_signature(const std::optional<std::string>& public_key, const std::optional<std::string>& signature,
                              std::string_view text);

// Pure Ed25519 over the text. False for a key that is no curve point, a
// signature whose scalar half is not below the group order, and any other
// mismatch.
bool verify_entry_signature(ByteSpan public_key, ByteSpan signature, std::string_view text);

}  // namespace dovar::sync
