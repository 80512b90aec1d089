// The Linux overlay the program lays over its message bundles: the core's own
// texts name Linux things, and the overlay only replaces texts that exist.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "dovar/common/json_value.hpp"
#include "dovar/common/texts.hpp"
#include "texts_support.h"

namespace dovar {
namespace {

TEST(LinuxTexts, LockErrorNamesTheLoginPassword) {
    const struct {
        std::string_view language;
        std::string_view names;
    } cases[] = {{"en", "login password"}, {"de", "Anmeldepasswort"}};
    for (const auto& c : cases) {
        const auto text = lookup_native_message(c.language, "native.errors.E-LOCK-01");
        ASSERT_TRUE(text.has_value()) << c.language;
        EXPECT_NE(text->find(c.names), std::string::npos) << c.language << ": " << *text;
        EXPECT_EQ(text->find("Touch ID"), std::string::npos) << c.language << ": " << *text;
        EXPECT_EQ(text->find("Mac"), std::string::npos) << c.language << ": " << *text;
    }
}

TEST(LinuxTexts, OverlayReplacesOnlyTextsTheCatalogueHolds) {
    ASSERT_EQ(linux_overlay_documents().size(), 2u);
    for (const TextDocument& overlay : linux_overlay_documents()) {
        auto parsed = json::parse_value(overlay.text);
        ASSERT_TRUE(parsed && parsed->is_object()) << overlay.language;
        // Walk every text of the overlay outside its own "linux" section.
        std::vector<std::pair<std::string, const json::Value*>> stack{{"", &*parsed}};
        while (!stack.empty()) {
            auto [path, node] = stack.back();
            stack.pop_back();
            if (const json::Object* object = node->as_object()) {
                for (const auto& [name, value] : *object) {
                    if (path.empty() && name == "linux") continue;
                    stack.emplace_back(path.empty() ? name : path + "." + name, &value);
                }
                continue;
            }
            EXPECT_TRUE(lookup_bundle_path(testing_support::bundle_of(overlay.language), path).has_value())
                << overlay.language << ": the catalogue has no " << path;
            const json::Value& merged = [&]() -> const json::Value& {
                for (const NativeBundle& b : load_native_bundles()) {
                    if (b.language == overlay.language) return b.root;
                }
                return *node;
            }();
            EXPECT_EQ(lookup_bundle_path(merged, path), node->as_string() ? std::optional(*node->as_string()) : std::nullopt)
                << overlay.language << " " << path;
        }
    }
}

TEST(LinuxTexts, LayOverMergesGroupsAndReplacesTexts) {
    auto bundle = json::parse_value(R"({"a":{"b":"old","c":"kept"},"d":"old"})");
    auto overlay = json::parse_value(R"({"a":{"b":"new"},"d":{"e":"group"},"f":"added"})");
    ASSERT_TRUE(bundle && overlay);
    lay_over(*bundle, *overlay);
    EXPECT_EQ(lookup_bundle_path(*bundle, "a.b"), "new");
    EXPECT_EQ(lookup_bundle_path(*bundle, "a.c"), "kept");
    EXPECT_EQ(lookup_bundle_path(*bundle, "d.e"), "group");
    EXPECT_EQ(lookup_bundle_path(*bundle, "f"), "added");
}

}  // namespace
}  // namespace dovar
