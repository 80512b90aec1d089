// The label file and attaching labels to recordings.

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "dovar/common/uuid.hpp"
#include "dovar/library/labels.hpp"
#include "library_fixture.h"

namespace dovar::library_test {
namespace {

using Strings = std::vector<std::string>;

// One text for the label reader and what should come of it. `labels` matters only when `ok` is
// true, so refused cases leave it out.
struct LabelReadCase {
    const char* name;
    const char* json;
    bool ok;
    std::vector<Label> labels = {};

void PrintTo(const LabelReadCase& c, std::ostream* os) { *os << c.name; }
};

class LabelFileRead : public ::testing::TestWithParam<LabelReadCase> {};

TEST_P(LabelFileRead, FollowsTheReadingRules) {
    const auto& c = GetParam();
    auto read = read_labels_json(c.json);
    // An ASSERT, because the branches below read either the value or the error, and the wrong one
    // must not be touched.
    ASSERT_EQ(read.has_value(), c.ok) << c.json;
    if (read) {
        EXPECT_EQ(*read, c.labels);
    } else {
        EXPECT_EQ(read.error(), app_error(ErrorCode::E_APP_03));
    }
}

// Objects may have their keys in any order and carry unknown ones; positional rows need two or
// three values. In both forms a missing colour becomes "slate". The case names become part of the
// test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    labels_file, LabelFileRead,
    ::testing::Values(
        LabelReadCase{"empty", "[]", true},
        LabelReadCase{"any_key_order_and_unknown_keys", R"([{"color":"red","x":[1],"name":"N","id":"a"}])", true,
                      {{"a", "N", "red"}}},
        LabelReadCase{"missing_color", R"([{"id":"a","name":"N"}])", true, {{"a", "N", "slate"}}},
        LabelReadCase{"positional_two_and_three", R"([["a","N"],["b","M","teal"]])", true,
                      {{"a", "N", "slate"}, {"b", "M", "teal"}}},
        LabelReadCase{"positional_four", R"([["a","N","teal","x"]])", false},
        LabelReadCase{"positional_one", R"([["a"]])", false},
        LabelReadCase{"repeated_key", R"([{"id":"a","id":"b","name":"N"}])", false},
        LabelReadCase{"missing_name", R"([{"id":"a"}])", false},
        LabelReadCase{"trailing_text", "[] []", false},
        LabelReadCase{"object_root", R"({"labels":[]})", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(labels_file, WritesCompactObjectsInListOrder) {
    EXPECT_EQ(write_labels_json({}), "[]");
    const std::vector<Label> two{{"b", "Zwei \"2\"", "red"}, {"a", "Eins", "slate"}};
    EXPECT_EQ(write_labels_json(two),
              R"([{"id":"b","name":"Zwei \"2\"","color":"red"},{"id":"a","name":"Eins","color":"slate"}])");
    // Reading back gives the same order, "b" before "a": neither direction sorts the labels.
    EXPECT_EQ(*read_labels_json(write_labels_json(two)), two);
}

class labels_store : public LibraryTest {
protected:
    static void store(const std::vector<Label>& labels) { ASSERT_TRUE(save_labels(labels)); }
    // Saves the recording with exactly these labels, whether or not the label file knows them; the
    // tests rely on that to set up leftover labels.
    static Vorgang saved_with(Strings labels) {
        Vorgang v = dictation();
        v.labels = std::move(labels);
        EXPECT_TRUE(save_vorgang(v));
        return v;
    }
    // Reads the labels from the stored record, not from the index row, which is checked separately
    // where it matters.
    static Strings labels_of(const std::string& id) { return load_vorgang(id)->labels; }
};

// No label file means that no label is known. An edit then removes "a" and "b" as leftovers, and
// the "a" it was asked to add is not accepted either.
TEST_F(labels_store, MissingFileReadsEmptyAndEditingThenDropsEveryLabel) {
    auto none = load_labels();
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    const Vorgang v = saved_with({"a", "b"});
    ASSERT_TRUE(edit_vorgang_labels(Strings{v.id}, Strings{"a"}, {}));
    EXPECT_TRUE(labels_of(v.id).empty());
}

TEST_F(labels_store, EditKeepsExistingUnremovedLabelsThenAppendsNewOnesOnce) {
    store({{"a", "A"}, {"c", "C"}, {"d", "D"}});
    // b is no longer in the label file.
    const Vorgang v = saved_with({"a", "b", "c"});
    // From a, b, c: "a" is removed, "b" is dropped as unknown, and "c" stays and is not added
    // twice. Then "d" is appended once although it is named twice, and "x" is ignored because the
    // label file lacks it. The result is c, d.
    ASSERT_TRUE(edit_vorgang_labels(Strings{v.id}, Strings{"c", "d", "x", "d"}, Strings{"a"}));
    EXPECT_EQ(labels_of(v.id), (Strings{"c", "d"}));
    EXPECT_EQ(index_text().find("\"labels\":[\"c\",\"d\"]") != std::string::npos, true);
}

// The edit works through the ids in order and undoes nothing: the first recording keeps its new
// label, the second id has no record and ends the run, and the third is not reached.
TEST_F(labels_store, StopsAtTheFirstRecordingThatFails) {
    store({{"a", "A"}});
    const Vorgang first = saved_with({});
    const Vorgang third = saved_with({});
    const Strings ids{first.id, new_uuid_v4_text(), third.id};
    EXPECT_EQ(edit_vorgang_labels(ids, Strings{"a"}, {}).error().code, "E-DATA-01");
    EXPECT_EQ(labels_of(first.id), Strings{"a"});
    EXPECT_TRUE(labels_of(third.id).empty());
}

// The label file is read before a recording is touched. Taking it as empty would strip every label
// from the recording, as with a missing file.
TEST_F(labels_store, UnreadableLabelFileChangesNothing) {
    const Vorgang v = saved_with({"a"});
    { std::ofstream(labels_path(), std::ios::trunc) << "not sealed"; }
    EXPECT_EQ(load_labels().error().code, "E-APP-03");
    EXPECT_EQ(edit_vorgang_labels(Strings{v.id}, {}, Strings{"a"}).error().code, "E-APP-03");
    EXPECT_EQ(labels_of(v.id), Strings{"a"});
}

TEST_F(labels_store, ModifyJournalsOnlyWhatItSaves) {
    // Cleared so that the final comparison sees just the calls made by the two edits below.
    log().clear();
    ASSERT_TRUE(modify_labels([](std::vector<Label>& l) -> Result<ListChange> {
        l.push_back({"a", "A", "red"});
        return ListChange::Save;
    }));
    ASSERT_TRUE(modify_labels([](std::vector<Label>&) -> Result<ListChange> { return ListChange::Keep; }));
    // One entry for two calls: Save reports a change of kind "folders" without an id, shown as
    // "*", and Keep reports nothing.
    EXPECT_EQ(log().calls(), Strings{"sync:folders:*"});
    EXPECT_EQ(read_plain(labels_path(), storage::labels::kLabels), R"([{"id":"a","name":"A","color":"red"}])");
}

}  // namespace
}  // namespace dovar::library_test
