#pragma once
// RFC 4648 base64, strict: a text decodes only when it is exactly what the
// encoder of the same variant writes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/bytes.hpp"
#include "dovar/common/secure.hpp"

namespace dovar {

enum class Base64 : std::uint8_t {
    Standard,       // A-Z a-z 0-9 + /, "=" padding
    StandardNoPad,  // the same without "="
    Url,            // A-Z a-z 0-9 - _, "=" padding
    UrlNoPad,       // the same without "=" (RFC 4648 section 5 as used in URLs)
};

std::size_t base64_encoded_size(Base64 variant, std::size_t byte_count) noexcept;

std::string base64_encode(Base64 variant, ByteSpan bytes);
// For key material: the text never passes through an unzeroed buffer.
SecureString base64_encode_secure(Base64 variant, ByteSpan bytes);

// Padding exactly when the variant pads, no bits beyond the data in the last
// character, nothing outside the alphabet (no white space, no line breaks).
// The empty text gives no bytes.
std::expected<std::vector<std::uint8_t>, DecodeError> base64_decode(Base64 variant, std::string_view text);
std::expected<SecureBytes, DecodeError> base64_decode_secure(Base64 variant, std::string_view text);

}  // namespace dovar
