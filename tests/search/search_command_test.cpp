// "search_query" through the dispatcher: the filters argument, the query cut,
// the hit limit, the answer's keys and the lock gate.

#include <gtest/gtest.h>

#include "commands/commands_support.h"
#include "dovar/commands/search_commands.hpp"
#include "dovar/common/utf8.hpp"
#include "support.h"

namespace dovar::search {
namespace {

using commands::testing::answer_of;
using commands::testing::rejected;
using commands::testing::resolved;
using platform::CommandAnswer;

// Each test sends JSON arguments through a real dispatcher and then compares two things: the
// answer that comes back, and what the stub from SetUp was handed. The three recording vectors
// grow in step, one entry per search that gets through, so an empty queries_ proves that a call
// was stopped before searching.
class SearchCommandTest : public test::SearchTest {
protected:
    void SetUp() override {
        test::SearchTest::SetUp();
        ASSERT_TRUE(commands::register_search_commands(d_));
        // The stub holds this, so it may only run while the fixture lives. It honours the limit
        // itself: with matches_ at 41 and a limit of 40 it returns 40 hits.
        set_search_function([this](std::string_view q, std::size_t limit, const SearchFilters& f) {
            queries_.emplace_back(q);
            limits_.push_back(limit);
            filters_.push_back(f);
            std::vector<SearchHit> hits;
            for (std::size_t i = 0; i < matches_ && hits.size() < limit; ++i) {
                SearchHit h;
                h.sourceId = "s" + std::to_string(i);
                hits.push_back(h);
            }
            return hits;
        });
    }
    CommandAnswer call(const std::string& args) { return answer_of(d_, "search_query", args); }

