// Picture decoding over small fixtures made by ImageMagick and heif-enc, and
// crafted headers that declare far more pixels than they hold.

#include "dovar/account/avatar.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include "support/test_paths.h"

namespace fs = std::filesystem;
using dovar::account::decode_heif;
using dovar::account::decode_image;
using dovar::account::DecodeFailure;

namespace {

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Made once per build folder; a private folder renamed into place keeps
// parallel test processes from seeing half of it.
const fs::path& fixtures() {
    // Runs once per process, and later runs reuse the folder as long as its done file exists.
    static const fs::path folder = [] {
        const fs::path target = DOVAR_IMAGE_FIXTURES;
        if (fs::exists(target / "done")) return target;
        fs::create_directories(target.parent_path());
        // The process id keeps parallel builders apart. The work folder is a sibling of the
        // target, so the rename stays within one parent folder and puts all the files in place in
        // one step.
        const fs::path work = target.string() + ".tmp" + std::to_string(::getpid());
        fs::remove_all(work);
        fs::create_directories(work);
        const std::string w = work.string() + "/";
        run("convert -size 5x3 'xc:#ff000080' PNG32:" + w + "alpha.png");
        run("convert -size 7x5 'xc:#00ff00' -quality 95 " + w + "green.jpg");
        // The first frame is blue and the second red, so decoding any frame but the first gives
        // the wrong colour.
        run("convert -size 6x4 xc:blue -size 6x4 xc:red " + w + "two.gif");
        run("convert -size 8x2 xc:blue -size 3x3 xc:red " + w + "two.tif");
        run("convert -size 9x4 'xc:#ffff00' -define webp:lossless=true " + w + "yellow.webp");
        run("convert -size 64x48 'xc:#0000ff' PNG24:" + w + "blue.png");
        run("heif-enc -q 90 -o " + w + "blue.heic " + w + "blue.png >/dev/null");
        std::ofstream(work / "done") << "1";
        // When another process has put its folder in place first, the rename fails, because a
        // filled directory is not replaced. The error code keeps that from throwing, and this copy
        // is deleted in favour of the one already there.
        std::error_code ignored;
        fs::rename(work, target, ignored);
        if (ignored) fs::remove_all(work);
        return target;
    }();
    return folder;
}

// Expected size of the picture and colour of its middle pixel.
struct DecodeCase {
    const char* file;
    std::uint32_t width, height;
    std::uint8_t r, g, b, a;
    std::size_t kept;  // bytes left by the truncation; 0 keeps half
};

// The extension decides, since decode_image refuses HEIC content.
std::expected<dovar::account::RgbaImage, DecodeFailure> decode_any(const std::string& name,
                                                                  std::span<const std::uint8_t> bytes) {
    return name.ends_with(".heic") ? decode_heif(bytes) : decode_image(bytes);
}

}  // namespace

