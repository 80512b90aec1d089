// The profile picture from the user's file: the preview's size and encoding,
// where the crop lands, the size cap at its boundary, the HEIF name rule and
// what a failed store leaves.

#include "dovar/processing/avatar.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "../support/temp_data_folder.h"
#include "dovar/common/base64.hpp"
#include "dovar/text/profile.hpp"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using dovar::account::RgbaImage;
using dovar::processing::AvatarCrop;
using dovar::processing::CropSquare;

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any earlier content. The temporary stream is closed at the end of the statement, so the
// file is complete when the function returns.
void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ASSERT_EQ returns from the enclosing function, which must therefore return void. It leaves only
// this helper, not the caller.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::string capture(const std::string& command) {
    // pclose runs on every way out and is skipped when popen returned null, in which case the
    // result is empty.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
    return out;
}

// Made once per build folder; a private folder renamed into place keeps
// parallel test processes from seeing half of it.
const fs::path& fixtures() {
    // A static initialised by a lambda: the work runs at most once per process, and later calls
    // return the same path.
    static const fs::path folder = [] {
        const fs::path target = DOVAR_AVATAR_FIXTURES;
        // The marker, not the folder itself, decides whether the pictures can be used.
        if (fs::exists(target / "done")) return target;
        fs::create_directories(target.parent_path());
        // The process id keeps parallel processes out of each other's work folder. It lies beside
        // the target, so the rename stays within one parent directory.
        const fs::path work = target.string() + ".tmp" + std::to_string(::getpid());
        fs::remove_all(work);
        fs::create_directories(work);
        const std::string w = work.string() + "/";
        run("convert -size 4000x3000 gradient:red-blue -quality 90 " + w + "photo.jpg");
        run("convert -size 300x200 'xc:#20a040' PNG24:" + w + "small.png");
        run("convert -size 1x1 'xc:#ffffff' PNG24:" + w + "one.png");
        run("convert -size 64x48 'xc:#0000ff' PNG24:" + w + "blue.png");
        run("heif-enc -q 90 -o " + w + "blue.heic " + w + "blue.png >/dev/null");
        // Written after the pictures and before the rename, so the marker appears at the target
        // together with them.
        std::ofstream(work / "done") << "1";
        std::error_code ignored;
        // Renaming onto a folder that is not empty fails. A process that finishes second thus
        // drops its own copy and uses the one already there.
        fs::rename(work, target, ignored);
        if (ignored) fs::remove_all(work);
        return target;
    }();
    return folder;
}

// Decodes the preview's data URL back to pixels. It returns a value, so it can only use EXPECT; on
// a failed decode it gives an empty picture, whose width of 0 then fails the caller's size checks.
RgbaImage jpeg_of(const std::string& url) {
    const std::string prefix = "data:image/jpeg;base64,";
    EXPECT_TRUE(url.starts_with(prefix));
    const auto jpeg = dovar::base64_decode(dovar::Base64::Standard, url.substr(prefix.size()));
    EXPECT_TRUE(jpeg.has_value());
    if (!jpeg) return {};
    auto decoded = dovar::account::decode_image(*jpeg);
    EXPECT_TRUE(decoded.has_value());
    return decoded ? std::move(*decoded) : RgbaImage{};
}

class avatar_picture : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(folder_.data() / "profil"); }
    fs::path scratch(const std::string& name) const { return folder_.root() / name; }

    dovar::test_support::TempDataFolder folder_{"dovar-avatar"};
};

