#pragma once
// UTF-8 text: validation, scalar counting and cutting, control characters,
// repair of ill-formed bytes, lower-casing.
//
// Ill-formed input is never read past its end: each maximal ill-formed
// subpart (the longest start of a valid sequence, or one stray byte) counts
// as one unit and is what U+FFFD replaces.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dovar {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

struct Utf8Step {
    char32_t scalar;     // U+FFFD when not valid
    std::size_t length;  // bytes taken, at least 1 (0 only at the end of the text)
    bool valid;
};

// Decodes the sequence that starts at pos.
Utf8Step utf8_decode_step(std::string_view text, std::size_t pos) noexcept;

// Appends a scalar; surrogates and values above U+10FFFF become U+FFFD.
void utf8_append(std::string& out, char32_t scalar);
// The same bytes written to `out`; their number (1 to 4).
std::size_t utf8_encode(char32_t scalar, char (&out)[4]) noexcept;

bool utf8_valid(std::string_view text) noexcept;
std::size_t utf8_count_scalars(std::string_view text) noexcept;

// The first n scalars.
std::string_view utf8_prefix_scalars(std::string_view text, std::size_t n) noexcept;
// The longest start of at most max_bytes bytes that ends between sequences: a
// sequence that does not fit is left out whole.
std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes) noexcept;

// U+0000..U+001F and U+007F..U+009F.
constexpr bool is_control_char(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
// The text without its control characters; ill-formed parts become U+FFFD.
std::string strip_control_chars(std::string_view text);

// Valid UTF-8 from any bytes: every maximal ill-formed subpart becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// A-Z only; every other byte unchanged.
std::string ascii_lowercase(std::string_view text);
// a-z only; every other byte unchanged.
std::string ascii_uppercase(std::string_view text);
// Full Unicode lower-casing (root locale, with context such as the final
// sigma). Ill-formed input is repaired first.
std::string utf8_lowercase(std::string_view text);
// Full Unicode upper-casing (root locale; "ß" becomes "SS"). Ill-formed input
// is repaired first.
std::string utf8_uppercase(std::string_view text);

}  // namespace dovar
