// The contribution record: what its reader accepts and refuses, the exact
// text its writer puts down, and content equality.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/knowledge/contribution.hpp"

namespace dovar::knowledge {
namespace {

// Feeds JSON text to the reader of the contribution record and checks either the record or the
// error message that comes back, then compares the writer's output character by character. Most
// inputs grow from one head of six members that is readable by itself: with() puts it in braces
// and appends what a case adds, so a repeated head key arrives as a duplicate. written() turns a
// record into text, which is compared with a literal or read back. The tests work on local values
// and can run in any order.
constexpr std::string_view kHead =
    R"("sourceId":"s","kind":"recording","title":"T","recordedMs":5,"fingerprint":"f","updatedMs":9)";

// The comma is added only when something follows, since a trailing comma is not valid JSON. The
// extra members come after the head: with(R"("title":"U")") gives a text whose second title is
// "U", and that is the one the reader trips over.
std::string with(std::string_view members) {
    std::string text = "{";
    text += kHead;
    if (!members.empty()) {
        text += ',';
        text += members;
    }
    text += '}';
    return text;
}

std::string written(const Contribution& c) {
    std::string out;
    json::Writer<std::string> w(out);
    write_contribution(w, c);
    return out;
}

// Each error is matched as a part of the message, so a case pins down only what matters to it. The
// recordedMs cases leave out fingerprint and still expect "u64": a bad number must be reported
// where it stands, before absent fields are looked for.
TEST(knowledge_contribution, ReaderEdgeCases) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // a part of the message; empty: the record reads
    };
    // The positional form follows the order of the keys in the written text: the fifth element,
    // null, is folderId, the seventh, "f", is fingerprint, and the {} in thirteenth place is
    // quotes. Moving a field in the record moves its place here as well.
    const std::string all_fifteen =
        R"(["s","document","T",5,null,[],"f",null,[],[],[],[],{},[],9])";
    // The limits are tested one step outside: 18446744073709551616 is 2^64 and 4294967296 is 2^32.
    // 1e3 is refused although its value is whole, and the quote key 007 although it would parse as
    // 7. Null passes for folderId but not for labels, which may be left out yet must be a sequence
    // when given.
    const std::vector<Case> cases = {
        {"six keys", with(""), ""},
        {"missing fingerprint",
         R"({"sourceId":"s","kind":"recording","title":"T","recordedMs":5,"updatedMs":9})",
         "missing field `fingerprint`"},
        {"two missing, earlier named", R"({"sourceId":"s","kind":"recording","title":"T","updatedMs":9})",
         "missing field `recordedMs`"},
        {"labels null", with(R"("labels":null)"), "invalid type: null, expected a sequence"},
        {"folderId null", with(R"("folderId":null)"), ""},
        {"unknown nested key at top", with(R"("x":{"a":[{"b":{}}]})"), ""},
        {"unknown nested key in a mention",
         with(R"("mentions":[{"id":"e","kind":"topic","label":"L","x":{"y":{"z":1}}}])"), ""},
        {"unknown nested key in a quote", with(R"("quotes":{"0":{"text":"q","x":{"y":[{}]}}})"), ""},
        {"repeated key in the record", with(R"("title":"U")"), "duplicate field `title`"},
        {"repeated key in a mention",
         with(R"("mentions":[{"id":"e","kind":"topic","label":"L","label":"M"}])"), "duplicate field `label`"},
        {"recordedMs -1", R"({"sourceId":"s","kind":"recording","title":"T","recordedMs":-1})", "u64"},
        {"recordedMs 1.5", R"({"sourceId":"s","kind":"recording","title":"T","recordedMs":1.5})", "u64"},
        {"recordedMs 1e3", R"({"sourceId":"s","kind":"recording","title":"T","recordedMs":1e3})", "u64"},
        {"recordedMs 2^64",
         R"({"sourceId":"s","kind":"recording","title":"T","recordedMs":18446744073709551616})", "u64"},
        {"section 2^32", with(R"("relations":[{"from":"a","to":"b","label":"l","section":4294967296}])"), "u32"},
        {"mention section 2^32", with(R"("mentions":[{"id":"e","kind":"topic","label":"L","sections":[4294967296]}])"),
         "u32"},
        {"quote key 7a", with(R"("quotes":{"7a":{"text":"q"}})"), "section \"7a\""},
        {"quote key space 7", with(R"("quotes":{" 7":{"text":"q"}})"), "section \" 7\""},
        {"quote key empty", with(R"("quotes":{"":{"text":"q"}})"), "section \"\""},
        {"quote key 2^32", with(R"("quotes":{"4294967296":{"text":"q"}})"), "section"},
        {"quote key 007", with(R"("quotes":{"007":{"text":"q"}})"), "section \"007\""},
        {"quote without text", with(R"("quotes":{"1":{"start":1}})"), "missing field `text`"},
        {"quote start as text", with(R"("quotes":{"1":["1.5",null,"c"]})"), "f64"},
        {"quote array of two", with(R"("quotes":{"1":[null,null]})"), "invalid length 2"},
        {"similar of one", with(R"("similar":[["a"]])"), "invalid length 1, expected a tuple of size 2"},
        {"similar of three", with(R"("similar":[["a",1,2]])"), "invalid length 3"},
        {"similar as object", with(R"("similar":[{"sourceId":"a","score":1}])"), "invalid type"},
        {"similar score as text", with(R"("similar":[["a","0.7"]])"), "f32"},
        {"kind Recording",
         R"({"sourceId":"s","kind":"Recording","title":"T","recordedMs":5,"fingerprint":"f","updatedMs":9})",
         "unknown variant `Recording`, expected one of `recording`, `document`"},
        {"kind as object",
         R"({"sourceId":"s","kind":{"document":null},"title":"T","recordedMs":5,"fingerprint":"f","updatedMs":9})",
         ""},
        {"mention kind unknown", with(R"("mentions":[{"id":"e","kind":"place","label":"L"}])"), "`organization`"},
        {"fifteen elements", all_fifteen, ""},
        {"four elements", R"(["s","recording","T",5])", "expected struct Contribution with 15 elements"},
        {"sixteen elements", R"(["s","document","T",5,null,[],"f",null,[],[],[],[],{},[],9,1])",
         "expected fewer elements"},
        {"a number", "5", "invalid type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = contribution_from_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
        } else {
            // Ends the test at the first text that was wrongly accepted, because error() below may
            // only be called on a failed result.
            ASSERT_FALSE(read.has_value());
            EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
            EXPECT_NE(read.error().find(" at line 1 column "), std::string::npos) << read.error();
        }
    }
}

