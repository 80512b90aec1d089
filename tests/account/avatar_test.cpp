// The stored avatar: size, lossless encoding, alpha, quality against
// ImageMagick's Lanczos and the answer profile_get shows.

#include "dovar/account/avatar.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "dovar/common/base64.hpp"
#include "dovar/storage/damaged_testing.hpp"
#include "dovar/storage/sealed.hpp"
#include "../support/damaged_copies.h"
#include "dovar/text/profile.hpp"
#include "profile_fixture.h"
#include "store_labels.h"

namespace {

using dovar::account::RgbaImage;
using dovar::account::store_avatar_image;

// Returns standard output only, so a caller that needs error text adds 2>&1 itself, as the compare
// call does. The pointer closes the pipe on return; when popen fails the loop is skipped and the
// result is empty.
std::string capture(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
    return out;
}

// 300 x 200: a horizontal ramp in red, a vertical one in green, and a fully
// transparent top-left corner.
RgbaImage ramp_picture() {
    RgbaImage image{300, 200, std::vector<std::uint8_t>(300 * 200 * 4)};
    for (std::uint32_t y = 0; y < 200; ++y)
        for (std::uint32_t x = 0; x < 300; ++x) {
            // Rows follow each other without padding, four bytes to a pixel: x = 1, y = 1 starts
            // at byte 1,204.
            std::uint8_t* px = image.pixels.data() + (y * 300 + x) * 4;
            // Multiplying before dividing keeps the ramp fine in whole numbers; it runs from 0 at
            // x = 0 to exactly 255 at x = 299.
            px[0] = static_cast<std::uint8_t>(x * 255 / 299);
            px[1] = static_cast<std::uint8_t>(y * 255 / 199);
            px[2] = 96;
            px[3] = (x < 40 && y < 40) ? 0 : 255;
        }
    return image;
}

class avatar_store : public dovar::text_test::ProfileStoreTest {};

// A stored picture that no longer opens reads as none; a new one keeps its
// bytes aside first (nothing is written when that cannot be done), and
// each further damaged picture is one more copy.
TEST_F(avatar_store, ADamagedPictureIsKeptAsideBeforeANewOneIsStored) {
    using dovar::test_support::damaged_copies;
    using dovar::test_support::file_content;
    namespace storage = dovar::storage;
    const std::filesystem::path path = dovar::text::avatar_path();
    std::vector<std::string> kept;
    // The second round damages the picture that the first one stored, so the copies add up: one
    // after the first round, two after the second.
    for (const std::string damaged : {std::string("not a sealed picture, long enough to look like one"),
                                      std::string("another damaged picture of the same length or so")}) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
        EXPECT_EQ(dovar::text::load_profile_with_avatar().avatar, std::nullopt);

        // Makes moving the damaged file aside fail. The switch is turned off again before the
        // first assertion, so a failing check cannot leave it on for later tests.
        storage::testing::set_damaged_move_fault(true);
        const auto refused = store_avatar_image(ramp_picture());
        storage::testing::set_damaged_move_fault(false);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "E-APP-02");
        // The refused attempt left the damaged bytes where they were, so the next attempt can
        // still keep them.
        EXPECT_EQ(file_content(path), damaged);

        (void)storage::take_damage_notices();
        const auto url = store_avatar_image(ramp_picture());
        ASSERT_TRUE(url) << dovar::debug_string(url.error());
        EXPECT_EQ(dovar::text::load_profile_with_avatar().avatar, *url);
        kept.push_back(damaged);
        const auto copies = damaged_copies(path);
        ASSERT_EQ(copies.size(), kept.size());
        // Copies are expected in the order in which they were made, so the earlier one must not be
        // overwritten or renamed by the later.
        for (std::size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(file_content(copies[i]), kept[i]);
        // Earlier notices were taken just before the successful store, so the one found here comes
        // from that store or the reading after it.
        const auto notices = storage::take_damage_notices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].store, "avatar");
    }
}

TEST_F(avatar_store, StoresA512LosslessWebpShownByTheProfile) {
    const RgbaImage picture = ramp_picture();
    const auto url = store_avatar_image(picture);
    ASSERT_TRUE(url.has_value()) << dovar::debug_string(url.error());

    const auto plain = dovar::storage::read_sealed_file(dovar::text::avatar_path(), dovar::storage::labels::kAvatar);
    ASSERT_TRUE(plain.has_value());
    const std::vector<std::uint8_t> webp(plain->begin(), plain->end());
    // The returned address holds exactly the bytes that were sealed, so what the profile shows and
    // what is on disk are the same encoding.
    EXPECT_EQ(*url, "data:image/webp;base64," + dovar::base64_encode(dovar::Base64::Standard, webp));
    EXPECT_EQ(dovar::text::load_profile_with_avatar().avatar, *url);

    const std::string dir = root().string();
    std::ofstream(dir + "/a.webp", std::ios::binary).write(reinterpret_cast<const char*>(webp.data()),
                                                           static_cast<std::streamsize>(webp.size()));
    const std::string info = capture("webpinfo " + dir + "/a.webp");
    EXPECT_NE(info.find("Lossless"), std::string::npos) << info;
    EXPECT_NE(info.find("Width: 512"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 512"), std::string::npos) << info;

    // PAM keeps the alpha channel, which the next check and the comparison need.
    ASSERT_EQ(std::system(("dwebp -quiet " + dir + "/a.webp -pam -o " + dir + "/a.pam").c_str()), 0);
    // Reads the alpha of pixel 3,3 on a scale of 0 to 255. The clear 40x40 corner grows to about
    // 68x102 pixels, so this point lies well inside it, away from the blurred edge.
    EXPECT_EQ(capture("convert " + dir + "/a.pam -format '%[fx:int(255*p{3,3}.a+0.5)]' info:"), "0");

    // The same picture scaled by ImageMagick's Lanczos.
    {
        // The block closes the stream before convert reads the file.
        std::ofstream raw(dir + "/in.rgba", std::ios::binary);
        raw.write(reinterpret_cast<const char*>(picture.pixels.data()),
                  static_cast<std::streamsize>(picture.pixels.size()));
    }
    // Raw pixels have no header, so size and depth are given by hand. The exclamation mark drops
    // the aspect ratio: the whole 300x200 picture is stretched to the square, with nothing cut
    // off.
    ASSERT_EQ(std::system(("convert -size 300x200 -depth 8 rgba:" + dir + "/in.rgba -filter Lanczos -resize 512x512! " +
                           dir + "/ref.png")
                              .c_str()),
              0);
    const std::string psnr =
        capture("compare -metric PSNR " + dir + "/a.pam " + dir + "/ref.png null: 2>&1");
    // When compare prints an error instead of a number, stod throws and the test fails with it.
    EXPECT_GE(std::stod(psnr), 35.0) << psnr;
}

// A picture without pixels gets its own code, different from the E-APP-02 of a damaged file that
// could not be kept, and is refused before any file appears.
TEST_F(avatar_store, EmptyPictureIsAnEncodeFailureAndWritesNothing) {
    const auto url = store_avatar_image(RgbaImage{});
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().code, "E-APP-03");
    EXPECT_FALSE(std::filesystem::exists(dovar::text::avatar_path()));
}

}  // namespace
