#pragma once
// Small byte-buffer helpers.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace dovar {

using ByteSpan = std::span<const std::uint8_t>;

// Why a text encoding (base64, hex) did not decode.
enum class DecodeError : std::uint8_t {
    InvalidCharacter,  // outside the alphabet, white space and line breaks included
    InvalidLength,     // a length no encoder writes
    InvalidPadding,    // "=" missing, misplaced or present where none is written
    TrailingBits,      // the last character carries bits beyond the data
};

// One new buffer holding the slices in order (associated data and the like).
std::vector<std::uint8_t> concat_byte_slices(std::initializer_list<ByteSpan> slices);
std::vector<std::uint8_t> concat_byte_slices(std::span<const ByteSpan> slices);

// The bytes of a text, without a copy.
inline ByteSpan as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteSpan bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace dovar
