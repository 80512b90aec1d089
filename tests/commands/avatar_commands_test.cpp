// profile_avatar_preview and profile_avatar_set as the front-end calls them:
// the answers' shapes, the crop argument and the action event.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dovar/commands/profile_commands.hpp"
#include "dovar/common/json_value.hpp"
#include "support/command_fixture.hpp"

namespace dovar::commands {
namespace {

namespace fs = std::filesystem;
using testing::json_string;
using testing::rejected;

// Runs the commands on a real picture that SetUp makes with ImageMagick's convert, so that tool
// must be installed where the tests run.
class avatar_commands : public testing::CommandFixture {
protected:
    avatar_commands() : CommandFixture("dovar-avatar-commands") {}

    void SetUp() override {
        CommandFixture::SetUp();
        ASSERT_TRUE(register_profile_commands(d_));
        picture_ = root_ / "picture.png";
        // Width and height differ on purpose of the checks: the preview must report 30 and 20 in
        // that order, which a square could not show.
        const std::string make = "convert -size 30x20 'xc:#3050e0' PNG24:" + picture_.string();
        ASSERT_EQ(std::system(make.c_str()), 0);
    }

    // Uses EXPECT because an ASSERT cannot return from a function with a result. An absent answer
    // is recorded as a failure and replaced by a default one, so callers can still read its
    // fields.
    platform::CommandAnswer answer(std::string name, std::string args) {
        auto a = call(std::move(name), std::move(args));
        EXPECT_TRUE(a.has_value());
        return a.value_or(platform::CommandAnswer{});
    }

    std::string path_arg() const { return json_string(picture_.string()); }

    fs::path picture_;
};

TEST_F(avatar_commands, PreviewAnswersUrlAndSizeWithoutAnAction) {
    const auto a = answer("profile_avatar_preview", R"({"path":)" + path_arg() + "}");
    ASSERT_EQ(a.kind, platform::CommandAnswer::Kind::Json) << a.json;
    const auto value = json::parse_value(a.json);
    ASSERT_TRUE(value.has_value()) << a.json;
    const json::Array* items = value->as_array();
    ASSERT_NE(items, nullptr);
    // The answer is an array of URL, width and height; its length must be certain before the
    // elements are indexed.
    ASSERT_EQ(items->size(), 3u);
    ASSERT_TRUE((*items)[0].is_string());
    EXPECT_TRUE((*items)[0].as_string()->starts_with("data:image/jpeg;base64,"));
    EXPECT_EQ((*items)[1].as_number()->u, 30u);
    EXPECT_EQ((*items)[2].as_number()->u, 20u);
    EXPECT_TRUE(ui_actions().empty());
}

// Setting answers with a WebP URL, where the preview gives JPEG, and records exactly one action.
// The pixels are not examined.
TEST_F(avatar_commands, SetStoresTheSquareShownByProfileGet) {
    const auto a = answer("profile_avatar_set", R"({"path":)" + path_arg() + R"(,"crop":[0.25,0,0.5]})");
    ASSERT_EQ(a.kind, platform::CommandAnswer::Kind::Json) << a.json;
    const auto url = json::parse_value(a.json);
    ASSERT_TRUE(url.has_value() && url->is_string()) << a.json;
    EXPECT_TRUE(url->as_string()->starts_with("data:image/webp;base64,"));
    EXPECT_EQ(ui_actions(), std::vector<std::string>{"settings.avatar"});

    const auto profile = json::parse_value(answer("profile_get", "{}").json);
    ASSERT_TRUE(profile.has_value());
    const json::Value* avatar = profile->find("avatar");
    ASSERT_NE(avatar, nullptr);
    // Ties the two commands together: what set returned must be the very value that profile_get
    // reads back.
    EXPECT_EQ(*avatar, *url);
}

TEST_F(avatar_commands, CropMustBeExactlyThreeNumbers) {
    // Too few, too many, an object, a string member, a null member and a bare number. Each must
    // fail while the arguments are read.
    const char* crops[] = {"[0,0]", "[0,0,1,1]", R"({"x":0,"y":0,"size":1})", R"([0,"0",1])", "[0,null,1]", "1"};
    for (const char* crop : crops) {
        SCOPED_TRACE(crop);
        const auto a = answer("profile_avatar_set", R"({"path":)" + path_arg() + R"(,"crop":)" + crop + "}");
        ASSERT_EQ(a.kind, platform::CommandAnswer::Kind::Rejected);
        // A bad argument is rejected with a plain JSON string, unlike the missing file below,
        // whose error is an object with a code.
        const auto message = json::parse_value(a.json);
        ASSERT_TRUE(message.has_value() && message->is_string()) << a.json;
        EXPECT_TRUE(message->as_string()->starts_with("invalid args `crop` for command `profile_avatar_set`: "))
            << a.json;
    }
    EXPECT_TRUE(ui_actions().empty()) << "the body never ran";
    // No picture file either, so the six rejected calls stored nothing before the valid one that
    // follows.
    EXPECT_FALSE(fs::exists(data_ / "profil" / "bild.bin"));
    // Integers and fractions alike.
    EXPECT_EQ(answer("profile_avatar_set", R"({"path":)" + path_arg() + R"(,"crop":[0,0.5,1]})").kind,
              platform::CommandAnswer::Kind::Json);
}

// The path is well formed but nothing was created there, so the failure comes from reading the
// file and not from the arguments.
TEST_F(avatar_commands, AMissingFileIsAnIoError) {
    const auto a = answer("profile_avatar_preview", R"({"path":)" + json_string((root_ / "gone.png").string()) + "}");
    ASSERT_EQ(a.kind, platform::CommandAnswer::Kind::Rejected);
    const auto error = json::parse_value(a.json);
    ASSERT_TRUE(error.has_value() && error->is_object()) << a.json;
    EXPECT_EQ(*error->find("code"), json::Value("E-APP-02"));
}

}  // namespace
}  // namespace dovar::commands
