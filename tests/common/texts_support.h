#pragma once
// Shared by the tests of the message bundles.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "dovar/common/json_value.hpp"
#include "dovar/common/texts.hpp"

namespace dovar::testing_support {

inline const json::Value& bundle_of(std::string_view language) {
    for (const NativeBundle& bundle : load_native_bundles()) {
        if (bundle.language == language) return bundle.root;
    }
    ADD_FAILURE() << "no bundle for " << language;
    static const json::Value none;
    return none;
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
