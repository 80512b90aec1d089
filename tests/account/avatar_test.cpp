// The stored avatar: size, lossless encoding, alpha, quality against
// ImageMagick's Lanczos and the answer profile_get shows.

#include "dovar/account/avatar.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "dovar/common/base64.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/text/profile.hpp"
#include "profile_fixture.h"
#include "store_labels.h"

namespace {

using dovar::account::RgbaImage;
using dovar::account::store_avatar_image;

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
            std::uint8_t* px = image.pixels.data() + (y * 300 + x) * 4;
            px[0] = static_cast<std::uint8_t>(x * 255 / 299);
            px[1] = static_cast<std::uint8_t>(y * 255 / 199);
            px[2] = 96;
            px[3] = (x < 40 && y < 40) ? 0 : 255;
        }
    return image;
}

class avatar_store : public dovar::text_test::ProfileStoreTest {};

TEST_F(avatar_store, StoresA512LosslessWebpShownByTheProfile) {
    const RgbaImage picture = ramp_picture();
    const auto url = store_avatar_image(picture);
    ASSERT_TRUE(url.has_value()) << dovar::debug_string(url.error());

    const auto plain = dovar::storage::read_sealed_file(dovar::text::avatar_path(), dovar::storage::labels::kAvatar);
    ASSERT_TRUE(plain.has_value());
    const std::vector<std::uint8_t> webp(plain->begin(), plain->end());
    EXPECT_EQ(*url, "data:image/webp;base64," + dovar::base64_encode(dovar::Base64::Standard, webp));
    EXPECT_EQ(dovar::text::load_profile_with_avatar().avatar, *url);

    const std::string dir = root().string();
    std::ofstream(dir + "/a.webp", std::ios::binary).write(reinterpret_cast<const char*>(webp.data()),
                                                           static_cast<std::streamsize>(webp.size()));
    const std::string info = capture("webpinfo " + dir + "/a.webp");
    EXPECT_NE(info.find("Lossless"), std::string::npos) << info;
    EXPECT_NE(info.find("Width: 512"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 512"), std::string::npos) << info;

    ASSERT_EQ(std::system(("dwebp -quiet " + dir + "/a.webp -pam -o " + dir + "/a.pam").c_str()), 0);
    EXPECT_EQ(capture("convert " + dir + "/a.pam -format '%[fx:int(255*p{3,3}.a+0.5)]' info:"), "0");

    // The same picture scaled by ImageMagick's Lanczos.
    {
        std::ofstream raw(dir + "/in.rgba", std::ios::binary);
        raw.write(reinterpret_cast<const char*>(picture.pixels.data()),
                  static_cast<std::streamsize>(picture.pixels.size()));
    }
    ASSERT_EQ(std::system(("convert -size 300x200 -depth 8 rgba:" + dir + "/in.rgba -filter Lanczos -resize 512x512! " +
                           dir + "/ref.png")
                              .c_str()),
              0);
    const std::string psnr =
        capture("compare -metric PSNR " + dir + "/a.pam " + dir + "/ref.png null: 2>&1");
    EXPECT_GE(std::stod(psnr), 35.0) << psnr;
}

TEST_F(avatar_store, EmptyPictureIsAnEncodeFailureAndWritesNothing) {
    const auto url = store_avatar_image(RgbaImage{});
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().code, "E-APP-03");
    EXPECT_FALSE(std::filesystem::exists(dovar::text::avatar_path()));
}

}  // namespace
