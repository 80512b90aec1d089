#pragma once
// HMAC-SHA-256 and HKDF-SHA-256 (RFC 2104, RFC 5869) on OpenSSL 3, the one
// place the program's stores and sync derive keys and keyed hashes with.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dovar/common/bytes.hpp"

namespace dovar::storage {

// The 32-byte tag of `data` under `key`; false when OpenSSL refuses.
bool hmac_sha256(ByteSpan key, ByteSpan data, std::span<std::uint8_t, 32> out) noexcept;

// HMAC-SHA-256 of many messages under one key: the key is set up once, and
// each tag only starts again from that state. Not shared between threads.
class HmacSha256 {
public:
    explicit HmacSha256(ByteSpan key) noexcept;
    ~HmacSha256();
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;

    bool ok() const noexcept { return ready_; }
    // The same tag as hmac_sha256 with this key; false when OpenSSL refuses.
    bool tag(ByteSpan data, std::span<std::uint8_t, 32> out) noexcept;

private:
    void* ctx_ = nullptr;  // EVP_MAC_CTX
    bool ready_ = false;
};

enum class HkdfMode : std::uint8_t {
    ExtractAndExpand,
    ExtractOnly,  // `out` is the 32-byte PRK; `info` is not used
    ExpandOnly,   // `key` is the PRK; `salt` is not used
};

// HKDF-SHA-256 into `out` (at most 255 × 32 bytes). No salt, or an empty
// one, means 32 zero bytes. False when OpenSSL refuses.
bool hkdf_sha256(HkdfMode mode, ByteSpan key, std::optional<ByteSpan> salt, ByteSpan info,
                 std::span<std::uint8_t> out) noexcept;

}  // namespace dovar::storage
