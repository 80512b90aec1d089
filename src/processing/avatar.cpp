/*
 * Loads a picture file and makes either a JPEG preview as a data URL or a stored square crop. Both
 * ways start at load_avatar_picture, which limits the file size and decodes to RGBA. The preview
 * is scaled by libswscale and compressed by libjpeg; the crop is cut from the full-size picture,
 * not from the preview. Failures travel as Result values, including libjpeg's, which first arrive
 * through a longjmp.
 */
#include "dovar/processing/avatar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <jpeglib.h>
extern "C" {
#include <libswscale/swscale.h>
}

#include "dovar/common/base64.hpp"

namespace dovar::processing {
namespace {

constexpr double kPreviewSide = 900.0;
constexpr double kSmallestCrop = 0.05;

std::unexpected<AppError> encode_failure() { return fail(ErrorCode::E_APP_03, "avatar_encode"); }
std::unexpected<AppError> format_failure() { return fail(ErrorCode::E_APP_03, "avatar_format"); }
std::unexpected<AppError> too_large() { return fail(ErrorCode::E_APP_03, "avatar_too_large"); }

// The scaler reads raw memory by width and height, so the buffer must hold exactly four bytes per
// pixel. The product is taken in size_t, as 32 bits could overflow.
bool well_formed(const account::RgbaImage& image) {
    return image.width != 0 && image.height != 0 &&
           image.pixels.size() == std::size_t{image.width} * image.height * 4;
}

// Closes the descriptor on each return path. Keep it in one place: a copy would close the same
// descriptor twice.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
    FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    // The error is built from errno before the closer's destructor runs, so close cannot overwrite
    // it.
    if (file.fd < 0) return std::unexpected(app_error_from_errno());
    struct stat st{};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(app_error_from_errno());
    std::vector<std::uint8_t> bytes;
    // The size is just a reservation; the loop reads to end of file, whatever fstat said.
    if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
        if (n < 0) {
            // A signal interrupted the read before any data came; try again.
            if (errno == EINTR) continue;
            return std::unexpected(app_error_from_errno());
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

struct JpegError {
    // Must stay the first member: libjpeg hands back a pointer to it, and jpeg_fail casts that to
    // the whole JpegError.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};
// libjpeg requires that error_exit does not return. The jump skips the frames between, so
// encode_jpeg keeps no locals that need a destructor.
[[noreturn]] void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

// Into a libjpeg-owned buffer; false on any libjpeg error.
bool encode_jpeg(const std::uint8_t* rgb, int width, int height, unsigned char** out, unsigned long* size) {
    jpeg_compress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpeg_fail;
    // Set before the first libjpeg call that can fail. A later error lands here with a nonzero
    // value, and the compressor is released.
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, out, size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Needs in_color_space set first, and resets the sampling factors, so those are chosen after
    // it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 75, TRUE);
    // 4:2:0: chroma at half the resolution both ways.
    info.comp_info[0].h_samp_factor = 2;
    info.comp_info[0].v_samp_factor = 2;
    info.comp_info[1].h_samp_factor = info.comp_info[1].v_samp_factor = 1;
    info.comp_info[2].h_samp_factor = info.comp_info[2].v_samp_factor = 1;
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = std::size_t(width) * 3;
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(rgb) + std::size_t{info.next_scanline} * stride;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

// Never 0: a 10000x5 picture scaled by 0.09 has a height of 0.45, which rounds to 0 and becomes 1.
std::uint32_t round_side(double value) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(value)));  // std::round: halves away from zero
}

}  // namespace

bool has_heif_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".heic" is false, "photo.HEIC" is true.
    if (dot == std::string::npos || dot == 0) return false;
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return extension == "heic" || extension == "heif";
}

// Sets no size limit itself; load_avatar_picture checks before and after calling it.
Result<AvatarSource> read_avatar_source(const std::filesystem::path& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return AvatarSource{std::move(*bytes), has_heif_extension(path)};
}

Result<account::RgbaImage> load_avatar_picture(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(app_error_from_errno());
    // Checked before reading, so an oversized file is not pulled into memory.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxAvatarSourceBytes) return too_large();
    auto source = read_avatar_source(path);
    if (!source) return std::unexpected(std::move(source.error()));
    // The file may have grown since the check; the cap still holds.
    if (source->bytes.size() > kMaxAvatarSourceBytes) return too_large();
    auto image = source->heif ? account::decode_heif(source->bytes) : account::decode_image(source->bytes);
    if (!image) return image.error() == account::DecodeFailure::TooLarge ? too_large() : format_failure();
    return std::move(*image);
}

