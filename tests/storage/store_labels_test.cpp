#include "store_labels.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace dovar::storage {
namespace {

TEST(StoreLabels, AreDistinctAsciiWithoutColonAndNameProductAndVersion) {
    std::set<std::string_view> seen;
    for (const auto label : labels::kStoreLabels) {
        SCOPED_TRACE(std::string(label));
        EXPECT_TRUE(seen.insert(label).second) << "repeated";
        EXPECT_EQ(label.find(':'), std::string_view::npos);
        for (const char c : label) EXPECT_TRUE(c >= 0x20 && c < 0x7f);
        // The version as " v1" inside, or as a bare number at the end ("… journal 1").
        const bool versioned = label.find(" v") != std::string_view::npos ||
                               (label.size() > 2 && label[label.size() - 2] == ' ' && label.back() >= '0' &&
                                label.back() <= '9');
        const bool long_form = label.starts_with("Dovar Ziror ") && versioned;
        const bool short_form = label.starts_with("dovar-") && label.find("-v") != std::string_view::npos;
        EXPECT_TRUE(long_form || short_form);
    }
    // No label is the start of another followed by ":": the extended blob
    // labels of one kind can never equal those of another.
    for (const auto a : labels::kStoreLabels) {
        for (const auto b : labels::kStoreLabels) {
            if (a != b) {
                EXPECT_FALSE(b.starts_with(std::string(a) + ":"));
            }
        }
    }
}

}  // namespace
}  // namespace dovar::storage
