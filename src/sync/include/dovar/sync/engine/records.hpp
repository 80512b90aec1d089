#pragma once
// One pushed entry on the wire: the ZOZ1 record ("ZOZ1", epoch u32 BE, a
// 12-byte nonce, then the AES-256-GCM ciphertext of the padded payload text
// with its tag; the 8 header bytes and the entry id are the associated
// data), the key derived per entry, and the Ed25519 signature over the
// entry's signing text.

#include <cstdint>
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

// The framed payload text sealed as a record.
Result<std::vector<std::uint8_t>> seal_record(const Key32& epoch_key, std::uint32_t epoch, std::string_view entry_id,
                                              ByteSpan payload_text);
// The payload text of a record; E-SYNC-02 for any fault.
Result<SecureBytes> open_record(const Key32& epoch_key, std::string_view entry_id, ByteSpan record);

// Pure Ed25519 over the text. False for a key that is no curve point, a
// signature whose scalar half is not below the group order, and any other
// mismatch.
bool verify_entry_signature(ByteSpan public_key, ByteSpan signature, std::string_view text);

}  // namespace dovar::sync
