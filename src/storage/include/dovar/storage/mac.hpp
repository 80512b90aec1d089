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
