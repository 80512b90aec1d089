// What the shell hands a page from a file drag: local paths only, in order.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "page_ops.h"

namespace dovar::shell::gtk {
namespace {

// Checks three helpers that stand between the shell and a page: the URIs of a file drag become
// local paths, a chosen save name gets a file extension, and a drag event becomes JSON text. Each
// test hands fixed values straight to one helper, so no window or display is needed.
TEST(PageOps, FileDragsGiveLocalPathsOnly) {
    const std::vector<std::string> uris{
        "file:///home/a/eins.wav",
        "file://localhost/home/a/zwei%20drei.m4a",
        "file://fileserver/share/fremd.wav",
        "https://example.org/x.wav",
        "file:///home/a/%C3%BCber.mp3",
        "not a uri",
    };
    // `localhost` counts as this machine and `fileserver` does not. %C3%BC decodes to the two
    // UTF-8 bytes of one letter; the literal is split there because \xBC directly followed by `be`
    // would be read as one longer hex escape.
    EXPECT_EQ(paths_from_uris(uris),
              (std::vector<std::string>{"/home/a/eins.wav", "/home/a/zwei drei.m4a", "/home/a/\xC3\xBC" "ber.mp3"}));
    EXPECT_TRUE(paths_from_uris({}).empty());
}

TEST(PageOps, SavedNamesGetTheExtensionOfTheFormatWritten) {
    const auto filters = json::parse_value(R"([{"name":"Audio","extensions":["wav","mp3"]},{"name":"x","extensions":["m4a"]}])");
    ASSERT_TRUE(filters);
    const json::Value none;
    const auto odd = json::parse_value(R"([{"name":"x","extensions":["../x"]}])");
    ASSERT_TRUE(odd);
    // A name without a file type gets the first extension of the first filter. `Notes.` gains no
    // second dot, and an empty value or an extension that holds a path leaves the name as chosen.
    const std::vector<std::tuple<std::string, const json::Value*, std::string>> cases{
        {"/home/a/Diktat", &*filters, "/home/a/Diktat.wav"},
        {"/home/a/Diktat.wav", &*filters, "/home/a/Diktat.wav"},
        {"/home/a/Diktat.mp3", &*filters, "/home/a/Diktat.mp3"},  // a name with its own stays as typed
        {"/home/a/2025-03-07 Sitzung v2.final", &*filters, "/home/a/2025-03-07 Sitzung v2.final"},
        // A dot inside the words is no file type.
        {"/home/a/Call with Dr. Brown", &*filters, "/home/a/Call with Dr. Brown.wav"},
        {"/home/a/Termin 12.30", &*filters, "/home/a/Termin 12.30.wav"},
        {"/home/a/Notes.", &*filters, "/home/a/Notes.wav"},
        {"/home/a/.hidden", &*filters, "/home/a/.hidden.wav"},
        {"/home/a/Diktat", &none, "/home/a/Diktat"},
        {"/home/a/Diktat", &*odd, "/home/a/Diktat"},
    };
    for (const auto& [chosen, given, expected] : cases) {
        EXPECT_EQ(save_path_with_extension(chosen, *given), expected) << chosen;
    }
}

TEST(PageOps, DragPayloadCarriesTypePathsAndPosition) {
    // Coordinates are written as doubles, so 12 comes out as 12.0.
    EXPECT_EQ(drag_drop_payload("drop", {"/a/\"b\".wav", "/c"}, 12, 7.5),
              R"({"type":"drop","paths":["/a/\"b\".wav","/c"],"x":12.0,"y":7.5})");
    EXPECT_EQ(drag_drop_payload("leave", {}, 0, 0), R"({"type":"leave","paths":[],"x":0.0,"y":0.0})");
}

}  // namespace
}  // namespace dovar::shell::gtk
