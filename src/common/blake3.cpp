/*
 * Wraps the BLAKE3 C library: the hasher object keeps the C state in its own byte array, and the
 * one-shot functions run a temporary hasher over a single input.
 */
#include "dovar/common/blake3.hpp"

#include <blake3.h>

#include "dovar/common/hex.hpp"

namespace dovar {
namespace {

// Must hold for the casts of state_ below, as the header fixes its size and alignment without
// seeing blake3_hasher.
static_assert(sizeof(blake3_hasher) <= 1920 && alignof(blake3_hasher) <= 16);

}  // namespace

Blake3Hasher::Blake3Hasher() noexcept { blake3_hasher_init(reinterpret_cast<blake3_hasher*>(state_)); }

void Blake3Hasher::update(ByteSpan bytes) { blake3_hasher_update(reinterpret_cast<blake3_hasher*>(state_), bytes.data(), bytes.size()); }

// Leaves the state unchanged, so more input may follow.
Blake3Digest Blake3Hasher::finalize() const {
    Blake3Digest out{};
    blake3_hasher_finalize(reinterpret_cast<const blake3_hasher*>(state_), out.data(), out.size());
    return out;
}

std::string Blake3Hasher::finalize_hex() const {
    const Blake3Digest d = finalize();
    return hex_encode(d);
}

Blake3Digest blake3_digest(ByteSpan bytes) {
    Blake3Hasher h;
    h.update(bytes);
    return h.finalize();
}

std::string blake3_hex(ByteSpan bytes) {
    const Blake3Digest d = blake3_digest(bytes);
    return hex_encode(d);
}

}  // namespace dovar
