#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "activity_support.h"
#include "dovar/storage/activity_export.hpp"

namespace dovar::storage::testing {
namespace {

using ::testing::ElementsAre;

class activity_list : public ActivityTest {
protected:
    static std::vector<std::string> ids(const Filter& filter) {
        std::vector<std::string> out;
        for (const auto& e : collect_activity_entries(filter)) out.push_back(e.id);
        return out;
    }
};

TEST(activity_filter, ReadsObjectAndArrayFormsStrictly) {
    const struct {
        const char* text;
        std::optional<Filter> expected;  // none: the argument is invalid
    } cases[] = {
        {"{}", Filter{}},
        {"[]", Filter{}},
        {R"({"kinds":["sign_in","x"],"fromMs":5,"toMs":null,"success":false,"page":3})",
         Filter{{"sign_in", "x"}, 5, std::nullopt, false}},
        {R"({"kinds":null,"success":null})", Filter{}},
        {R"([["app_opened"],1,18446744073709551615])", Filter{{"app_opened"}, 1, 18446744073709551615ull, {}}},
        {R"([[],null,null,true])", Filter{{}, {}, {}, true}},
        {R"([[],null,null,true,1])", std::nullopt},  // a fifth element
        {R"({"fromMs":-1})", std::nullopt},
        {R"({"toMs":1.5})", std::nullopt},
        {R"({"toMs":1.0})", std::nullopt},
        {R"({"fromMs":"5"})", std::nullopt},
        {R"({"kinds":"sign_in"})", std::nullopt},
        {R"({"kinds":[1]})", std::nullopt},
        {R"({"kinds":[null]})", std::nullopt},
        {R"({"success":"yes"})", std::nullopt},
        {R"({"fromMs":1,"fromMs":2})", std::nullopt},
        {R"({"page":1,"page":2})", std::nullopt},
        {"null", std::nullopt},
        {"5", std::nullopt},
        {R"("all")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto text = json::from_text<Filter>(c.text);
        EXPECT_EQ(text.has_value(), c.expected.has_value()) << (text ? "" : text.error().message);
        if (text && c.expected) {
            EXPECT_EQ(*text, *c.expected);
        }
        // The dispatcher may hand over a parsed tree instead of the text.
        auto tree = json::from_text<json::Value>(c.text);
        if (!tree) {
            EXPECT_FALSE(c.expected.has_value());  // a repeated key is no tree either
            continue;
        }
        const auto value = json::from_value<Filter>(std::move(*tree));
        EXPECT_EQ(value.has_value(), c.expected.has_value());
    }
}

TEST_F(activity_list, SelectsByKindResultAndInclusiveBoundsNewestFirst) {
    write_entries({
        entry("a", ActivityKind::sign_in, 100, true), entry("b", ActivityKind::app_opened, 200, true),
        entry("c", ActivityKind::sign_in, 300, false), entry("d", ActivityKind::unlock_failed, 300, false),
        entry("e", ActivityKind::sign_out, 50, true),  // the clock was set back
    });
    EXPECT_THAT(ids({}), ElementsAre("e", "d", "c", "b", "a"));
    EXPECT_THAT(ids(Filter{{"sign_in", "no_such_kind"}, {}, {}, {}}), ElementsAre("c", "a"));
    EXPECT_THAT(ids(Filter{{"Sign_In"}, {}, {}, {}}), ElementsAre());
    EXPECT_THAT(ids(Filter{{}, 200, 200, {}}), ElementsAre("b"));
    EXPECT_THAT(ids(Filter{{}, 100, 300, {}}), ElementsAre("d", "c", "b", "a"));
    EXPECT_THAT(ids(Filter{{}, {}, 99, {}}), ElementsAre("e"));
    EXPECT_THAT(ids(Filter{{}, {}, {}, false}), ElementsAre("d", "c"));
    EXPECT_THAT(ids(Filter{{"sign_in"}, 200, {}, true}), ElementsAre());
}

TEST_F(activity_list, AnswersTheEntriesInTheirFileForm) {
    EXPECT_EQ(activity_list_json({}), "[]");
    write_entries({entry("a", ActivityKind::sign_in, 1, true),
                   entry("b", ActivityKind::brain_enabled, 2, false, "", true, true)});
    drop_activity_log_cache();
    EXPECT_EQ(
        activity_list_json({}),
        R"([{"id":"b","kind":"brain_enabled","success":false,"occurredMs":2,"detail":"","account":true,"sent":true},)"
        R"({"id":"a","kind":"sign_in","success":true,"occurredMs":1,"detail":null,"account":false,"sent":false}])");
}

}  // namespace
}  // namespace dovar::storage::testing
