// Picture decoding. Every decoder reads the declared size first and refuses a
// picture that claims too many pixels before any pixel buffer is allocated:
// the file-size cap alone does not bound a few kilobytes declaring 10^10.

#include "dovar/account/avatar.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

namespace dovar::account {
namespace {

using Decoded = std::expected<RgbaImage, DecodeFailure>;

std::unexpected<DecodeFailure> format_failure() { return std::unexpected(DecodeFailure::Format); }

// A side of 0 is a broken picture, too many pixels a refused one.
std::expected<void, DecodeFailure> check_size(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return std::unexpected(DecodeFailure::Format);
    // The callers' sides fit in 32 bits, so the 64-bit product can't wrap. In 32 bits, 65536 *
    // 65536 would come out as 0 and pass.
    if (width * height > kMaxImagePixels) return std::unexpected(DecodeFailure::TooLarge);
    return {};
}

// The length is tested first, so memcmp stays inside the data: "WEBP" at 8 needs at least 12
// bytes.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t at = 0) {
    return bytes.size() >= at + magic.size() && std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// ---- PNG: libpng's simplified interface gives the header before the pixels.
Decoded decode_png(std::span<const std::uint8_t> bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return format_failure();
    if (auto ok = check_size(image.width, image.height); !ok) {
        // A read that was begun but not finished still holds libpng's memory, which has to be
        // released by hand.
        png_image_free(&image);
        return std::unexpected(ok.error());
    }
    // Set between begin and finish: libpng then converts palette, grey or RGB pictures to four
    // bytes per pixel, which is what the buffer below is sized for.
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out{image.width, image.height, {}};
    out.pixels.resize(std::size_t{image.width} * image.height * 4);
    // A row stride of 0 means tightly packed rows.
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return format_failure();
    }
    return out;
}

// ---- JPEG: libjpeg reports fatal errors through error_exit, which must not return.
struct JpegError {
    // Must stay the first member: the callbacks get a pointer to the manager and cast it back to
    // the whole JpegError.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    bool truncated;
};

// Jumps back to the setjmp in decode_jpeg_into, which then sees 1 and takes its cleanup branch.
void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
// libjpeg pads a cut-off file with grey and calls it a warning; for us the
// picture is broken.
void jpeg_message(j_common_ptr info, int level) {
    // Negative levels are warnings. This replaces the library's own handler, so other messages are
    // dropped without being printed.
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegError*>(info->err)->truncated = true;
}

// Kept free of C++ objects with destructors between setjmp and longjmp.
DecodeFailure decode_jpeg_into(std::span<const std::uint8_t> bytes, RgbaImage& out) {
    jpeg_decompress_struct info{};
    JpegError error{};
    // Fills in the default handlers, so the two replacements must be set after it.
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpeg_fail;
    error.manager.emit_message = jpeg_message;
    // Must come before the first library call that can fail, because jpeg_fail needs a valid place
    // to jump to.
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        out.pixels.clear();
        return DecodeFailure::Format;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    if (auto ok = check_size(info.image_width, info.image_height); !ok) {
        jpeg_destroy_decompress(&info);
        return ok.error();
    }
    // Reading the header picks a default colour space, so this is set after it, and before
    // decompression starts, which fixes the output format.
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    // The output size is taken after jpeg_start_decompress, which has settled it by then.
    out.width = info.output_width;
    out.height = info.output_height;
    out.pixels.resize(std::size_t{out.width} * out.height * 4);
    // jpeg_read_scanlines advances output_scanline itself, so the row pointer moves on with it.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.pixels.data() + std::size_t{info.output_scanline} * out.width * 4;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    // Clearing the pixels is how a cut-off picture is reported to decode_jpeg.
    if (error.truncated) out.pixels.clear();
    return DecodeFailure::Format;
}

Decoded decode_jpeg(std::span<const std::uint8_t> bytes) {
    RgbaImage out;
    const DecodeFailure failure = decode_jpeg_into(bytes, out);
    if (out.pixels.empty() || out.pixels.size() != std::size_t{out.width} * out.height * 4)
        return std::unexpected(failure);
    return out;
}

// ---- GIF: the first frame, drawn on the logical screen.
struct MemoryReader {
    std::span<const std::uint8_t> bytes;
    std::size_t offset = 0;
};

int gif_read(GifFileType* gif, GifByteType* buffer, int length) {
    auto* reader = static_cast<MemoryReader*>(gif->UserData);
    // Gives what is left when more is asked for: with 10 bytes, offset 8 and a request for 5, it
    // copies 2. At the end it returns 0.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), reader->bytes.size() - reader->offset);
    std::memcpy(buffer, reader->bytes.data() + reader->offset, n);
    reader->offset += n;
    return static_cast<int>(n);
}

// Walks the records until the first image and returns that frame on a canvas of the full screen
// size. A file that ends before an image is a format failure.
Decoded decode_gif(std::span<const std::uint8_t> bytes) {
    MemoryReader reader{bytes};
    int error = 0;
    std::unique_ptr<GifFileType, void (*)(GifFileType*)> gif(DGifOpen(&reader, gif_read, &error), [](GifFileType* g) {
        int ignored = 0;
        DGifCloseFile(g, &ignored);
    });
    if (!gif) return format_failure();
    // Negative sides are raised to 0 before the cast, so they fail as broken and don't turn into
    // huge unsigned numbers.
    if (auto ok = check_size(static_cast<std::uint64_t>(std::max(gif->SWidth, 0)),
                             static_cast<std::uint64_t>(std::max(gif->SHeight, 0)));
        !ok)
        return std::unexpected(ok.error());
    // No pixel index is negative, so -1 means that nothing is transparent.
    int transparent = -1;
    for (;;) {
        GifRecordType type{};
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return format_failure();
        if (type == TERMINATE_RECORD_TYPE) return format_failure();
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return format_failure();
            while (block != nullptr) {
                if (code == GRAPHICS_EXT_FUNC_CODE) {
                    GraphicsControlBlock control{};
                    // The block's first byte is its length, and the data starts after it.
                    if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
                        transparent = control.TransparentColor;
                    // Keeps later sub-blocks of the same extension from being read as another
                    // graphics control block.
                    code = 0;
                }
                // The sub-blocks must be read to the end, or the next record type would be read
                // from the middle of the extension.
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return format_failure();
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return format_failure();
        const GifImageDesc& desc = gif->Image;
        // The frame has a size of its own, apart from the screen's, and it sets the line buffer
        // and the number of rows read.
        if (auto ok = check_size(static_cast<std::uint64_t>(std::max(desc.Width, 0)),
                                 static_cast<std::uint64_t>(std::max(desc.Height, 0)));
            !ok)
            return std::unexpected(ok.error());
        // The frame's own colour table takes precedence over the shared one.
        const ColorMapObject* colours = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
        if (colours == nullptr) return format_failure();
        const auto width = static_cast<std::uint32_t>(gif->SWidth);
        const auto height = static_cast<std::uint32_t>(gif->SHeight);
        // Starts as all zeros, so whatever the frame doesn't cover stays fully transparent.
        RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0)};
        std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
        // Clips the frame to the screen. With Left 5, Width 10 and a screen 8 wide, x 0 to 2 land
        // on columns 5 to 7 and the rest is skipped. Transparent indexes and those beyond the
        // colour table leave the pixel as it was.
        auto put_row = [&](int y) {
            const int canvas_y = desc.Top + y;
            if (canvas_y < 0 || canvas_y >= gif->SHeight) return;
            for (int x = 0; x < desc.Width; ++x) {
                const int canvas_x = desc.Left + x;
                const int index = line[static_cast<std::size_t>(x)];
                if (canvas_x < 0 || canvas_x >= gif->SWidth || index == transparent || index >= colours->ColorCount)
                    continue;
                std::uint8_t* px = out.pixels.data() + (std::size_t(canvas_y) * width + std::size_t(canvas_x)) * 4;
                px[0] = colours->Colors[index].Red;
                px[1] = colours->Colors[index].Green;
                px[2] = colours->Colors[index].Blue;
                px[3] = 255;
            }
        };
        auto read_row = [&](int y) {
            // A line is read even when put_row will drop it, because the compressed rows come
            // strictly one after another.
            if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) return false;
            put_row(y);
            return true;
        };
        if (desc.Interlace) {
            // Interlaced rows are stored in four passes. For height 10 they arrive as 0, 8, then
            // 4, then 2, 6, then 1, 3, 5, 7, 9, so each row is filled once.
            static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int y = kStart[pass]; y < desc.Height; y += kStep[pass])
                    if (!read_row(y)) return format_failure();
        } else {
            for (int y = 0; y < desc.Height; ++y)
                if (!read_row(y)) return format_failure();
        }
        return out;
    }
}

