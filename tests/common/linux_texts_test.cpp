// The Linux overlay the program lays over its message bundles: the core's own
// texts name Linux things, and the overlay only replaces texts that exist.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/utf8.hpp"
#include "texts_support.h"

namespace dovar {
namespace {

TEST(LinuxTexts, LockErrorNamesTheLoginPassword) {
    // One phrase per language that the lock message must contain.
    const struct {
        std::string_view language;
        std::string_view names;
    } cases[] = {{"en", "login password"}, {"de", "Anmeldepasswort"}};
    for (const auto& c : cases) {
        const auto text = lookup_native_message(c.language, "native.errors.E-LOCK-01");
        ASSERT_TRUE(text.has_value()) << c.language;
        EXPECT_NE(text->find(c.names), std::string::npos) << c.language << ": " << *text;
        EXPECT_EQ(text->find("Touch ID"), std::string::npos) << c.language << ": " << *text;
        // This search respects case and also hits inside words, so it is stricter than
        // mac_word_in: a message with "Macht" in it would fail here.
        EXPECT_EQ(text->find("Mac"), std::string::npos) << c.language << ": " << *text;
    }
}

// A byte from 0x80 up belongs to a multi-byte UTF-8 character such as ü and counts as a letter. A
// position past the end does not, so a word that closes the text can still be a whole word.
bool is_letter_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return false;
    // char may be signed, and then the bytes of ü would be negative and never reach the comparison
    // with 0x80.
    const unsigned char c = static_cast<unsigned char>(text[at]);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
}

// The first name of a macOS thing in `text`, or empty; case does not matter,
// as in the settings' search words. Short words count only as whole words
// ("Mac-Passwort" does, "Macht" does not).
std::string_view mac_word_in(std::string_view original) {
    // Entries must be lowercase, because they are compared with the lowercased text.
    static constexpr std::string_view kAnywhere[] = {
        "finder", "touch id", "menu bar", "menüleiste", "\u2318", "\u2325", "system settings", "systemeinstellungen",
        "keychain", "schlüsselbund", "filevault", "macos"};
    static constexpr std::string_view kWholeWords[] = {"mac", "dock"};
    const std::string text = ascii_lowercase(original);
    for (std::string_view word : kAnywhere) {
        // The result points into the static table and not into the local text, so it stays valid
        // after the return.
        if (text.find(word) != std::string::npos) return word;
    }
    for (std::string_view word : kWholeWords) {
        // A hit inside a longer word does not end the search, as a whole word may follow. In
        // "emacs" the hit at 1 has an "e" before it and is passed over; in "mac-passwort" the
        // hyphen after it is no letter, so "mac" is returned.
        for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
            if ((at == 0 || !is_letter_at(text, at - 1)) && !is_letter_at(text, at + word.size())) return word;
        }
    }
    return {};
}

TEST(LinuxTexts, NoTextNamesAMacThing) {
    // The helper is tried on known texts first, since the walk below proves nothing if mac_word_in
    // misses words or reports harmless ones.
    EXPECT_EQ(mac_word_in("Beenden über das Symbol in der Menüleiste."), "menüleiste");
    EXPECT_EQ(mac_word_in("Deinem Mac-Passwort"), "mac");
    EXPECT_EQ(mac_word_in("security lock touch id password"), "touch id");
    EXPECT_EQ(mac_word_in("devices block id mac"), "mac");
    EXPECT_EQ(mac_word_in("Das macht nichts. Machine, Docker, Emacs"), "");
    // Texts that only the Mac shows; every other text is read on Linux.
    static constexpr std::string_view kMacOnly[] = {"native.appmenu.services", "native.appmenu.hide",
                                                    "native.appmenu.hide_others", "native.appmenu.show_all"};
    std::size_t walked = 0;
    for (const NativeBundle& bundle : load_native_bundles()) {
        // An explicit stack of dotted path and node replaces recursion. The nodes are pointers
        // into bundle.root, which must not change during the walk.
        std::vector<std::pair<std::string, const json::Value*>> stack{{"", &bundle.root}};
        while (!stack.empty()) {
            // The pair is copied out before pop_back(); a reference to the top of the stack would
            // dangle after it.
            auto [path, node] = stack.back();
            stack.pop_back();
            if (const json::Object* object = node->as_object()) {
                for (const auto& [name, value] : *object) stack.emplace_back(path.empty() ? name : path + "." + name, &value);
                continue;
            }
            const std::string* text = node->as_string();
            // A leaf that is not a string has no text to check and is not counted either.
            if (text == nullptr) continue;
            ++walked;
            if (std::find(std::begin(kMacOnly), std::end(kMacOnly), path) != std::end(kMacOnly)) continue;
            EXPECT_EQ(mac_word_in(*text), "") << bundle.language << " " << path << ": " << *text;
        }
    }
    // Without a lower bound the test would also pass when no bundle had been loaded at all.
    EXPECT_GT(walked, 2000u);  // both languages, every document
}