TEST_F(avatar_picture, PreviewFitsThe900BoxAndAnswersTheDecodedSize) {
    const struct {
        const char* file;
        std::uint32_t width, height, preview_width, preview_height;
    } cases[] = {
        {"photo.jpg", 4000, 3000, 900, 675},
        {"small.png", 300, 200, 900, 600},  // enlarged
        {"one.png", 1, 1, 900, 900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The longer side becomes 900 and the other follows: 4000 x 3000 is scaled by 0.225 to 900
        // x 675, and 300 x 200 by 3 to 900 x 600.
        const auto preview = dovar::processing::make_avatar_preview(fixtures() / c.file);
        ASSERT_TRUE(preview.has_value()) << dovar::debug_string(preview.error());
        // The reported size is that of the source picture. Only the JPEG inside the URL has the
        // scaled size.
        EXPECT_EQ(preview->width, c.width);
        EXPECT_EQ(preview->height, c.height);
        const RgbaImage jpeg = jpeg_of(preview->url);
        EXPECT_EQ(jpeg.width, c.preview_width);
        EXPECT_EQ(jpeg.height, c.preview_height);
    }
}

TEST_F(avatar_picture, PreviewIsQuality75With420ChromaAndDropsAlpha) {
    // Transparent red: the colour under the transparency is what shows.
    RgbaImage picture{40, 20, {}};
    // Four bytes per pixel, with alpha 0 in all of them.
    for (std::size_t i = 0; i < 40 * 20; ++i) picture.pixels.insert(picture.pixels.end(), {255, 0, 0, 0});
    const auto preview = dovar::processing::preview_picture(picture);
    ASSERT_TRUE(preview.has_value()) << dovar::debug_string(preview.error());
    const RgbaImage jpeg = jpeg_of(preview->url);
    ASSERT_EQ(jpeg.width, 900u);
    ASSERT_EQ(jpeg.height, 450u);
    // Row 225, column 450 of the 900 x 450 preview, times four bytes per pixel.
    const std::uint8_t* middle = jpeg.pixels.data() + (225 * 900 + 450) * 4;
    // JPEG is lossy, so the colour gets a margin. Blending over white would raise green and blue,
    // and over black would lower red; both would fall outside it.
    EXPECT_GT(middle[0], 240);
    EXPECT_LT(middle[1], 16);
    EXPECT_LT(middle[2], 16);

    const std::string prefix = "data:image/jpeg;base64,";
    const auto bytes = dovar::base64_decode(dovar::Base64::Standard, preview->url.substr(prefix.size()));
    ASSERT_TRUE(bytes.has_value());
    // identify reads a file, so the bytes go to disk unchanged.
    write_bytes(scratch("preview.jpg"), *bytes);
    // 2x2 for the first component and 1x1 for the other two means that chroma has half the
    // resolution in both directions, which is 4:2:0.
    EXPECT_EQ(capture("identify -format '%Q %[jpeg:sampling-factor]' " + scratch("preview.jpg").string()),
              "75 2x2,1x1,1x1");

    // A picture of 0 x 0 has no scale to compute and must come back as an error.
    EXPECT_EQ(dovar::processing::preview_picture(RgbaImage{}).error().code, "E-APP-03");
}

TEST(avatar_crop, SquareFollowsTheClampedFractions) {
    // Size is a fraction of the shorter side, here 3000; x and y are fractions of width and
    // height. For 0.99, 0.99, 0.05 the side is 150 and the corner would be 3960, 2970, so it moves
    // back to 4000 - 150 = 3850 and 3000 - 150 = 2850. For 0.1001 and 0.3337 the products 400.4
    // and 1001.1 lose their fractions.
    const struct {
        double x, y, size;
        CropSquare square;
    } cases[] = {
        {0, 0, 1, {0, 0, 3000}},
        {1, 1, 1, {1000, 0, 3000}},
        {0.5, 0.5, 0.01, {2000, 1500, 150}},  // raised to 0.05
        {-0.3, -2, 0.5, {0, 0, 1500}},        // negative edges count as 0
        {0.2, 0.1, 7, {800, 0, 3000}},        // a size above 1 counts as 1
        {0.99, 0.99, 0.05, {3850, 2850, 150}},  // moved back inside
        {0.1001, 0.3337, 0.1, {400, 1001, 300}},  // edges cut toward zero
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << "," << c.size);
        EXPECT_EQ(dovar::processing::avatar_crop_square(4000, 3000, AvatarCrop{c.x, c.y, c.size}), c.square);
    }
    // A 1 x 1 picture: the side never rounds to 0.
    EXPECT_EQ(dovar::processing::avatar_crop_square(1, 1, AvatarCrop{0.5, 0.5, 0.05}), (CropSquare{0, 0, 1}));
    // 10 x 3 at size 0.05: 0.15 rounds to 0, raised to 1.
    EXPECT_EQ(dovar::processing::avatar_crop_square(10, 3, AvatarCrop{1, 1, 0.05}), (CropSquare{9, 2, 1}));
}

TEST(avatar_crop, CutTakesThePixelsAtTheSquare) {
    // Each pixel holds its own coordinates.
    RgbaImage picture{7, 5, {}};
    // Rows outside, columns inside: the pixels must be appended in row order. Byte counters let
    // the coordinates go into the list without narrowing.
    for (std::uint8_t y = 0; y < 5; ++y)
        for (std::uint8_t x = 0; x < 7; ++x) picture.pixels.insert(picture.pixels.end(), {x, y, 9, 255});
    // Columns 3 to 6 and rows 1 to 4, so the square touches the right and bottom edges of the 7 x
    // 5 picture. Unequal sides also expose a mix-up of width and height.
    const RgbaImage square = dovar::processing::cut_square(picture, CropSquare{3, 1, 4});
    ASSERT_EQ(square.width, 4u);
    ASSERT_EQ(square.height, 4u);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) {
            // The cut has its own row length of 4, not the source's 7. Its first pixel must hold 3
            // and 1.
            const std::uint8_t* px = square.pixels.data() + (y * 4 + x) * 4;
            EXPECT_EQ(px[0], x + 3);
            EXPECT_EQ(px[1], y + 1);
        }
}

