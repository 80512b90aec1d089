#pragma once
// The cryptography of sync: HKDF-SHA-256 and the derived keys, AES-256-GCM
// with the caller's nonce, X25519, Argon2id, size-bucket padding and the
// strict decoders of texts and blob headers. Stateless, callable from any
// thread. Every failure is E-SYNC-02 without detail, so that no caller can
// tell a wrong key from damaged data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/bytes.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"

namespace dovar::sync {

using Nonce12 = std::array<std::uint8_t, 12>;
using PublicKey32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kGcmTagSize = 16;

// E-SYNC-02.
AppError sync_crypto_error();

// ---- HKDF-SHA-256 (RFC 5869) ---------------------------------------------------

// The pseudo-random key of an extract, ready for expansion; zeroed when dropped.
class HkdfPrk {
public:
    explicit HkdfPrk(const Key32& prk) noexcept : prk_(prk) {}
    const Key32& key() const noexcept { return prk_; }

private:
    Key32 prk_;
};

// No salt means 32 zero bytes. The sync derivations pass 32-byte keys as
// input key material; any length is taken.
Result<HkdfPrk> hkdf_sha256_extract(std::optional<ByteSpan> salt, ByteSpan ikm);
// L bytes, at most 255 × 32.
Result<SecureBytes> hkdf_sha256_expand(const HkdfPrk& prk, ByteSpan info, std::size_t length);

// ---- Derived keys -----------------------------------------------------------------

Result<Key32> derive_block_key(const Key32& epoch_key, std::string_view block_id);
// Seals the key of `older_epoch` in the chain link written with the newer key.
Result<Key32> derive_chain_key(const Key32& newer_key, std::uint32_t older_epoch);
// 32 lower-case hex characters: the first 16 of the 32 derived bytes.
Result<std::string> derive_key_id(const Key32& key);
// Salt: the ephemeral public key, then the recipient's.
Result<Key32> derive_wrap_key(const Key32& shared_secret, const PublicKey32& ephemeral_public,
                              const PublicKey32& recipient_public);
// The key that knowledge and folder sharing derive alike on every device.
Result<Key32> derive_entity_key(const Key32& first_epoch_key);

// ---- X25519 (RFC 7748) -------------------------------------------------------------

// The clamped secret times the base point.
Result<PublicKey32> x25519_public_key(const Key32& secret);
// Fails for a peer key that is not 32 bytes and for an all-zero result (a
// low-order or zero peer point).
Result<Key32> x25519_shared_secret(const Key32& secret, ByteSpan peer_public);

// ---- AES-256-GCM -------------------------------------------------------------------

Nonce12 random_nonce12() noexcept;
// Ciphertext followed by the 16-byte tag.
Result<std::vector<std::uint8_t>> sync_aes_gcm_seal(const Key32& key, const Nonce12& nonce, ByteSpan plaintext,
                                                    ByteSpan associated_data);
// The plaintext only when the tag verifies.
Result<SecureBytes> sync_aes_gcm_open(const Key32& key, ByteSpan nonce, ByteSpan sealed, ByteSpan associated_data);

// ---- Padding ------------------------------------------------------------------------

// The frame size for a payload of n bytes: 4,096, 65,536, 4 MiB, then whole
// multiples of 4 MiB that hold n + 4.
std::size_t size_bucket_for(std::size_t payload_size) noexcept;
// 4-byte big-endian length, the payload, zeros up to the bucket.
std::vector<std::uint8_t> pad_to_size_bucket(ByteSpan payload);

// ---- Argon2id -------------------------------------------------------------------------

struct Argon2Params {
    std::uint32_t memoryKiB = 0;
    std::uint32_t iterations = 0;
    std::uint32_t parallelism = 0;
    bool operator==(const Argon2Params&) const = default;
};

// New recovery material and shared folders.
inline constexpr Argon2Params kSyncArgon2Params{65'536, 3, 1};
// The set new material and shared folders use: kSyncArgon2Params unless a
// test program set another.
Argon2Params sync_argon2_params() noexcept;

namespace testing {
// For test programs that run many devices: the same derivations at a cost
// the machine can take many times over. Every device of a test must use one set.
void set_sync_argon2_params(Argon2Params params) noexcept;
}  // namespace testing

// Within the bounds that the built-in set needs and that keep a set taken
// from the server from exhausting the machine.
bool argon2_params_in_bounds(const Argon2Params& params) noexcept;
// Argon2id version 0x13, no secret, no associated data, 32 bytes. Parameters
// out of bounds fail before any hashing.
Result<Key32> derive_password_key(ByteSpan secret, ByteSpan salt, const Argon2Params& params);

// ---- Texts and blobs ---------------------------------------------------------------------

// URL-safe base64 without padding: every base64 value that crosses the wire.
Result<std::vector<std::uint8_t>> decode_sync_base64(std::string_view text);
std::string encode_sync_base64(ByteSpan bytes);
// A key text of the local key store: standard base64 with padding, 32 bytes.
Result<Key32> decode_key32_base64(std::string_view text);
SecureString encode_key32_base64(const Key32& key);

Status check_blob_magic(ByteSpan blob, std::string_view magic, std::size_t minimum_length);
Result<Key32> key32_from_bytes(ByteSpan bytes);
// The unsigned 32-bit big-endian value at the offset.
Result<std::uint32_t> read_blob_u32_be(ByteSpan blob, std::size_t offset);
void put_u32_be(std::uint8_t* out, std::uint32_t value) noexcept;

}  // namespace dovar::sync
