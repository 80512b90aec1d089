#pragma once
// The profile picture chosen by the user: the file read and decoded (HEIC and
// HEIF by name, everything else by content), its 900-pixel JPEG preview for
// the crop dialog, and the chosen square cut out and stored.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dovar/account/avatar.hpp"
#include "dovar/common/error.hpp"

namespace dovar::processing {

// The largest picture file taken, checked on the file as given.
inline constexpr std::uint64_t kMaxAvatarSourceBytes = 26'214'400;

// The text after the last "." of the file name (a leading dot does not
// count), in lower case, is "heic" or "heif".
bool has_heif_extension(const std::filesystem::path& path);

struct AvatarSource {
    std::vector<std::uint8_t> bytes;
    bool heif = false;  // decoded as HEIF rather than recognised by content
};

// The file's bytes; a read error is E-APP-02 with the I/O kind.
Result<AvatarSource> read_avatar_source(const std::filesystem::path& path);

// Size check (E-APP-02 when the file cannot be examined, E-APP-03
// "avatar_too_large" above kMaxAvatarSourceBytes), read, decode (E-APP-03
// "avatar_format", or "avatar_too_large" for a picture declaring too many
// pixels).
Result<account::RgbaImage> load_avatar_picture(const std::filesystem::path& path);

struct AvatarPreview {
    std::string url;  // "data:image/jpeg;base64,…"
    std::uint32_t width = 0;   // of the decoded picture, not of the preview
    std::uint32_t height = 0;
};

// Scaled by min(900 / w, 900 / h), each side rounded half away from zero and
// at least 1; area averaging when shrinking, bilinear when enlarging; alpha
// dropped; JPEG quality 75, 4:2:0. E-APP-03 "avatar_encode" on failure.
Result<AvatarPreview> preview_picture(const account::RgbaImage& image);

// load_avatar_picture, then preview_picture.
Result<AvatarPreview> make_avatar_preview(const std::filesystem::path& path);

// [x, y, size]: the left and top edges as fractions of the width and height,
// the side as a fraction of the shorter side; clamped when out of range.
struct AvatarCrop {
    double x = 0;
    double y = 0;
    double size = 1;
};

struct CropSquare {
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t side = 0;
    bool operator==(const CropSquare&) const = default;
};

// The square the crop selects in a width x height picture (both above 0).
CropSquare avatar_crop_square(std::uint32_t width, std::uint32_t height, const AvatarCrop& crop);

// The square's pixels; the square lies inside the picture.
account::RgbaImage cut_square(const account::RgbaImage& image, const CropSquare& square);

// load_avatar_picture, the crop, and store_avatar_image of the square. A
// failure leaves the stored picture as it was.
Result<std::string> crop_and_store_avatar(const std::filesystem::path& path, const AvatarCrop& crop);

}  // namespace dovar::processing