TEST(image_codec, DecodesEachFormatFromItsFirstFrameAndRefusesTruncation) {
    const DecodeCase cases[] = {
        {"alpha.png", 5, 3, 255, 0, 0, 128, 0},
        {"green.jpg", 7, 5, 0, 255, 0, 255, 0},
        {"two.gif", 6, 4, 0, 0, 255, 255, 0},
        // ImageMagick writes the first page's pixels before its directory.
        {"two.tif", 8, 2, 0, 0, 255, 255, 60},
        {"yellow.webp", 9, 4, 255, 255, 0, 255, 0},
        {"blue.heic", 64, 48, 0, 0, 255, 255, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto bytes = read_bytes(fixtures() / c.file);
        ASSERT_FALSE(bytes.empty());
        const auto image = decode_any(c.file, bytes);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
        ASSERT_EQ(image->pixels.size(), std::size_t{c.width} * c.height * 4);
        // Byte offset of the middle pixel at four bytes per pixel: for 5 x 3 it is (1 * 5 + 2) * 4
        // = 28. The size check above is fatal because it keeps this index in range.
        const std::size_t probe = (std::size_t{c.height / 2} * c.width + c.width / 2) * 4;
        // The JPEG and HEIC fixtures are lossy, so a colour may be off by up to 6.
        EXPECT_NEAR(image->pixels[probe + 0], c.r, 6);
        EXPECT_NEAR(image->pixels[probe + 1], c.g, 6);
        EXPECT_NEAR(image->pixels[probe + 2], c.b, 6);
        EXPECT_NEAR(image->pixels[probe + 3], c.a, 1);

        const std::span<const std::uint8_t> truncated(bytes.data(), c.kept != 0 ? c.kept : bytes.size() / 2);
        const auto broken = decode_any(c.file, truncated);
        // A cut file has to give an error, not a partly filled picture.
        ASSERT_FALSE(broken.has_value());
        EXPECT_EQ(broken.error(), DecodeFailure::Format);
    }
}

TEST(image_codec, UnknownContentIsAFormatFailure) {
    const std::string text = "just some text, not a picture";
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EXPECT_EQ(decode_image(bytes).error(), DecodeFailure::Format);
    // Empty input counts as unknown content and has no failure of its own.
    EXPECT_EQ(decode_image({}).error(), DecodeFailure::Format);
    EXPECT_EQ(decode_heif(bytes).error(), DecodeFailure::Format);
    // HEIC content is not sniffed: only its extension routes it to libheif.
    EXPECT_EQ(decode_image(read_bytes(fixtures() / "blue.heic")).error(), DecodeFailure::Format);
}

namespace {

// Overwrites four existing bytes, most significant first: 20000 is 0x4E20 and becomes 00 00 4E 20.
// Nothing checks the range, so at + 3 must lie inside the vector.
void put_be32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
void put_be16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}
// Least significant byte first, as GIF stores its sizes: 20000 becomes 20 4E.
void put_le16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::size_t find(const std::vector<std::uint8_t>& bytes, std::string_view needle, std::size_t from = 0) {
    // The cast matters for bytes from 0x80 up: where char is signed, \xff is -1 and would never
    // equal 255.
    const auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), needle.begin(),
                                needle.end(), [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    return it == bytes.end() ? std::string::npos : static_cast<std::size_t>(it - bytes.begin());
}

// A real PNG whose IHDR now claims another size, with its CRC mended.
std::vector<std::uint8_t> png_bomb(std::uint32_t width, std::uint32_t height) {
    auto bytes = read_bytes(fixtures() / "blue.png");
    // The 8-byte signature and the chunk's length and type come first, which puts the width at 16
    // and the height at 20.
    put_be32(bytes, 16, width);
    put_be32(bytes, 20, height);
    // The checksum covers the 4-byte type and 13 data bytes from offset 12, hence 17, so it has to
    // be computed after both sizes are written. With a stale one the file could be refused as
    // damaged before its size is judged.
    put_be32(bytes, 29, static_cast<std::uint32_t>(crc32(0, bytes.data() + 12, 17)));
    return bytes;
}

std::vector<std::uint8_t> jpeg_bomb() {
    auto bytes = read_bytes(fixtures() / "green.jpg");
    // FF C0 opens the baseline frame header. Two length bytes and one precision byte follow the
    // marker, so the height is at 5 and the width at 7.
    const std::size_t sof = find(bytes, "\xff\xc0");
    put_be16(bytes, sof + 5, 20000);
    put_be16(bytes, sof + 7, 20000);
    return bytes;
}

std::vector<std::uint8_t> gif_bomb() {
    auto bytes = read_bytes(fixtures() / "two.gif");
    // These two fields are the logical screen size right after the 6-byte signature; the frames
    // keep their own 6 x 4.
    put_le16(bytes, 6, 20000);
    put_le16(bytes, 8, 20000);
    return bytes;
}

// A hand-written little-endian TIFF directory: 8-bit grey, one strip.
std::vector<std::uint8_t> tiff_bomb() {
    // Byte order, the number 42 and the offset of the directory, which starts directly after this
    // header at 8.
    std::vector<std::uint8_t> bytes = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&](std::uint16_t v) { bytes.push_back(v & 0xff), bytes.push_back(v >> 8); };
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // TIFF wants the tags in ascending order. Tag 273 places the strip at offset 200 and 279 gives
    // it 16 bytes, against 20,000 x 20,000 = 400,000,000 declared pixels.
    const std::pair<std::uint16_t, std::uint32_t> entries[] = {
        {256, 20000}, {257, 20000}, {258, 8}, {259, 1}, {262, 1}, {273, 200}, {277, 1}, {278, 20000}, {279, 16},
    };
    u16(static_cast<std::uint16_t>(std::size(entries)));
    for (const auto& [tag, value] : entries) {
        u16(tag);
        u16(4);  // LONG
        u32(1);
        u32(value);
    }
    // A zero offset for the next directory marks this one as the last.
    u32(0);
    // The directory ends at 8 + 2 + 9 * 12 + 4 = 122. Padding to 216 makes the strip's bytes from
    // 200 to 215 really exist, so only the declared size is out of proportion.
    bytes.resize(216, 0);
    return bytes;
}

// VP8L: 14 bits of width - 1 and 14 of height - 1 right after the signature.
std::vector<std::uint8_t> webp_bomb() {
    auto bytes = read_bytes(fixtures() / "yellow.webp");
    const std::size_t vp8l = find(bytes, "VP8L");
    // Skips four bytes of chunk name, four of chunk size and the one-byte signature.
    const std::size_t at = vp8l + 9;
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= std::uint32_t{bytes[at + i]} << (8 * i);
    // Sets all 28 size bits, which is 16,383 in each field, and leaves the top four bits as they
    // were.
    bits |= 0x0FFFFFFFu;  // 16,384 x 16,384
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return bytes;
}

std::vector<std::uint8_t> heic_bomb() {
    auto bytes = read_bytes(fixtures() / "blue.heic");
    // A file may hold several ispe boxes, so each one found is changed. Four bytes of version and
    // flags follow the name, which puts the width at 8 and the height at 12. The search resumes
    // after the name just found, so the loop ends.
    for (std::size_t at = find(bytes, "ispe"); at != std::string::npos; at = find(bytes, "ispe", at + 4)) {
        put_be32(bytes, at + 8, 20000);
        put_be32(bytes, at + 12, 20000);
    }
    return bytes;
}

}  // namespace

TEST(image_codec, RefusesPicturesDeclaringTooManyPixelsBeforeAllocating) {
    // The declared sizes run from 200,000,000 pixels for the PNG up to 400,000,000. The files hold
    // far less data than that, so a decoder that went on to read pixels could fail with Format;
    // TooLarge shows that the size was judged first.
    const std::pair<const char*, std::vector<std::uint8_t>> bombs[] = {
        {"png", png_bomb(20000, 10000)}, {"jpeg", jpeg_bomb()}, {"gif", gif_bomb()},
        {"tiff", tiff_bomb()},           {"webp", webp_bomb()}, {"heic", heic_bomb()},
    };
    for (const auto& [name, bytes] : bombs) {
        SCOPED_TRACE(name);
        const auto image = std::string_view(name) == "heic" ? decode_heif(bytes) : decode_image(bytes);
        ASSERT_FALSE(image.has_value());
        EXPECT_EQ(image.error(), DecodeFailure::TooLarge);
    }
    // A width of zero is malformed, not too large, so it fails as Format even with a correct
    // checksum.
    EXPECT_EQ(decode_image(png_bomb(0, 10)).error(), DecodeFailure::Format);
}
