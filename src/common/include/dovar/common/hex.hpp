#pragma once
// Hexadecimal text of bytes: written lower-case, read strictly.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/bytes.hpp"

namespace dovar {

std::string hex_encode(ByteSpan bytes);

// Two digits per byte, either case; anything else (odd length, a blank, a
// prefix such as "0x") fails.
std::expected<std::vector<std::uint8_t>, DecodeError> hex_decode(std::string_view text);

}  // namespace dovar