// ---- TIFF: the first directory through libtiff's RGBA interface.
tmsize_t tiff_read(thandle_t handle, void* buffer, tmsize_t size) {
    auto* reader = static_cast<MemoryReader*>(handle);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), reader->bytes.size() - reader->offset);
    std::memcpy(buffer, reader->bytes.data() + reader->offset, n);
    reader->offset += n;
    return static_cast<tmsize_t>(n);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
// Offsets are unsigned, so a negative one works by wrapping: -4 from the end of 100 bytes gives
// 96. A target before the start wraps to a huge number and is refused like one past the end; the
// end itself is allowed.
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
    auto* reader = static_cast<MemoryReader*>(handle);
    std::uint64_t base = whence == SEEK_CUR ? reader->offset : whence == SEEK_END ? reader->bytes.size() : 0;
    const std::uint64_t target = base + offset;
    if (target > reader->bytes.size()) return static_cast<toff_t>(-1);
    reader->offset = static_cast<std::size_t>(target);
    return target;
}
// Nothing to release, since the reader belongs to decode_tiff.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<MemoryReader*>(handle)->bytes.size(); }

void tiff_quiet(const char*, const char*, va_list) {}

Decoded decode_tiff(std::span<const std::uint8_t> bytes) {
    // These handlers are global to libtiff, so they stay in place for the whole process after this
    // call.
    TIFFSetErrorHandler(tiff_quiet);
    TIFFSetWarningHandler(tiff_quiet);
    MemoryReader reader{bytes};
    // The "m" in the mode turns memory mapping off, which is why the two mapping callbacks can be
    // null. The reader is declared earlier and so outlives the handle that points to it.
    std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(
        TIFFClientOpen("avatar", "rm", &reader, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, nullptr,
                       nullptr),
        TIFFClose);
    if (!tiff) return format_failure();
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height))
        return format_failure();
    if (auto ok = check_size(width, height); !ok) return std::unexpected(ok.error());
    std::vector<std::uint32_t> raster(std::size_t{width} * height);
    // Asks for the top row first, where libtiff's plain call would start at the bottom. The final
    // 1 makes it stop at the first error, so a damaged picture isn't returned half filled.
    if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 1))
        return format_failure();
    RgbaImage out{width, height, std::vector<std::uint8_t>(raster.size() * 4)};
    // Each raster value packs four channels. The macros take them out by value, so the result is
    // R, G, B, A on any byte order.
    for (std::size_t i = 0; i < raster.size(); ++i) {
        out.pixels[i * 4 + 0] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
        out.pixels[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
        out.pixels[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
        out.pixels[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(raster[i]));
    }
    return out;
}

// ---- WebP: the still image (the first frame of an animation is not decoded).
Decoded decode_webp(std::span<const std::uint8_t> bytes) {
    int width = 0, height = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height)) return format_failure();
    if (auto ok = check_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)); !ok)
        return std::unexpected(ok.error());
    RgbaImage out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
    out.pixels.resize(std::size_t(width) * std::size_t(height) * 4);
    // Gets the buffer size as well as the row stride, so libwebp returns null rather than write
    // past the end.
    if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(), width * 4) == nullptr)
        return format_failure();
    return out;
}

}  // namespace

// The format is chosen by the leading bytes alone. HEIF data matches none of these and comes back
// as Format; decode_heif is a separate entry for it.
std::expected<RgbaImage, DecodeFailure> decode_image(std::span<const std::uint8_t> bytes) {
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return decode_png(bytes);
    if (starts_with(bytes, "\xff\xd8\xff")) return decode_jpeg(bytes);
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return decode_gif(bytes);
    // The length is given because the magic contains a zero byte; built from the bare literal, the
    // view would stop at it.
    if (starts_with(bytes, std::string_view("II*\0", 4)) || starts_with(bytes, std::string_view("MM\0*", 4)))
        return decode_tiff(bytes);
    // RIFF is a general container with a length in bytes 4 to 7, so the "WEBP" mark at 8 is needed
    // to tell it from other RIFF files.
    if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return decode_webp(bytes);
    return format_failure();
}

}  // namespace dovar::account
