#pragma once
// The two key blobs of a vault: VUZ1 wraps one epoch key for one holder's
// X25519 public key; DAD1 seals the key of the epoch before with the newer
// key, so that the holder of a newer key walks down to the first.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "dovar/common/bytes.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/sync/crypto/primitives.hpp"

namespace dovar::sync {

inline constexpr std::string_view kWrapMagic = "VUZ1";
inline constexpr std::size_t kWrapBlobSize = 100;
inline constexpr std::string_view kChainMagic = "DAD1";
inline constexpr std::size_t kChainLinkSize = 72;

struct UnwrappedKey {
    Key32 key;
    std::uint32_t epoch = 0;  // from the blob's header
};

// A fresh ephemeral key pair and nonce per call; `context` (the vault id)
// enters the associated data.
Result<std::vector<std::uint8_t>> wrap_key_for_holder(const Key32& key, std::uint32_t epoch, ByteSpan context,
                                                      const PublicKey32& recipient_public);
Result<UnwrappedKey> unwrap_key_for_device(ByteSpan blob, const Key32& secret, ByteSpan context);

struct ChainLinkKey {
    Key32 key;                       // the older epoch's key
    std::uint32_t newer_epoch = 0;   // bytes 4-7
    std::uint32_t older_epoch = 0;   // bytes 8-11
};

// The older key sealed with derive_chain_key(newer key, older epoch).
Result<std::vector<std::uint8_t>> write_chain_link(const Key32& newer_key, std::uint32_t newer_epoch,
                                                   std::uint32_t older_epoch, const Key32& older_key,
                                                   std::string_view vault_id);
// Opens a link with the key of its newer epoch; the epochs come from its header.
Result<ChainLinkKey> open_chain_link(ByteSpan link, const Key32& newer_key, std::string_view vault_id);

}  // namespace dovar::sync
