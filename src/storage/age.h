#pragma once
// The age file format, version 1, binary form, to one X25519 recipient:
// header with the wrapped file key and its HMAC, then the payload as
// ChaCha20-Poly1305 STREAM chunks of 64 KiB.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "dovar/common/bytes.hpp"

namespace dovar::storage::age {

inline constexpr std::size_t kChunkSize = 64 * 1024;

using X25519Recipient = std::array<std::uint8_t, 32>;

// The public key of an "age1…" recipient text; none when the text is not one.
std::optional<X25519Recipient> parse_x25519_recipient(std::string_view text);

// The encrypted file under a fresh file key; none when the recipient is a
// point that gives no shared secret or a primitive fails.
std::optional<std::vector<std::uint8_t>> encrypt_x25519(ByteSpan plaintext, const X25519Recipient& recipient);

}  // namespace dovar::storage::age