// Absent members read as empty containers or unset optionals, and the writer still puts their keys
// down, as [], {} or null. The reader therefore has to take null for the optional members, or a
// record could not be read back from its own text.
TEST(knowledge_contribution, ReadsDefaultsAndWritesEveryKeyBack) {
    const auto read = contribution_from_text(with(""));
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->folderId);
    EXPECT_FALSE(read->extractionFingerprint);
    EXPECT_TRUE(read->labels.empty() && read->mentions.empty() && read->relations.empty() &&
                read->aliases.empty() && read->links.empty() && read->quotes.empty() && read->similar.empty());
    EXPECT_EQ(written(*read),
              R"({"sourceId":"s","kind":"recording","title":"T","recordedMs":5,"folderId":null,"labels":[],)"
              R"("fingerprint":"f","extractionFingerprint":null,"mentions":[],"relations":[],"aliases":[],)"
              R"("links":[],"quotes":{},"similar":[],"updatedMs":9})");

    // The array form reads like the object form.
    const auto array = contribution_from_text(R"(["s","recording","T",5,null,[],"f",null,[],[],[],[],{},[],9])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, *read);
}

// Object and array forms are mixed within one list on purpose. The array
// ["f","task","G",[1,2],true,"p",true] fills id, kind, label, sections, speaks, personRef and
// structural in that order.
TEST(knowledge_contribution, ValueRulesOfTheSubRecords) {
    const auto ok = contribution_from_text(with(
        R"("mentions":[{"id":"e","kind":"person","label":"L"},["f","task","G",[1,2],true,"p",true]],)"
        R"("aliases":[["a","b"]],"links":[["t","e","x"]],)"
        R"("quotes":{"7":{"start":3,"heading":"h","text":"b"},"2":[1.5,null,"c"]},)"
        R"("similar":[["a",1],["b",0.1]])"));
    ASSERT_TRUE(ok) << ok.error();
    const Mention bare{"e", NodeKind::Person, "L", {}, false, std::nullopt, false};
    const Mention full{"f", NodeKind::Task, "G", {1, 2}, true, "p", true};
    EXPECT_EQ(ok->mentions, (std::vector<Mention>{bare, full}));
    // Two elements are enough for an alias, and structural falls back to false. A similar pair is
    // stricter and takes exactly two.
    EXPECT_EQ(ok->aliases, (std::vector<Alias>{{"a", "b", false}}));
    EXPECT_EQ(ok->links, (std::vector<LinkRef>{{"t", "e", "x"}}));
    // An integer start reads as a float.
    ASSERT_EQ(ok->quotes.size(), 2U);
    EXPECT_EQ(ok->quotes.at(7), (QuoteRef{3.0, "h", "b"}));
    EXPECT_EQ(ok->quotes.at(2), (QuoteRef{1.5, std::nullopt, "c"}));
    // Scores are compared exactly: the reader must arrive at the same float as the literal 0.1f,
    // not at a neighbour.
    EXPECT_EQ(ok->similar, (std::vector<SimilarSource>{{"a", 1.0f}, {"b", 0.1f}}));

    // A section given twice in "quotes" keeps the later quote.
    const auto later = contribution_from_text(with(R"("quotes":{"3":{"text":"first"},"3":{"text":"later"}})"));
    ASSERT_TRUE(later) << later.error();
    // Section numbers are keys of a map, so a repeat replaces the value. A repeated member of a
    // record is an error instead, as the duplicate field cases show.
    ASSERT_EQ(later->quotes.size(), 1U);
    EXPECT_EQ(later->quotes.at(3).text, "later");

    // The same rules on a value tree, as sync reads it.
    auto tree = json::from_text<json::Value>(with(R"("similar":[["a",1,2]])"));
    // The text is valid JSON and must parse. The refusal belongs to the conversion after it, where
    // three elements are one too many for a pair.
    ASSERT_TRUE(tree);
    EXPECT_FALSE(json::from_value<Contribution>(std::move(*tree)));
}

