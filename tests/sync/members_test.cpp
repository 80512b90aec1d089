// The vault's member list as the front-end sees it: the server's answer
// read, joined with the locally accepted keys, written as JSON.

#include <gtest/gtest.h>

#include "dovar/sync/client/members.hpp"
#include "engine_fixture.h"

namespace dovar::sync_test {
namespace {

// Sets up the two inputs of list_sync_members separately: the rows the server reports and the
// members accepted in the local sync state. Trust comes out of comparing them.
class sync_members : public EngineTest {
protected:
    // The server answers this `data` to the member query.
    void answer(std::string data) {
        // The handler runs after answer() has returned, so it captures its own copy of the text
        // and parses it for each query.
        server_.on_operation(std::string(sync::kSyncMembersQuery),
                             [data](test_support::SyncServer&, const test_support::SyncCaller&, const json::Value&) {
                                 return test_support::GraphqlAnswer::ok(*json::parse_value(data));
                             });
    }
    // Replaces the whole accepted set; members from an earlier call do not remain.
    void local_members(std::map<std::string, sync::Member> members) {
        ASSERT_TRUE(sync::modify_sync_state([&](sync::SyncState& s) -> Result<sync::StateChange> {
            s.members = std::move(members);
            return sync::StateChange::Save;
        }));
    }
    Result<std::vector<sync::MemberView>> list() { return run_task(sync::list_sync_members()); }
};

// Holder a matches in kind and key. b has a key that differs from the accepted one, c has no key
// on either side, which must not count as a match, and d is unknown locally. e is trusted although
// it is not current, and its row arrives as a positional array.
TEST_F(sync_members, TrustNeedsTheSameKeyLocallyAndNothingElse) {
    answer(R"({"syncMembers":[
        {"holderKind":"recovery","holderId":"recovery","publicKey":"R","name":null,"lastSeenAt":null,"current":false},
        {"holderKind":"device","holderId":"a","publicKey":"KA","name":"Laptop","lastSeenAt":null,"current":true},
        {"holderKind":"device","holderId":"b","publicKey":"KB2","name":null,"lastSeenAt":null,"current":false},
        {"holderKind":"device","holderId":"c","publicKey":null,"lastSeenAt":null,"current":false},
        {"holderKind":"device","holderId":"d","publicKey":"KD","name":"Phone","lastSeenAt":null,"current":true},
        ["tablet","e","KE","Tablet",null,false]
    ]})");
    // The recovery holder is accepted here with the very key the server reports, so its absence
    // from the views is not caused by a failed comparison.
    local_members({{"recovery", sync::Member{"recovery", "R", "", 1}},
                   {"a", sync::Member{"device", "KA", "", 1}},
                   {"b", sync::Member{"device", "KB", "", 1}},  // the server lists a changed key
                   {"c", sync::Member{"device", "", "", 1}},
                   {"e", sync::Member{"tablet", "KE", "", 1}}});
    auto views = list();
    ASSERT_TRUE(views.has_value()) << views.error().code;
    // The recovery holder never shows; d is current but was never accepted.
    const std::vector<sync::MemberView> expected = {
        {"device", "a", "Laptop", std::nullopt, true, true},
        {"device", "b", "", std::nullopt, false, false},
        {"device", "c", "", std::nullopt, false, false},
        {"device", "d", "Phone", std::nullopt, true, false},
        {"tablet", "e", "Tablet", std::nullopt, false, true},
    };
    EXPECT_EQ(*views, expected);
    // Public keys serve the comparison and do not go out in the written list.
    EXPECT_EQ(sync::write_member_view_list(*views).find("KA"), std::string::npos);
}