    commands::Dispatcher d_;
    std::vector<std::string> queries_;
    std::vector<std::size_t> limits_;
    std::vector<SearchFilters> filters_;
    // At 0 the stub finds nothing, so a call that is accepted answers with an empty array.
    std::size_t matches_ = 0;
};

TEST_F(SearchCommandTest, FilterArgumentsThatAreRejected) {
    // The array form is positional with eight fields, so its ninth element is one too many. A
    // repeated key is an error and not a case of last one wins, and rerank, unlike sourceKind, may
    // not be null.
    const std::vector<std::string> bad = {
        R"({"rerank":null})",
        R"({"fromMs":-1})",
        R"({"fromMs":1.5})",
        R"({"sourceKind":"x"})",
        R"({"sourceIds":["a",1]})",
        R"({"labelId":"a","labelId":"b"})",
        R"([null,null,null,null,null,null,null,false,1])",
        R"("text")",
        R"(7)",
    };
    for (const std::string& f : bad) {
        SCOPED_TRACE(f);
        const CommandAnswer a = call(R"({"text":"q","filters":)" + f + "}");
        EXPECT_EQ(a.kind, CommandAnswer::Kind::Rejected);
        EXPECT_NE(a.json.find("invalid args `filters` for command `search_query`"), std::string::npos) << a.json;
    }
    // Reading the filters fails before the search function is called, so no entry was recorded.
    EXPECT_TRUE(queries_.empty());
    // Here the filters are fine and the call fails because text is required.
    EXPECT_EQ(call(R"({"filters":null})").kind, CommandAnswer::Kind::Rejected);
}

TEST_F(SearchCommandTest, FilterArgumentsThatAreRead) {
    struct Case {
        std::string filters;
        SearchFilters expected;
    };
    SearchFilters full;
    full.category = "note";
    full.folderId = "f";
    full.labelId = "l";
    full.fromMs = 0;
    // The largest unsigned 64-bit value. A detour through double would round it up to 2^64, so
    // this case shows that the number is read as an integer.
    full.toMs = 18446744073709551615ULL;
    full.sourceKind = SourceKind::Document;
    // A set, so the repeated "a" in the object form and the swapped order in the array form both
    // compare equal to it.
    full.sourceIds = std::set<std::string, std::less<>>{"a", "b"};
    full.rerank = true;
    SearchFilters recording;
    recording.sourceKind = SourceKind::Recording;
    SearchFilters empty_ids;
    // An empty list is kept apart from no list at all: the optional is engaged and holds an empty
    // set.
    empty_ids.sourceIds.emplace();
    // Unknown keys are skipped whatever their value. The array form may stop early, as with six
    // elements, and the remaining fields keep their defaults. An enum value is accepted as a plain
    // string or as an object with the name as key and null as value.
    const std::vector<Case> cases = {
        {"null", {}},
        {"{}", {}},
        {R"({"unknown":[1,{"x":2}],"sourceKind":null})", {}},
        {R"({"category":"note","folderId":"f","labelId":"l","fromMs":0,"toMs":18446744073709551615,)"
         R"("sourceKind":"document","sourceIds":["a","b","a"],"rerank":true})",
         full},
        {R"(["note","f","l",0,18446744073709551615,"document",["b","a"],true])", full},
        {R"({"sourceKind":{"recording":null}})", recording},
        {R"([null,null,null,null,null,"recording"])", recording},
        {R"({"sourceIds":[]})", empty_ids},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filters);
        filters_.clear();
        EXPECT_EQ(call(R"({"text":"q","filters":)" + c.filters + "}"), resolved("[]"));
        ASSERT_EQ(filters_.size(), 1U);
        EXPECT_EQ(filters_[0], c.expected);
    }
    filters_.clear();
    EXPECT_EQ(call(R"({"text":"q"})"), resolved("[]"));
    EXPECT_EQ(filters_.at(0), SearchFilters{});
}

TEST_F(SearchCommandTest, QueryCutAndHitLimit) {
    std::string long_query;
    // 1000 scalars but 1500 bytes, as every second one takes two bytes in UTF-8. The expected cut
    // of 300 scalars is 450 bytes long, so a cut counted in bytes would fail here.
    for (int i = 0; i < 1000; ++i) long_query += (i % 2 == 0) ? "ä" : "b";
    // One more than the limit of 40, so that the limit decides the number of hits.
    matches_ = 41;
    const CommandAnswer a = call(R"({"text":")" + long_query + "\"}");
    ASSERT_EQ(a.kind, CommandAnswer::Kind::Json);
    ASSERT_EQ(queries_.size(), 1U);
    EXPECT_EQ(utf8_count_scalars(queries_[0]), 300U);
    EXPECT_EQ(queries_[0], std::string(utf8_prefix_scalars(long_query, 300)));
    EXPECT_EQ(limits_[0], 40U);
    auto parsed = json::parse_value(a.json);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->as_array()->size(), 40U);
    // The twelve keys of a hit, in order.
    json::TextReader r(a.json);
    ASSERT_TRUE(r.begin_array());
    ASSERT_EQ(r.next_element(true), json::Step::Value);
    ASSERT_TRUE(r.begin_object());
    std::vector<std::string> keys;
    std::string_view key;
    // Each value has to be skipped before the next key can be read. The stub sets only sourceId,
    // so this also shows that fields left at their defaults are still written.
    for (bool first = true; r.next_member(first, key) == json::Step::Value; first = false) {
        keys.emplace_back(key);
        ASSERT_TRUE(r.skip());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"sourceId", "sourceKind", "title", "recordedMs", "start", "end",
                                              "heading", "speaker", "snippet", "score", "match", "part"}));
}

TEST_F(SearchCommandTest, RealSearchAndTheLockGate) {
    // Takes the stub out, so the query reaches the real search over the index installed below.
    set_search_function({});
    testing::set_recording_index_loader([] { return Result<std::vector<IndexEntry>>(std::vector<IndexEntry>{}); });
    // Vector length 0: the hit has to come from the words of the text alone.
    SearchIndex index = make_search_index(0);
    test::add_source(index, "r", test::meta("T"), {test::chunk("", "Der Haushalt")});
    test::install_index(std::move(index));
    const CommandAnswer found = call(R"({"text":"Haushalt"})");
    EXPECT_NE(found.json.find(R"("sourceId":"r")"), std::string::npos) << found.json;
    // Text of blanks only is a valid query without hits, not a rejected call.
    EXPECT_EQ(call(R"({"text":"   "})"), resolved("[]"));

    lock_app();
    commands::testing::Answers answers;
    auto c = commands::testing::make_call("search_query", "main", R"({"text":"Haushalt"})", answers.resolver_for(0));
    // The gate returns true although it refuses, because true means that the call has been
    // answered. The rejection arrives through the resolver in slot 0.
    EXPECT_TRUE(commands::lock_gate(c, [&](commands::CommandCall& inner) { return d_.dispatch(inner); },
                                    [] { return storage::is_app_locked(); }));
    EXPECT_EQ(answers.wait(0), rejected(commands::testing::error_json(ErrorCode::E_LOCK_01)));
}

}  // namespace
}  // namespace dovar::search
