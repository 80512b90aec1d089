/*
 * Derives a 32-digit hex id from a list of strings with BLAKE3.
 */
#include "dovar/knowledge/hash_id.hpp"

#include <array>
#include <cstdint>

#include "dovar/common/blake3.hpp"

namespace dovar::knowledge {

std::string hash_id_parts(std::span<const std::string_view> parts) {
    Blake3Hasher hasher;
    for (std::string_view part : parts) {
        std::array<std::uint8_t, 8> length{};
        auto n = static_cast<std::uint64_t>(part.size());
        // The length precedes its part, low byte first on every machine, so ("ab", "c") and ("a",
        // "bc") get different ids.
        for (std::size_t i = 0; i < length.size(); ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
        hasher.update(ByteSpan(length.data(), length.size()));
        hasher.update(part);
    }
    std::string hex = hasher.finalize_hex();
    // Keeps 128 of the 256 bits.
    hex.resize(32);
    return hex;
}

std::string hash_id_parts(std::initializer_list<std::string_view> parts) {
    return hash_id_parts(std::span<const std::string_view>(parts.begin(), parts.size()));
}

}  // namespace dovar::knowledge
