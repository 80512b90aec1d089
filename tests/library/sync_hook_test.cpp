/*
 * Tests the table of object kinds and the process-wide hook that is told about changes. Callers
 * report a kind and perhaps an id through record_sync_change, which passes both to the hook if one
 * is set. An exception from the hook stays inside that call.
 */
#include "dovar/storage/sync_hook.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace dovar::storage {
namespace {

class library_sync_hook : public ::testing::Test {
protected:
    // Runs after a failed assertion too. The hook set below refers to a local variable of its
    // test, so it must not stay installed once that test has ended.
    void TearDown() override { set_sync_change_hook(nullptr); }
};

TEST_F(library_sync_hook, KindsKeepTheirIndexAndName) {
    // The position in this list is the numeric value of the kind, so inserting or reordering kinds
    // fails here.
    const char* names[] = {"recording",        "audio",           "person",          "type",
                           "template",         "profile",         "folders",         "document",
                           "knowledge-source", "knowledge-state", "knowledge-graph", "dossier",
                           "member",           "conflict",        "reservation"};
    // Has to stop the test: with more kinds than names the loop would read past the list.
    ASSERT_EQ(std::size(names), kObjectKindCount);
    for (std::size_t i = 0; i < kObjectKindCount; ++i) {
        const auto kind = static_cast<ObjectKind>(i);
        EXPECT_EQ(object_kind_name(kind), names[i]);
        EXPECT_EQ(object_kind_from_name(names[i]), kind);
    }
    EXPECT_EQ(static_cast<int>(ObjectKind::Conflict), 13);
    // Names are matched with their case, and an unknown or empty one gives no kind.
    EXPECT_FALSE(object_kind_from_name("Recording").has_value());
    EXPECT_FALSE(object_kind_from_name("").has_value());
}

TEST_F(library_sync_hook, TheHookGetsEveryChangeAndNeverFailsTheCaller) {
    record_sync_change(ObjectKind::Recording, "x");  // the default does nothing
    std::vector<std::string> seen;
    set_sync_change_hook([&](ObjectKind kind, std::optional<std::string_view> id) {
        seen.push_back(std::string(object_kind_name(kind)) + ":" + std::string(id.value_or("*")));
        // Thrown after the entry was noted, so the list shows that the hook was reached. The
        // person change that follows shows that the hook is still installed afterwards.
        if (kind == ObjectKind::Type) throw std::runtime_error("journal full");
    });
    record_sync_change(ObjectKind::Audio, "a");
    record_sync_change(ObjectKind::Folders);
    record_sync_change(ObjectKind::Type);
    record_sync_change(ObjectKind::Person, std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::string>{"audio:a", "folders:*", "type:*", "person:*"}));
    set_sync_change_hook(nullptr);
    record_sync_change(ObjectKind::Audio, "b");
    EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace dovar::storage