// An offset is taken off, so 12:00+02:00 equals 10:00Z. The fraction .1239 is cut to 123 ms, not
// rounded to 124, and a time before 1970 becomes 0 because the result is unsigned. A date that
// does not exist, such as 30 February, gives no value.
TEST_F(sync_members, LastSeenIsMillisecondsInUtcOrNull) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::uint64_t> ms;
    };
    const std::vector<Case> cases = {
        {"2024-05-01T12:00:00+02:00", 1'714'557'600'000},
        {"2024-05-01T10:00:00Z", 1'714'557'600'000},
        {"2024-05-01T10:00:00.1239z", 1'714'557'600'123},
        {"1969-12-31T23:59:59Z", 0},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-05-01 10:00", std::nullopt},
        {"2024-02-30T10:00:00Z", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    // The placeholder keeps a missing text apart from an empty one in the failure output.
    for (const Case& c : cases) EXPECT_EQ(sync::last_seen_ms(c.text), c.ms) << c.text.value_or("(none)");
}

// The comparison is on the exact text: quotes in a name are escaped, the umlaut stays as it is,
// and a missing time is written as null instead of being left out.
TEST_F(sync_members, TheWrittenListKeepsItsKeyOrder) {
    std::vector<sync::MemberView> views = {{"device", "a", "Laptop \"Büro\"", 1'714'557'600'000, true, false},
                                           {"device", "b", "", std::nullopt, false, true}};
    EXPECT_EQ(sync::write_member_view_list(std::move(views)),
              R"([{"kind":"device","id":"a","name":"Laptop \"Büro\"","lastSeenMs":1714557600000,"current":true,)"
              R"("trusted":false},{"kind":"device","id":"b","name":"","lastSeenMs":null,"current":false,"trusted":true}])");
    EXPECT_EQ(sync::write_member_view_list({}), "[]");
    answer(R"({"syncMembers":[]})");
    auto empty = list();
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(sync::write_member_view_list(std::move(*empty)), "[]");
}

// One unreadable row fails the whole list: a null kind, a missing or non-boolean current, or a
// numeric key. A syncMembers that is null or absent fails the same way and is not taken for an
// empty list.
TEST_F(sync_members, AnswersThatDoNotReadAreOneError) {
    for (const char* data : {
             R"({"syncMembers":[{"holderKind":null,"holderId":"a","current":true}]})",
             R"({"syncMembers":[{"holderKind":"device","holderId":"a"}]})",
             R"({"syncMembers":[{"holderKind":"device","holderId":"a","current":"yes"}]})",
             R"({"syncMembers":[{"holderKind":"device","holderId":"a","publicKey":5,"current":true}]})",
             R"({"syncMembers":null})",
             R"({"members":[]})",
         }) {
        answer(data);
        auto views = list();
        ASSERT_FALSE(views.has_value()) << data;
        EXPECT_EQ(views.error().code, "E-SYNC-08") << data;
        // The message is the general one for the code, so it carries no detail of the answer.
        EXPECT_EQ(views.error().message, app_error(ErrorCode::E_SYNC_08).message) << data;
    }
    // Unknown keys are skipped.
    answer(R"({"syncMembers":[{"holderKind":"device","holderId":"a","extra":{"x":1},"current":false}]})");
    auto views = list();
    ASSERT_TRUE(views.has_value());
    ASSERT_EQ(views->size(), 1u);
    EXPECT_EQ(views->front().id, "a");
}

TEST_F(sync_members, AnUnreadableStateTrustsNobody) {
    answer(R"({"syncMembers":[{"holderKind":"device","holderId":"a","publicKey":"KA","current":true}]})");
    local_members({{"a", sync::Member{"device", "KA", "", 1}}});
    {
        // The enclosing block closes the stream, so the broken bytes are on disk before the state
        // is dropped and read again.
        std::ofstream out(sync::sync_state_path(), std::ios::binary | std::ios::trunc);
        out << "not a sealed file";
    }
    // Without the drop, the state saved by local_members could still answer from memory and a
    // would be trusted.
    sync::drop_sync_state();
    auto views = list();
    // An unreadable local state costs the members their trust, not the caller the list.
    ASSERT_TRUE(views.has_value());
    ASSERT_EQ(views->size(), 1u);
    EXPECT_FALSE(views->front().trusted);
}

TEST_F(sync_members, TheTestServerListsItsMembers) {
    server_.add_member("account-1", test_support::SyncMember{"device", "device-2", "K2", "Phone",
                                                             "2024-05-01T10:00:00Z"},
                       1, "w");
    // This fetch returns the server's rows before the join: the key is still present and the time
    // is still text.
    auto members = run_task(sync::fetch_sync_members());
    ASSERT_TRUE(members.has_value());
    ASSERT_EQ(members->size(), 2u);
    EXPECT_TRUE((*members)[0].current);  // this caller
    EXPECT_EQ((*members)[1], (sync::ServerMember{"device", "device-2", "K2", "Phone", "2024-05-01T10:00:00Z", false}));
    server_.remove_holder("account-1", "device-2");
    members = run_task(sync::fetch_sync_members());
    ASSERT_TRUE(members.has_value());
    // The caller's own row remains once device-2 is gone.
    EXPECT_EQ(members->size(), 1u);
}

}  // namespace
}  // namespace dovar::sync_test
