#pragma once
// Picture decoding for the profile and cloud avatars: bytes in, 8-bit RGBA out.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace dovar::account {

// A decoded picture, rows top to bottom, 4 bytes per pixel (R, G, B, A).
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

enum class DecodeFailure : std::uint8_t {
    Format,    // unknown, damaged or empty picture
    TooLarge,  // declares more pixels than kMaxImagePixels
};

// A 12,000 x 8,000 photo fits; a few kilobytes claiming more are refused
// before any pixel buffer exists.
inline constexpr std::uint64_t kMaxImagePixels = 100'000'000;

// PNG, JPEG, GIF, TIFF or WebP, recognised from the content; the first frame
// or directory only.
std::expected<RgbaImage, DecodeFailure> decode_image(std::span<const std::uint8_t> bytes);

// HEIC/HEIF: the primary image.
std::expected<RgbaImage, DecodeFailure> decode_heif(std::span<const std::uint8_t> bytes);

}  // namespace dovar::account

#include <string>

#include "dovar/common/error.hpp"

namespace dovar::account {

// The profile picture: scaled to 512 x 512 (Lanczos, three lobes), encoded
// as lossless WebP and sealed into "profil/bild.bin". Answers the picture's
// "data:image/webp;base64,…" URL; E-APP-03 "avatar_encode" when scaling or
// encoding fails, the write's own error otherwise.
Result<std::string> store_avatar_image(const RgbaImage& image);

}  // namespace dovar::account
