// The cloud avatar of the profile refresh: pictures made with ImageMagick at
// test time, served by the fake cloud, judged with dwebp and ImageMagick's
// own Lanczos scaling of the same square.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "account_fakes.h"
#include "cloud_fixture.h"
#include "dovar/account/account_api.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/text/profile.hpp"
#include "store_labels.h"

namespace dovar::account {
namespace {

namespace fs = std::filesystem;
using testing::CloudTest;
using testing::GraphqlFake;
using testing::kNow;
using testing::run_task;
using test_support::LoggedRequest;
using test_support::ScriptedAnswer;

// A file that cannot be opened gives an empty string, so callers check the size or compare the
// content.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The command's standard output and error; empty when it could not run.
std::string run(const std::string& command) {
    std::string out;
    // Standard error is merged in because ImageMagick's compare prints its metric there. The exit
    // status is dropped, so callers judge success by the file a command should have made.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    return out;
}

// Reads four bytes with the highest first, as PNG stores its numbers: 00 00 02 00 gives 512. The
// cast to an unsigned byte comes first, since a negative char would otherwise fill the upper bits.
// The caller makes sure that at + 3 is inside the text.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

// The CRC-32 that PNG puts behind each chunk, worked out bit by bit without a table; it starts
// with all bits set and is inverted at the end.
std::uint32_t crc32_of(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        crc ^= std::uint8_t(ch);
        // When the lowest bit is 1, subtracting it from 0 gives a mask of all ones and the
        // polynomial is applied; when it is 0 the mask is 0 and only the shift remains.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Overwrites four bytes in place, highest first, so the text must already reach to at + 3. 20,000
// becomes 00 00 4E 20.
void put_be32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

class AvatarRefresh : public CloudTest {
protected:
    // Turning the 600x1000 gradient by 90 degrees gives a picture 1000 wide and 600 high, so a
    // centred square has to drop 200 columns on each side.
    AvatarRefresh() : images_(folder_.data() / "images") {
        fs::create_directories(images_);
        sign_in(kNow + 3'600'000);
        // A gradient across the width, so that a square cut at the wrong
        // place or stretched compares badly.
        const std::string made = run(std::string(DOVAR_CONVERT) + " -size 600x1000 gradient:gold-navy -rotate 90 " +
                                     (images_ / "base.png").string());
        EXPECT_TRUE(fs::exists(images_ / "base.png")) << made;
        // The handler reads body_ anew on each request, so a test can change the served picture
        // without registering the path again.
        cloud_.server().on("GET", "/files/avatar", [this](const LoggedRequest&) { return serve(); });
    }

    // The hook runs with mutex_ held, so it must not lock it again. The content type names no
    // picture format, which leaves the bytes themselves as the only hint to what was sent.
    ScriptedAnswer serve() {
        const std::lock_guard lock(mutex_);
        if (before_answer_) before_answer_();
        ScriptedAnswer a;
        a.headers = {{"Content-Type", "application/octet-stream"}};
        a.body = body_;
        return a;
    }

    // The address is pasted into the JSON as it is, so it must not contain quotes or backslashes.
    void use_me(std::string_view avatar_url, bool custom) {
        graphql_.me = R"({"id":"u1","email":"e","name":"Ada","avatarUrl":")" + std::string(avatar_url) +
                      R"(","hasCustomAvatar":)" + (custom ? "true" : "false") +
                      R"(,"locale":null,"twoFactorEnabled":false})";
    }

    // The stored picture written out as WebP, or "" when there is none.
    std::string stored_webp() {
        // A file that exists but cannot be unsealed also gives "", so a non-empty result means
        // that it was stored under the avatar label.
        if (!fs::exists(text::avatar_path())) return {};
        auto plain = storage::read_sealed_file(text::avatar_path(), storage::labels::kAvatar);
        if (!plain) return {};
        return std::string(reinterpret_cast<const char*>(plain->data()), plain->size());
    }