TEST(LinuxTexts, ALockedFolderIsNamedAsSuch) {
    const struct {
        std::string_view language;
        std::string_view names;
    } cases[] = {{"en", "folder"}, {"de", "Ordner"}};
    for (const auto& c : cases) {
        // The language is shared state that both error calls below depend on, so it is set before
        // they build their messages.
        set_ui_language(std::string(c.language));
        // The detail "folder" changes the message but not the code.
        const AppError folder = app_error_with_detail(ErrorCode::E_LOCK_01, "folder");
        EXPECT_EQ(folder.code, "E-LOCK-01");
        EXPECT_NE(folder.message.find(c.names), std::string::npos) << folder.message;
        // The app's own lock keeps its text.
        EXPECT_EQ(app_error(ErrorCode::E_LOCK_01).message, *lookup_native_message(c.language, "native.errors.E-LOCK-01"));
    }
    // Later tests would otherwise run with German, the last language of the loop. The loop uses
    // only EXPECT checks, so a failed one cannot skip this line.
    set_ui_language("en");
}

// The names of a text's placeholders, "{name}" and "{{name}}" alike, sorted.
std::vector<std::string> placeholders(std::string_view text) {
    std::vector<std::string> names;
    for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
        std::size_t at = open;
        while (at < text.size() && text[at] == '{') ++at;
        const std::size_t close = text.find('}', at);
        if (close == std::string_view::npos) break;
        names.emplace_back(text.substr(at, close - at));
        open = close;
    }
    // Sorted because the two texts may use the same names in a different order.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(LinuxTexts, OverlayReplacesOnlyTextsTheCatalogueHolds) {
    // One overlay each for English and German; the count also keeps the loop from passing on an
    // empty list.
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
                    // Only a top-level "linux" is skipped; a group of that name further down is
                    // checked like any other.
                    if (path.empty() && name == "linux") continue;
                    stack.emplace_back(path.empty() ? name : path + "." + name, &value);
                }
                continue;
            }
            // bundle_of merges the documents without the overlay. Asking the loaded bundles
            // instead would find the overlay's own additions and prove nothing.
            const auto catalogue = lookup_bundle_path(testing_support::bundle_of(overlay.language), path);
            EXPECT_TRUE(catalogue.has_value()) << overlay.language << ": the catalogue has no " << path;
            // The Linux text fills in what the text it replaces fills in.
            if (catalogue && node->as_string()) {
                EXPECT_EQ(placeholders(*node->as_string()), placeholders(*catalogue)) << overlay.language << " " << path;
            }
            const json::Value& merged = [&]() -> const json::Value& {
                for (const NativeBundle& b : load_native_bundles()) {
                    if (b.language == overlay.language) return b.root;
                }
                return *node;
            }();
            // The merged bundle must answer with the overlay's text, which shows that the overlay
            // won. For a leaf that is not a string the lookup must answer nothing.
            EXPECT_EQ(lookup_bundle_path(merged, path), node->as_string() ? std::optional(*node->as_string()) : std::nullopt)
                << overlay.language << " " << path;
        }
    }
}

TEST(LinuxTexts, LayOverMergesGroupsAndReplacesTexts) {
    auto bundle = json::parse_value(R"({"a":{"b":"old","c":"kept"},"d":"old"})");
    auto overlay = json::parse_value(R"({"a":{"b":"new"},"d":{"e":"group"},"f":"added"})");
    ASSERT_TRUE(bundle && overlay);
    // Changes the bundle in place. Two groups merge name by name, so a.b is replaced and a.c
    // survives; the text d gives way to a whole group, and f, unknown to the bundle, is added.
    lay_over(*bundle, *overlay);
    EXPECT_EQ(lookup_bundle_path(*bundle, "a.b"), "new");
    EXPECT_EQ(lookup_bundle_path(*bundle, "a.c"), "kept");
    EXPECT_EQ(lookup_bundle_path(*bundle, "d.e"), "group");
    EXPECT_EQ(lookup_bundle_path(*bundle, "f"), "added");
}

}  // namespace
}  // namespace dovar
