// HEIC/HEIF pictures, decoded in the process with libheif.

#include "dovar/account/avatar.hpp"

#include <cstring>
#include <memory>

#include <libheif/heif.h>

namespace dovar::account {

// Returns tightly packed RGBA of the primary image. Too many pixels give TooLarge, whether libheif
// or the check here notices; other failures give Format.
std::expected<RgbaImage, DecodeFailure> decode_heif(std::span<const std::uint8_t> bytes) {
    const auto format = std::unexpected(DecodeFailure::Format);
    // Declared first and so destroyed last, after the handle and the image obtained through it.
    std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(), heif_context_free);
    if (!context) return format;
    // libheif's own bound is a side whose square is the pixel limit.
    heif_context_set_maximum_image_size_limit(context.get(), 10'000);
    // libheif reads straight from the caller's bytes, which must therefore stay valid while the
    // context exists. Both end with this call.
    if (const heif_error read = heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(),
                                                                           nullptr);
        read.code != heif_error_Ok)
        return read.subcode == heif_suberror_Security_limit_exceeded ? std::unexpected(DecodeFailure::TooLarge)
                                                                      : format;
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &raw_handle).code != heif_error_Ok) return format;
    std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(raw_handle,
                                                                                 heif_image_handle_release);
    const int width = heif_image_handle_get_width(handle.get());
    const int height = heif_image_handle_get_height(handle.get());
    if (width <= 0 || height <= 0) return format;
    // Checked on the handle, before any decoding. The 64-bit product can't overflow for two int
    // sides.
    if (std::uint64_t(width) * std::uint64_t(height) > kMaxImagePixels) return std::unexpected(DecodeFailure::TooLarge);
    heif_image* raw_image = nullptr;
    if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
        heif_error_Ok)
        return format;
    std::unique_ptr<heif_image, void (*)(const heif_image*)> image(raw_image, heif_image_release);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    // The buffer follows the size of the decoded image and not the one the handle declared, so the
    // copy below matches what the plane holds.
    const int out_width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int out_height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (plane == nullptr || out_width <= 0 || out_height <= 0 || stride < out_width * 4) return format;
    RgbaImage out{std::uint32_t(out_width), std::uint32_t(out_height), {}};
    out.pixels.resize(std::size_t(out_width) * std::size_t(out_height) * 4);
    // Rows are copied one at a time because the plane may be padded. With width 3 and stride 16,
    // 12 bytes are taken and 4 skipped per row.
    for (int y = 0; y < out_height; ++y)
        std::memcpy(out.pixels.data() + std::size_t(y) * std::size_t(out_width) * 4,
                    plane + std::size_t(y) * std::size_t(stride), std::size_t(out_width) * 4);
    return out;
}

}  // namespace dovar::account
