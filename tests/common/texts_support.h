#pragma once
// Shared by the tests of the message bundles.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/json_value.hpp"
#include "dovar/common/texts.hpp"

namespace dovar::testing_support {

inline std::string_view document_of(std::string_view language, std::string_view name) {
    for (const TextDocument& document : text_documents()) {
        if (document.language == language && document.name == name) return document.text;
    }
    return {};
}

// The catalogue as written: the merged documents of a language without the
// Linux overlay the program lays over them.
inline const json::Value& bundle_of(std::string_view language) {
    static const std::map<std::string, json::Value, std::less<>> bundles = [] {
        std::map<std::string, json::Value, std::less<>> out;
        for (const std::string_view code : {"en", "de"}) {
            std::vector<std::string_view> features;
            for (const std::string_view name : feature_document_names()) features.push_back(document_of(code, name));
            out.emplace(std::string(code), build_bundle(document_of(code, "core"), features));
        }
        return out;
    }();
    const auto found = bundles.find(language);
    if (found != bundles.end()) return found->second;
    ADD_FAILURE() << "no bundle for " << language;
    static const json::Value none;
    return none;
}

// The Linux overlay's text for a key, found as the program's lookup finds it.
inline std::optional<std::string> linux_text(std::string_view language, std::string_view key) {
    for (const TextDocument& overlay : linux_overlay_documents()) {
        if (overlay.language != language) continue;
        auto parsed = json::parse_value(overlay.text);
        if (parsed) return lookup_in_bundle(*parsed, key);
    }
    return std::nullopt;
}

// What the program's lookup answers: the overlay's text where it has one.
inline std::string native_text(std::string_view language, std::string_view key, std::string_view catalogue) {
    return linux_text(language, key).value_or(std::string(catalogue));
}

// Puts the interface language back after a test that changes it.
class UiLanguageTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = current_ui_language(); }
    void TearDown() override { set_ui_language(saved_); }

private:
    std::string saved_;
};

}  // namespace dovar::testing_support