// A PNG grown to `size` bytes by a private ancillary chunk after IHDR, which
// decoders skip.
std::vector<std::uint8_t> padded_png(const fs::path& png, std::size_t size) {
    std::vector<std::uint8_t> bytes = read_bytes(png);
    // The signature, then IHDR's length, type, 13 data bytes and checksum: 33 bytes. IHDR must
    // stay the first chunk, so the new one goes right behind it.
    const std::size_t ihdr_end = 8 + 4 + 4 + 13 + 4;
    // The 12 are the new chunk's own length, type and checksum fields. The requested size must be
    // at least the file's size plus 12, or the unsigned subtraction wraps.
    const std::size_t length = size - bytes.size() - 12;
    // PNG stores numbers with the highest byte first. The small first and second letters of the
    // type mark the chunk as ancillary and private.
    std::vector<std::uint8_t> chunk = {std::uint8_t(length >> 24), std::uint8_t(length >> 16),
                                       std::uint8_t(length >> 8), std::uint8_t(length), 'p', 'r', 'V', 't'};
    chunk.resize(8 + length, 0);
    // The checksum covers type and data but not the length field, hence the offset of 4 and the
    // count of 4 + length.
    const uLong crc = crc32(crc32(0, nullptr, 0), chunk.data() + 4, static_cast<uInt>(4 + length));
    chunk.insert(chunk.end(), {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8),
                               std::uint8_t(crc)});
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(ihdr_end), chunk.begin(), chunk.end());
    return bytes;
}

TEST_F(avatar_picture, SourceLimitsAndFailures) {
    const fs::path exact = scratch("exact.png");
    // 25 x 1024 x 1024 bytes, the largest size that is accepted. The next case uses the same
    // picture with one byte more, so only the size can make the difference.
    write_bytes(exact, padded_png(fixtures() / "small.png", 26'214'400));
    ASSERT_EQ(fs::file_size(exact), 26'214'400u);
    const auto accepted = dovar::processing::load_avatar_picture(exact);
    ASSERT_TRUE(accepted.has_value()) << dovar::debug_string(accepted.error());
    EXPECT_EQ(accepted->width, 300u);

    const fs::path over = scratch("over.png");
    write_bytes(over, padded_png(fixtures() / "small.png", 26'214'401));
    EXPECT_EQ(dovar::processing::load_avatar_picture(over).error().code, "E-APP-03");

    // A missing file has its own code, apart from the one shared by files that are too large or
    // not a picture.
    const auto missing = dovar::processing::load_avatar_picture(scratch("missing.png"));
    EXPECT_EQ(missing.error().code, "E-APP-02");
    EXPECT_NE(missing.error().message.find("not found"), std::string::npos) << missing.error().message;

    // The name claims a PNG but the content is text, so the failure has to come from decoding.
    std::ofstream(scratch("notes.png")) << "just some text\n";
    EXPECT_EQ(dovar::processing::load_avatar_picture(scratch("notes.png")).error().code, "E-APP-03");
}

TEST_F(avatar_picture, HeifGoesByTheExtensionOnly) {
    // Case does not matter and only the part after the last dot counts. In ".heic" the dot begins
    // the name, so it has no extension, just like "heic".
    const struct {
        const char* name;
        bool heif;
    } names[] = {
        {"photo.HEIC", true}, {"photo.heif", true}, {"a.b.HeIf", true}, {".heic", false},
        {"photo.heic.png", false}, {"heic", false}, {"photo.", false},
    };
    for (const auto& n : names) EXPECT_EQ(dovar::processing::has_heif_extension(n.name), n.heif) << n.name;

    fs::copy_file(fixtures() / "blue.heic", scratch("photo.HEIC"));
    const auto decoded = dovar::processing::load_avatar_picture(scratch("photo.HEIC"));
    ASSERT_TRUE(decoded.has_value()) << dovar::debug_string(decoded.error());
    EXPECT_EQ(decoded->width, 64u);
    EXPECT_EQ(decoded->height, 48u);

    // The same bytes that decoded above are refused under this name, so the content alone does not
    // lead to the HEIF decoder.
    fs::copy_file(fixtures() / "blue.heic", scratch(".heic"));
    EXPECT_EQ(dovar::processing::load_avatar_picture(scratch(".heic")).error().code, "E-APP-03");
}

TEST_F(avatar_picture, StoresTheCutSquareAndAFailureKeepsTheEarlierPicture) {
    // Size 1 on a 1 x 1 picture selects its only pixel, the smallest square that can be stored.
    const auto url = dovar::processing::crop_and_store_avatar(fixtures() / "one.png", AvatarCrop{0, 0, 1});
    ASSERT_TRUE(url.has_value()) << dovar::debug_string(url.error());
    EXPECT_TRUE(url->starts_with("data:image/webp;base64,"));
    EXPECT_EQ(dovar::text::load_profile_with_avatar().avatar, *url);
    // Taken after the successful store, as the state that both failures below must leave
    // unchanged.
    const std::vector<std::uint8_t> stored = read_bytes(dovar::text::avatar_path());

    std::ofstream(scratch("notes.txt")) << "not a picture";
    // One source exists but cannot be decoded, the other does not exist, so both ways of failing
    // to load are covered.
    EXPECT_FALSE(dovar::processing::crop_and_store_avatar(scratch("notes.txt"), AvatarCrop{0, 0, 1}).has_value());
    EXPECT_FALSE(dovar::processing::crop_and_store_avatar(scratch("gone.png"), AvatarCrop{0, 0, 1}).has_value());
    // Compares the bytes on disk, so a file that was emptied or rewritten would be noticed too.
    EXPECT_EQ(read_bytes(dovar::text::avatar_path()), stored);
}

}  // namespace
