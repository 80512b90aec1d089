#pragma once
// BLAKE3 digests (32 bytes) and their hexadecimal text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "dovar/common/bytes.hpp"

namespace dovar {

using Blake3Digest = std::array<std::uint8_t, 32>;

Blake3Digest blake3_digest(ByteSpan bytes);
// 64 lower-case hexadecimal digits.
std::string blake3_hex(ByteSpan bytes);
inline std::string blake3_hex(std::string_view text) { return blake3_hex(as_bytes(text)); }

// Incremental hashing for inputs that come in pieces.
class Blake3Hasher {
public:
    Blake3Hasher() noexcept;
    Blake3Hasher(const Blake3Hasher&) = delete;
    Blake3Hasher& operator=(const Blake3Hasher&) = delete;

    void update(ByteSpan bytes);
    void update(std::string_view text) { update(as_bytes(text)); }
    Blake3Digest finalize() const;
    std::string finalize_hex() const;

private:
    // The C hasher state, kept opaque so that users need no BLAKE3 header.
    alignas(16) unsigned char state_[1920];
};

}  // namespace dovar
