// The folder file, the tree operations and moving recordings between folders.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/phc.hpp"
#include "dovar/common/uuid.hpp"
#include "library_fixture.h"

namespace dovar::library_test {
namespace {

// Name, colour and creation time are fixed or left at their defaults, so tests can compare against
// complete JSON text. The id is copied rather than moved because the name is built from it as
// well.
StoredFolder folder(std::string id, std::optional<std::string> parent = std::nullopt,
                    std::optional<std::string> hash = std::nullopt) {
    StoredFolder f;
    f.id = id;
    f.name = "Name " + id;
    f.parentId = std::move(parent);
    f.lockHash = std::move(hash);
    f.createdMs = 7;
    return f;
}

// `count` matters only for input that is accepted; it stays 0 for empty lists and for refused
// input.
struct ReadCase {
    const char* name;
    const char* json;
    bool ok;
    std::size_t count = 0;
};

// Shows the case name in GoogleTest's output instead of the struct's raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class FolderFileRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FolderFileRead, FollowsTheReadingRules) {
    const auto& c = GetParam();
    auto read = read_folders_json(c.json);
    // Must be an ASSERT: if the outcome is not the expected one, the count or the error below
    // would be compared for the wrong kind of case.
    ASSERT_EQ(read.has_value(), c.ok) << c.json;
    if (read) {
        EXPECT_EQ(read->size(), c.count);
    } else {
        // Every refusal gives the same error, whatever rule was broken.
        EXPECT_EQ(read.error(), app_error(ErrorCode::E_APP_03));
    }
}

// The root may be an array holding just the folder list, but a folder itself must be an object. A
// repeated key is refused even when the key is unknown, while a single unknown key is ignored. A
// colour may be missing but not null. After the end only white space may follow.
INSTANTIATE_TEST_SUITE_P(
    folders_file, FolderFileRead,
    ::testing::Values(
        ReadCase{"empty", R"({"folders":[]})", true},
        ReadCase{"other_root_key", R"({"folders":[],"other":1})", true},
        ReadCase{"folders_twice", R"({"folders":[],"folders":[]})", false},
        ReadCase{"no_folders", R"({"other":[]})", false},
        ReadCase{"positional_root", R"([[{"id":"a","name":"A","createdMs":1}]])", true, 1},
        ReadCase{"positional_root_two_elements", R"([[],[]])", false},
        ReadCase{"folder_as_array", R"({"folders":[["a","A",null,"slate",1,null]]})", false},
        ReadCase{"repeated_key", R"({"folders":[{"id":"a","id":"b","name":"A","createdMs":1}]})", false},
        ReadCase{"repeated_unknown_key", R"({"folders":[{"id":"a","x":1,"x":2,"name":"A","createdMs":1}]})", false},
        ReadCase{"missing_created", R"({"folders":[{"id":"a","name":"A"}]})", false},
        ReadCase{"negative_created", R"({"folders":[{"id":"a","name":"A","createdMs":-1}]})", false},
        ReadCase{"color_null", R"({"folders":[{"id":"a","name":"A","createdMs":1,"color":null}]})", false},
        ReadCase{"trailing_text", R"({"folders":[]} x)", false},
        ReadCase{"trailing_space", "{\"folders\":[]}  \n", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(folders_file, ReadsDefaultsAndTakesTheHashFromHashAlone) {
    // The first folder has only "lockHash" and the second has both keys, with "lockHash" null.
    // This shows that "lockHash" neither sets a hash nor clears the one given by "hash".
    auto read = read_folders_json(
        R"({"folders":[{"name":"A","id":"a","createdMs":3,"parentId":null,"lockHash":"$argon2id$x"},)"
        R"({"id":"b","name":"B","parentId":"a","color":"red","createdMs":4,"hash":"H","lockHash":null,"extra":[1]}]})");
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), 2u);
    // The colour is missing in the input, so the default is filled in and then written out below.
    EXPECT_EQ((*read)[0].color, "slate");
    EXPECT_FALSE((*read)[0].parentId.has_value());
    EXPECT_FALSE((*read)[0].lockHash.has_value());
    EXPECT_EQ((*read)[1].parentId, "a");
    EXPECT_EQ((*read)[1].lockHash, "H");
    // Written back: "hash": null and never "lockHash".
    EXPECT_EQ(write_folders_json(*read),
              R"({"folders":[{"id":"a","name":"A","parentId":null,"color":"slate","createdMs":3,"hash":null},)"
              R"({"id":"b","name":"B","parentId":"a","color":"red","createdMs":4,"hash":"H"}]})");
    EXPECT_EQ(write_folders_json({}), R"({"folders":[]})");
}

TEST(folders_tree, WalksAreBoundedOnAnyList) {
    // A folder counts as within itself, even when the list doesn't contain it.
    EXPECT_TRUE(folder_is_within({}, "x", "x"));
    EXPECT_FALSE(folder_is_within({}, "x", "y"));
    // A and B are each other's parent.
    const std::vector<StoredFolder> loop{folder("A", "B"), folder("B", "A")};
    EXPECT_FALSE(folder_is_within(loop, "C", "A"));
    EXPECT_TRUE(folder_is_within(loop, "B", "A"));
    // Each folder appears once, although the loop leads back to the start.
    EXPECT_EQ(folder_subtree_ids(loop, "A"), (std::unordered_set<std::string>{"A", "B"}));

    // The root itself missing: folders whose chain reaches it.
    const std::vector<StoredFolder> orphans{folder("c1", "gone"), folder("c2", "c1"), folder("d")};
    // "c2" reaches the missing id through "c1". The missing id itself is left out of the result,
    // since no folder in the list has it.
    EXPECT_EQ(folder_subtree_ids(orphans, "gone"), (std::unordered_set<std::string>{"c1", "c2"}));
    EXPECT_TRUE(folder_subtree_ids(orphans, "nothing").empty());
}

class folders_store : public LibraryTest {};

TEST_F(folders_store, MissingFileOrFolderAtThePathReadsEmpty) {
    auto none = load_folders();
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    // Puts a directory where the file should be. It is read like a missing file, as an empty list
    // and not as an error.
    std::filesystem::create_directories(folders_path());
    auto dir = load_folders();
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(dir->empty());
}

TEST_F(folders_store, ModifySavesSealedAndJournalsAfterTheLock) {
    // The hook tries the store's lock at the moment the change is reported and logs whether it was
    // free. A hook that reads folders or starts a sync could otherwise wait on a lock its caller
    // still holds. The lock is given back at once so the next change is not blocked.
    storage::set_sync_change_hook([this](storage::ObjectKind kind, std::optional<std::string_view>) {
        const bool free = folder_store_lock().try_lock();
        if (free) folder_store_lock().unlock();
        log().add(std::string(storage::object_kind_name(kind)) + (free ? ":free" : ":held"));
    });
    ASSERT_TRUE(modify_folders([](std::vector<StoredFolder>& f) -> Result<ListChange> {
        f.push_back(folder("a"));
        return ListChange::Save;
    }));
    // Keep counts as success but writes and reports nothing.
    ASSERT_TRUE(modify_folders([](std::vector<StoredFolder>&) -> Result<ListChange> { return ListChange::Keep; }));
    auto failed = modify_folders([](std::vector<StoredFolder>& f) -> Result<ListChange> {
        // The list is emptied before the error is returned, so the folder found below proves that
        // changes made by a failing callback are thrown away.
        f.clear();
        return fail(ErrorCode::E_DATA_01);
    });
    EXPECT_EQ(failed.error(), app_error(ErrorCode::E_DATA_01));
    // One entry for three calls: only the one that returned Save is reported.
    EXPECT_EQ(log().calls(), (std::vector<std::string>{"folders:free"}));
    // Reads the file through its sealing label, which checks the content on disk apart from
    // load_folders.
    EXPECT_EQ(read_plain(folders_path(), storage::labels::kFolders),
              R"({"folders":[{"id":"a","name":"Name a","parentId":null,"color":"slate","createdMs":7,"hash":null}]})");
    auto loaded = load_folders();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, std::vector<StoredFolder>{folder("a")});
}

TEST_F(folders_store, MovesRecordingsInOrderAndStopsAtTheFirstFailure) {
    ASSERT_TRUE(save_folders(std::vector<StoredFolder>{folder("t")}));
    Vorgang a = dictation();
    Vorgang c = dictation();
    ASSERT_TRUE(save_vorgang(a));
    ASSERT_TRUE(save_vorgang(c));
    // The unknown id stands between two valid ones, so the test sees both what happens before a
    // failure and what happens after it.
    const std::vector<std::string> ids{a.id, new_uuid_v4_text(), c.id};
    auto moved = move_vorgaenge_to_folder(ids, std::string("t"));
    EXPECT_EQ(moved.error().code, "E-DATA-01");
    // The move of "a" is kept although the whole call fails: nothing is rolled back, and "c" is
    // never reached.
    EXPECT_EQ(load_vorgang(a.id)->folderId, "t");
    EXPECT_FALSE(load_vorgang(c.id)->folderId.has_value());

    EXPECT_EQ(move_vorgaenge_to_folder(std::vector<std::string>{c.id}, std::string("nope")).error().code, "E-DATA-01");
    // No target folder means moving the recording out to the top level.
    ASSERT_TRUE(move_vorgaenge_to_folder(std::vector<std::string>{a.id}, std::nullopt));
    EXPECT_FALSE(load_vorgang(a.id)->folderId.has_value());
}

TEST_F(folders_store, AMoveOfManySavesEachRecordingOnceAndListsWhatMovedBeforeAFailure) {
    ASSERT_TRUE(save_folders(std::vector<StoredFolder>{folder("t")}));
    Vorgang a = dictation();
    Vorgang b = dictation();
    Vorgang c = dictation();
    for (const Vorgang* v : {&a, &b, &c}) ASSERT_TRUE(save_vorgang(*v));
    // Saving the three recordings has already logged entries, which would spoil the counts below.
    log().clear();
    // "a" and "b" are named twice before the unknown id, and "c" stands after it, so repeats and
    // the stop at a failure are tested in one call.
    const std::vector<std::string> ids{a.id, b.id, a.id, b.id, new_uuid_v4_text(), c.id};
    EXPECT_EQ(move_vorgaenge_to_folder(ids, std::string("t")).error().code, "E-DATA-01");

    auto rows = load_index();
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 3u);
    for (const IndexEntry& row : *rows) {
        // Exactly "a" and "b" must have a folder in the index, even though the call failed. The
        // next line checks that each record agrees with its row, so the index is brought up to
        // date for what moved before the error.
        EXPECT_EQ(row.folderId.has_value(), row.id != c.id) << row.id;
        EXPECT_EQ(load_vorgang(row.id)->folderId, row.folderId);
    }
    const auto calls = log().calls();
    for (const Vorgang* v : {&a, &b}) {
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "sync:recording:" + v->id), 1) << "once, however often named";
    }
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sync:recording:" + c.id), 0);
    // Covers the failing path too: none of the logged calls was made while the lock was held.
    EXPECT_TRUE(log().lock_was_always_free());
}

}  // namespace
}  // namespace dovar::library_test