    fs::path images_;
    GraphqlFake graphql_{cloud_};
    // Guards body_ and before_answer_, which the tests write and the server's handler reads.
    std::mutex mutex_;
    std::string body_;
    std::function<void()> before_answer_;
};

TEST_F(AvatarRefresh, EveryFormatIsCutScaledAndStoredAsLosslessWebp) {
    const std::string formats[] = {"png", "jpg", "gif", "tif", "webp"};
    for (const std::string& format : formats) {
        SCOPED_TRACE(format);
        const fs::path picture = images_ / ("avatar." + format);
        run(std::string(DOVAR_CONVERT) + " " + (images_ / "base.png").string() + " " + picture.string());
        ASSERT_TRUE(fs::exists(picture));
        {
            const std::lock_guard lock(mutex_);
            body_ = slurp(picture);
        }
        std::error_code ec;
        // An avatar that is already there keeps the refresh from fetching, so the one stored for
        // the previous format has to go first.
        fs::remove(text::avatar_path(), ec);
        use_me(cloud_.base_url() + "/files/avatar", true);
        // The event list grows over the whole loop, so only the difference counts: exactly one
        // event for each stored picture.
        const std::size_t events = handle_->named("profile-changed").size();
        ASSERT_TRUE(run_task(refresh_profile()));
        EXPECT_EQ(handle_->named("profile-changed").size() - events, 1u);

        const std::string webp = stored_webp();
        ASSERT_FALSE(webp.empty());
        // A WebP file opens with "RIFF", a size and "WEBP", which puts the name of the first chunk
        // at byte 12. "VP8L" is the lossless kind.
        EXPECT_EQ(webp.substr(0, 4), "RIFF");
        EXPECT_EQ(webp.substr(12, 4), "VP8L");
        const fs::path stored = images_ / "stored.webp";
        std::ofstream(stored, std::ios::binary) << webp;
        const fs::path decoded = images_ / "stored.png";
        const std::string dwebp = run(std::string(DOVAR_DWEBP) + " " + stored.string() + " -o " + decoded.string());
        const std::string png = slurp(decoded);
        // A PNG has 8 bytes of signature and 8 of chunk length and type before the width at byte
        // 16 and the height at byte 20, so both reads need 24 bytes. If dwebp failed, its message
        // is shown.
        ASSERT_GT(png.size(), 24u) << dwebp;
        EXPECT_EQ(be32(png, 16), 512u);
        EXPECT_EQ(be32(png, 20), 512u);

        const fs::path reference = images_ / "reference.png";
        // The offset of 200 is (1000 - 600) / 2, the centred square. The reference is cut from the
        // converted picture and not from base.png, so losses of JPEG or GIF are on both sides and
        // do not count.
        run(std::string(DOVAR_CONVERT) + " " + picture.string() +
            " -crop 600x600+200+0 +repage -filter Lanczos -resize 512x512! " + reference.string());
        const std::string psnr = run(std::string(DOVAR_COMPARE) + " -metric PSNR " + reference.string() + " " +
                                     decoded.string() + " null:");
        // Identical pictures have an infinite PSNR, which is replaced by a large number. An error
        // message instead of a number turns into 0 and fails the check below.
        const double db = psnr.starts_with("inf") ? 1000.0 : std::atof(psnr.c_str());
        // 35 dB allows a root mean square error of about 1.8 % of the full range, some 4.5 steps
        // out of 255. A shifted or stretched cut of the gradient should fall below that.
        EXPECT_GE(db, 35.0) << psnr;
    }
}

TEST_F(AvatarRefresh, WhatIsNeverFetchedOrStored) {
    {
        const std::lock_guard lock(mutex_);
        run(std::string(DOVAR_CONVERT) + " " + (images_ / "base.png").string() + " " + (images_ / "a.png").string());
        body_ = slurp(images_ / "a.png");
    }
    const std::string good = cloud_.base_url() + "/files/avatar";
    // The requests field separates pictures refused before any fetch (0) from those fetched and
    // then rejected (1).
    struct Case {
        std::string name;
        std::string url;
        bool custom;
        bool existing_file;
        std::size_t requests;
        std::string body;  // replaces the served picture when set
    };
    // The "longer host" address still begins with the cloud's base URL, as the extra 0 directly
    // follows it, so comparing prefixes alone would let it through.
    const Case cases[] = {
        {"3 MB answer", good, true, false, 1, std::string(3 * 1024 * 1024, 'x')},
        {"longer host", cloud_.base_url() + "0/files/avatar", true, false, 0, ""},
        {"other host", "http://127.0.0.2:1/files/avatar", true, false, 0, ""},
        {"not a custom avatar", good, false, false, 0, ""},
        {"existing avatar", good, true, true, 0, ""},
        {"not a picture", good, true, false, 1, "GIF89a but not really"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(text::avatar_path(), ec);
        if (c.existing_file) {
            fs::create_directories(text::avatar_path().parent_path());
            // These bytes are no sealed picture, yet they must stay as they are and stop the
            // fetch.
            std::ofstream(text::avatar_path()) << "stale";
        }
        std::string saved;
        if (!c.body.empty()) {
            const std::lock_guard lock(mutex_);
            // Swaps in the body of this case and keeps the real picture, which is put back at the
            // end of the round for the cases that follow.
            saved = std::exchange(body_, c.body);
        }
        // Clears the recorded requests so that the count below belongs to this case alone.
        cloud_.server().clear_log();
        use_me(c.url, c.custom);
        // The refresh succeeds in every case: an avatar that is skipped or refused does not fail
        // the profile around it.
        ASSERT_TRUE(run_task(refresh_profile()));
        EXPECT_EQ(cloud_.count("/files/avatar"), c.requests);
        if (c.existing_file) {
            EXPECT_EQ(slurp(text::avatar_path()), "stale");
        } else {
            EXPECT_FALSE(fs::exists(text::avatar_path()));
        }
        if (!c.body.empty()) {
            const std::lock_guard lock(mutex_);
            body_ = saved;
        }
    }
}

// A tiny file claims 20,000 x 20,000 pixels, which at four bytes each would need 1.6 GB once
// decoded.
TEST_F(AvatarRefresh, AHugeDeclaredSizeIsRefusedBeforeDecoding) {
    run(std::string(DOVAR_CONVERT) + " -size 1x1 xc:red " + (images_ / "tiny.png").string());
    std::string png = slurp(images_ / "tiny.png");
    // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4),
    // so the bytes patched below end at 33.
    ASSERT_GT(png.size(), 33u);
    // IHDR's width and height, then its checksum over type and data.
    put_be32(png, 16, 20'000);
    put_be32(png, 20, 20'000);
    // Must come after both sizes are written, as it covers them: 17 bytes from offset 12 are the
    // type and the 13 bytes of data. With the old checksum the file could be refused as corrupt,
    // and the size would go untested.
    put_be32(png, 29, crc32_of(std::string_view(png).substr(12, 17)));
    {
        const std::lock_guard lock(mutex_);
        body_ = png;
    }
    use_me(cloud_.base_url() + "/files/avatar", true);
    ASSERT_TRUE(run_task(refresh_profile()));
    EXPECT_EQ(cloud_.count("/files/avatar"), 1u);
    EXPECT_FALSE(fs::exists(text::avatar_path()));
}

TEST_F(AvatarRefresh, AnAvatarStoredMeanwhileWins) {
    {
        const std::lock_guard lock(mutex_);
        run(std::string(DOVAR_CONVERT) + " " + (images_ / "base.png").string() + " " + (images_ / "a.png").string());
        body_ = slurp(images_ / "a.png");
        // Puts a file in place after the request has arrived but before the picture is sent. No
        // avatar existed when the refresh decided to fetch, so that first look is not enough and
        // it has to notice the file before storing.
        before_answer_ = [] {
            fs::create_directories(text::avatar_path().parent_path());
            std::ofstream(text::avatar_path()) << "chosen by the user";
        };
    }
    use_me(cloud_.base_url() + "/files/avatar", true);
    ASSERT_TRUE(run_task(refresh_profile()));
    // Shows that the download really took place, so the file was kept at the storing step and not
    // because the fetch was skipped.
    EXPECT_EQ(cloud_.count("/files/avatar"), 1u);
    EXPECT_EQ(slurp(text::avatar_path()), "chosen by the user");
}

}  // namespace
}  // namespace dovar::account
