#pragma once
// Password-protected DS2 input: the 1536-byte encrypted header is checked
// against the password and turned back into a plain header; the 512-byte
// blocks keep their headers and last ten bytes in the clear and have the 496
// bytes between decrypted, 16 at a time, with a key that changes per chunk.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dovar/dss/dss.hpp"

namespace dovar::dss {

inline constexpr std::size_t ENCRYPTED_HEADER_BYTES = 1536;
inline constexpr std::size_t ENCRYPTED_KEY_MODE_AT = 326;
inline constexpr std::size_t ENCRYPTED_MASK_AT = 328;
inline constexpr std::size_t ENCRYPTED_DESCRIPTOR_AT = 344;
inline constexpr std::size_t ENCRYPTED_FIRST_BYTE = 6;
inline constexpr std::size_t ENCRYPTED_CHUNKS = 31;
inline constexpr std::size_t BLOCK_BYTES_ENCRYPTED = 512;

// Zeroes memory so that the compiler cannot drop it.
void wipe(void* data, std::size_t size) noexcept;

// Fixed-size secret bytes, wiped on release.
template <std::size_t N>
struct SecretBytes {
    std::array<std::uint8_t, N> bytes{};

    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    ~SecretBytes() { wipe(bytes.data(), N); }
};

// An expanded AES key (FIPS-197): 4·(rounds + 1) big-endian words.
struct AesSchedule {
    unsigned rounds = 0;
    std::array<std::uint32_t, 60> words{};

    AesSchedule() = default;
    AesSchedule(const AesSchedule&) = default;
    AesSchedule& operator=(const AesSchedule&) = default;
    ~AesSchedule() { wipe(words.data(), sizeof words); }

    // Round key r as 16 bytes in the standard byte order.
    SecretBytes<16> round_key(unsigned r) const noexcept;
};

// 16, 24 or 32 key bytes; any other length fails.
Result<AesSchedule> aes_expand_key(std::span<const std::uint8_t> key);

// The password padded with zeros to 16 bytes and combined with the mask;
// passwords over 16 bytes fail.
Result<SecretBytes<16>> ds2_password_block(std::span<const std::uint8_t> password,
                                           std::span<const std::uint8_t, 16> mask);

// Key bytes and schedule of the chunk after the one `current` decrypts:
// AES-128 takes the last round key, AES-256 that round key followed by its
// words in the order 1, 0, 3, 2.
struct ChunkKey {
    SecretBytes<32> key;
    std::size_t length = 0;
    AesSchedule schedule;
};
Result<ChunkKey> next_chunk_key(const AesSchedule& current);

// AES inverse cipher of one 16-byte chunk in place, re-keyed per call on one
// cipher context; 16- or 32-byte keys.
class AesChunkDecryptor {
public:
    AesChunkDecryptor();
    ~AesChunkDecryptor();
    AesChunkDecryptor(AesChunkDecryptor&&) noexcept;
    AesChunkDecryptor& operator=(AesChunkDecryptor&&) noexcept;

    Result<void> decrypt(std::span<const std::uint8_t> key, std::span<std::uint8_t, 16> chunk);

    struct Context;

private:
    std::unique_ptr<Context> context_;
};

class EncryptedDs2Input {
public:
    // The password is copied; the caller keeps its own.
    explicit EncryptedDs2Input(std::span<const std::uint8_t> password);
    ~EncryptedDs2Input();
    EncryptedDs2Input(EncryptedDs2Input&&) noexcept;
    EncryptedDs2Input& operator=(EncryptedDs2Input&&) noexcept;
    EncryptedDs2Input(const EncryptedDs2Input&) = delete;
    EncryptedDs2Input& operator=(const EncryptedDs2Input&) = delete;

    bool header_done() const noexcept;
    // Header bytes held while the header is incomplete.
    std::size_t header_bytes_held() const noexcept;
    // Encrypted bytes held that do not yet form a complete block.
    std::size_t block_bytes_held() const noexcept;
    // 1 (SHA-1, AES-128) or 2 (SHA-384, AES-256) once the header is done.
    unsigned key_mode() const noexcept;

    struct State;

private:
    friend Result<std::vector<std::uint8_t>> feed_encrypted(EncryptedDs2Input& input,
                                                            std::span<const std::uint8_t> bytes);
    friend Result<std::vector<std::uint8_t>> decrypt_ds2_blocks(EncryptedDs2Input& input);
    std::unique_ptr<State> state_;
};

// The plain bytes that became available: the plain header once the password
// is checked, then decrypted blocks.
Result<std::vector<std::uint8_t>> feed_encrypted(EncryptedDs2Input& input, std::span<const std::uint8_t> bytes);
// Decrypts every complete block buffered.
Result<std::vector<std::uint8_t>> decrypt_ds2_blocks(EncryptedDs2Input& input);

// Swaps the two bytes of every 16-bit pair.
void swap_byte_pairs(std::span<std::uint8_t> bytes) noexcept;

}  // namespace dovar::dss