Result<AvatarPreview> preview_picture(const account::RgbaImage& image) {
    if (!well_formed(image)) return encode_failure();
    // The smaller ratio fits both sides: 1800x1200 gives min(0.5, 0.75) = 0.5, so 900x600. Small
    // pictures are enlarged: 450x300 gives 2, also 900x600.
    const double factor = std::min(kPreviewSide / image.width, kPreviewSide / image.height);
    const int width = static_cast<int>(round_side(image.width * factor));
    const int height = static_cast<int>(round_side(image.height * factor));
    const int flags = (factor < 1.0 ? SWS_AREA : SWS_BILINEAR) | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;
    // RGBA in, RGB out: the colours stored under transparent pixels show.
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> scaler(
        sws_getContext(static_cast<int>(image.width), static_cast<int>(image.height), AV_PIX_FMT_RGBA, width, height,
                       AV_PIX_FMT_RGB24, flags, nullptr, nullptr, nullptr),
        sws_freeContext);
    if (!scaler) return encode_failure();
    std::vector<std::uint8_t> rgb(std::size_t(width) * std::size_t(height) * 3);
    const std::uint8_t* source[] = {image.pixels.data()};
    const int source_stride[] = {static_cast<int>(image.width) * 4};
    std::uint8_t* target[] = {rgb.data()};
    const int target_stride[] = {width * 3};
    // sws_scale returns the rows written; fewer than the full height means an incomplete picture.
    if (sws_scale(scaler.get(), source, source_stride, 0, static_cast<int>(image.height), target, target_stride) !=
        height)
        return encode_failure();

    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const bool ok = encode_jpeg(rgb.data(), width, height, &jpeg, &size);
    // Given a null pointer, jpeg_mem_dest allocates with malloc, so free is the matching release.
    std::unique_ptr<unsigned char, void (*)(void*)> owned(jpeg, std::free);
    if (!ok || jpeg == nullptr || size == 0) return encode_failure();
    // The size reported is the source picture's, not the preview's.
    return AvatarPreview{"data:image/jpeg;base64," + base64_encode(Base64::Standard, ByteSpan(jpeg, size)),
                         image.width, image.height};
}

Result<AvatarPreview> make_avatar_preview(const std::filesystem::path& path) {
    auto image = load_avatar_picture(path);
    if (!image) return std::unexpected(std::move(image.error()));
    return preview_picture(*image);
}

// Fractions to pixels, with the square pushed back inside the picture. For 1000x600 with size 0.5,
// x 0.9, y 0.25: side 300, left min(900, 700) = 700, top min(150, 300) = 150.
CropSquare avatar_crop_square(std::uint32_t width, std::uint32_t height, const AvatarCrop& crop) {
    const double s = std::clamp(crop.size, kSmallestCrop, 1.0);
    const double side = round_side(std::min(width, height) * s);
    // side is a double, so width - side can go below zero rather than wrap; the outer max then
    // gives 0.
    const double left = std::max(std::min(std::clamp(crop.x, 0.0, 1.0) * width, width - side), 0.0);
    const double top = std::max(std::min(std::clamp(crop.y, 0.0, 1.0) * height, height - side), 0.0);
    return {static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(side)};
}

// The square must lie within the image, as avatar_crop_square arranges for a picture with nonzero
// sides; nothing is checked here.
account::RgbaImage cut_square(const account::RgbaImage& image, const CropSquare& square) {
    account::RgbaImage out{square.side, square.side, {}};
    out.pixels.resize(std::size_t{square.side} * square.side * 4);
    const std::size_t row_bytes = std::size_t{square.side} * 4;
    for (std::uint32_t y = 0; y < square.side; ++y) {
        const std::uint8_t* from =
            image.pixels.data() + ((std::size_t{square.top} + y) * image.width + square.left) * 4;
        std::copy_n(from, row_bytes, out.pixels.data() + y * row_bytes);
    }
    return out;
}

Result<std::string> crop_and_store_avatar(const std::filesystem::path& path, const AvatarCrop& crop) {
    auto image = load_avatar_picture(path);
    if (!image) return std::unexpected(std::move(image.error()));
    const CropSquare square = avatar_crop_square(image->width, image->height, crop);
    return account::store_avatar_image(cut_square(*image, square));
}

}  // namespace dovar::processing
