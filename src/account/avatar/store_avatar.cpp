// The stored avatar: always 512 x 512 lossless WebP, whatever was cut.

#include "dovar/account/avatar.hpp"

#include <filesystem>
#include <memory>

#include <webp/encode.h>
extern "C" {
#include <libswscale/swscale.h>
}

#include "dovar/common/base64.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/text/profile.hpp"
#include "store_labels.h"

namespace dovar::account {
namespace {

// Side of the stored square in pixels. At four bytes a pixel, a row takes 2048 bytes and the whole
// scaled picture 1,048,576.
constexpr int kSide = 512;

std::unexpected<AppError> encode_failure() { return fail(ErrorCode::E_APP_03, "avatar_encode"); }

}  // namespace

// Scales, encodes and stores the picture, then returns the same WebP bytes as a data URL. Nothing
// on disk is touched until encoding has succeeded. Width and height are scaled separately to 512,
// so a picture that is not square comes out stretched; cut it square first.
Result<std::string> store_avatar_image(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4)
        return encode_failure();
    // Full chroma and accurate rounding keep the RGB path free of the
    // subsampling swscale otherwise applies between packed formats.
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> scaler(
        sws_getContext(static_cast<int>(image.width), static_cast<int>(image.height), AV_PIX_FMT_RGBA, kSide, kSide,
                       AV_PIX_FMT_RGBA, SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP,
                       nullptr, nullptr, nullptr),
        sws_freeContext);
    if (!scaler) return encode_failure();
    std::vector<std::uint8_t> scaled(std::size_t{kSide} * kSide * 4);
    const std::uint8_t* source[] = {image.pixels.data()};
    const int source_stride[] = {static_cast<int>(image.width) * 4};
    std::uint8_t* target[] = {scaled.data()};
    const int target_stride[] = {kSide * 4};
    // sws_scale returns the number of rows written, so anything but 512 means the target is not
    // completely filled.
    if (sws_scale(scaler.get(), source, source_stride, 0, static_cast<int>(image.height), target, target_stride) !=
        kSide)
        return encode_failure();

    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(scaled.data(), kSide, kSide, kSide * 4, &encoded);
    // The buffer comes from libwebp and must go back through WebPFree. It is owned before the
    // check below, so each return releases it.
    std::unique_ptr<std::uint8_t, void (*)(void*)> owned(encoded, WebPFree);
    if (size == 0 || encoded == nullptr) return encode_failure();
    // Only a view into the encoder's buffer, which has to stay alive until the base64 text is
    // built.
    const ByteSpan bytes(encoded, size);

    const std::filesystem::path path = text::avatar_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    // A picture there that does not open is kept aside, not written over.
    if (auto kept = storage::set_aside_before_write(path, storage::labels::kAvatar, "avatar"); !kept) {
        return std::unexpected(std::move(kept.error()));
    }
    // The data URL is returned only after this write succeeds, so a caller never shows a picture
    // that was not stored.
    if (auto written = storage::write_sealed_file(path, bytes, storage::labels::kAvatar); !written)
        return std::unexpected(written.error());
    return "data:image/webp;base64," + base64_encode(Base64::Standard, bytes);
}

}  // namespace dovar::account
