#pragma once
// Bech32 text (BIP 173, checksum constant 1) as age writes its keys: a
// human-readable part, "1", data in 5-bit groups and a six-character checksum.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovar::storage::bech32 {

struct Decoded {
    std::string hrp;                 // lower case
    std::vector<std::uint8_t> data;  // 5-bit groups, checksum removed
};

// Rejects mixed case, characters outside 33..126 or the alphabet, an empty
// human-readable part, a data part shorter than the checksum and a checksum
// that does not hold. Upper-case text is read as its lower-case form.
std::optional<Decoded> decode(std::string_view text);

// 5-bit groups back to bytes; fails when more than four bits are left over or
// the left-over bits are not zero.
std::optional<std::vector<std::uint8_t>> to_bytes(std::span<const std::uint8_t> groups);

// The bytes of a text whose human-readable part is `hrp` (compared in lower case).
std::optional<std::vector<std::uint8_t>> decode_bytes(std::string_view text, std::string_view hrp);

}  // namespace dovar::storage::bech32