TEST(knowledge_contribution, WriterPutsDownTheGoldenText) {
    Contribution c;
    c.sourceId = "doc-1";
    c.kind = SourceKind::Document;
    c.title = "Plan \"Q3\"";
    // The largest 64-bit value has to keep its 20 digits. On a way through a double it would
    // become 18446744073709551616.
    c.recordedMs = 18446744073709551615ULL;
    c.folderId = "f1";
    c.labels = {"l1", "l2"};
    c.fingerprint = "fp";
    c.extractionFingerprint = "fp0";
    c.mentions = {{"e1", NodeKind::Organization, "Acme", {10, 2}, true, "p1", true}};
    c.relations = {{"e1", "e2", "owns", 4294967295U}};
    c.aliases = {{"e2", "e1", true}};
    c.links = {{"ziel", "t1", "Ziel"}};
    // Section 10 is inserted before 2, yet the text must list 2 first: quotes are ordered by
    // number, while the mention's sections {10, 2} stay as given. NaN has no form in JSON and is
    // written as null.
    c.quotes[10] = {std::nan(""), std::nullopt, "ten"};
    c.quotes[2] = {0.1, "H", "two"};
    // 0.6000000238418579f is the same float as 0.6f, so the writer must print the shortest digits
    // that lead back to it, 0.6.
    c.similar = {{"doc-2", 0.7f}, {"doc-3", 0.6000000238418579f}};
    c.updatedMs = 0;
    EXPECT_EQ(written(c),
              R"({"sourceId":"doc-1","kind":"document","title":"Plan \"Q3\"","recordedMs":18446744073709551615,)"
              R"("folderId":"f1","labels":["l1","l2"],"fingerprint":"fp","extractionFingerprint":"fp0",)"
              R"("mentions":[{"id":"e1","kind":"organization","label":"Acme","sections":[10,2],"speaks":true,)"
              R"("personRef":"p1","structural":true}],)"
              R"("relations":[{"from":"e1","to":"e2","label":"owns","section":4294967295}],)"
              R"("aliases":[{"from":"e2","into":"e1","structural":true}],)"
              R"("links":[{"target":"ziel","topic":"t1","label":"Ziel"}],)"
              R"("quotes":{"2":{"start":0.1,"heading":"H","text":"two"},"10":{"start":null,"heading":null,"text":"ten"}},)"
              R"("similar":[["doc-2",0.7],["doc-3",0.6]],"updatedMs":0})");

    // Read back, it is the same record but for the start that was not finite.
    auto back = contribution_from_text(written(c));
    ASSERT_TRUE(back) << back.error();
    // The null start came back unset. NaN is also unequal to itself, so with it left in place the
    // comparison could not succeed.
    c.quotes[10].start.reset();
    EXPECT_EQ(*back, c);
}

TEST(knowledge_contribution, ContentEqualityIgnoresOnlyTheUpdateTime) {
    Contribution a;
    a.sourceId = "s";
    a.similar = {{"b", 0.7f}};
    a.updatedMs = 1;
    Contribution b = a;
    b.updatedMs = 2;
    EXPECT_TRUE(same_content(a, b));
    EXPECT_NE(a, b);
    // One float step above 0.7f is the smallest change a score can have, and it already counts as
    // other content: there is no tolerance.
    b.similar[0].score = std::nextafter(0.7f, 1.0f);
    EXPECT_FALSE(same_content(a, b));
    // Going back to a copy of a before each change leaves a single difference to be found.
    b = a;
    b.mentions.push_back({});
    EXPECT_FALSE(same_content(a, b));
    b = a;
    // A quote with nothing but default values is still an entry, so the two maps differ in size.
    b.quotes[0] = {};
    EXPECT_FALSE(same_content(a, b));
}

}  // namespace
}  // namespace dovar::knowledge
