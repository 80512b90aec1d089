/*
 * Checks how recording types are read, repaired, cached and written. Loading merges the stored
 * list with three built-in types, which exist even without a file, and keeps the result in a
 * cache. A save must update file and cache together or neither. Tests that write the file directly
 * therefore do so before the first load, or drop the cache afterwards. The remaining tests fix the
 * JSON form, the order of the listing, the localised texts and the safety of concurrent changes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "dovar/common/texts.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/storage/cache_drop.hpp"
#include "type_fixture.h"

namespace dovar {
namespace {

using library_test::TypeTest;

class types_store : public TypeTest {};

// Joins the ids in list order with a comma after each, so one comparison checks count, order and
// content.
std::string ids_of(const std::vector<RecordingType>& types) {
    std::string out;
    for (const auto& t : types) out += t.id + ",";
    return out;
}

TEST_F(types_store, no_file_gives_the_builtins_and_writes_nothing) {
    auto types = load_recording_types();
    ASSERT_TRUE(types.has_value());
    ASSERT_EQ(types->size(), 3u);
    EXPECT_EQ(ids_of(*types), "dictation,note,meeting,");
    EXPECT_EQ((*types)[0].color, "slate");
    EXPECT_EQ((*types)[1].color, "amber");
    EXPECT_EQ((*types)[2].color, "blue");
    EXPECT_EQ((*types)[1].triggers, (std::vector<std::string>{"Notiz an mich", "kurze Notiz"}));
    EXPECT_EQ((*types)[2].base, RecordingCategory::Meeting);
    for (const auto& t : *types) EXPECT_TRUE(t.builtin);
    // Loading alone must not create the file; the built-in types are supplied in memory.
    EXPECT_FALSE(std::filesystem::exists(recording_types_path()));
}

TEST_F(types_store, stored_type_takes_defaults_and_builtins_follow) {
    write_types_plain(R"({"types":[{"id":"x"}]})");
    auto types = load_recording_types();
    ASSERT_TRUE(types.has_value());
    // Stored types keep their place at the front, and built-in types missing from the file are
    // appended in their fixed order.
    EXPECT_EQ(ids_of(*types), "x,dictation,note,meeting,");
    RecordingType expected;
    expected.id = "x";
    EXPECT_EQ((*types)[0], expected);
}

// For a built-in type the name, base, deleted flag and builtin flag are set by the program,
// whatever the file says. Only the parts a user may adjust, here colour and triggers, are taken
// over.
TEST_F(types_store, stored_builtin_is_repaired_but_keeps_its_colour_and_triggers) {
    write_types_plain(
        R"({"types":[{"id":"dictation","name":"Mine","color":"red","base":"note","triggers":["t1"],"deleted":true}]})");
    const RecordingType d = type_by_id("dictation");
    EXPECT_EQ(d.name, "");
    EXPECT_EQ(d.base, RecordingCategory::Dictation);
    EXPECT_FALSE(d.deleted);
    EXPECT_TRUE(d.builtin);
    EXPECT_EQ(d.color, "red");
    EXPECT_EQ(d.triggers, std::vector<std::string>{"t1"});
}

TEST_F(types_store, reader_rules) {
    // Accepted are unknown keys, a missing list, German base words, and records written as arrays
    // with the values in the writer's key order, where 5 is updatedMs. Refused are an unknown base
    // word, a missing id, a repeated key and text after the end.
    struct Case {
        const char* json;
        const char* ids;  // nullptr: E-APP-03
    } cases[] = {
        {R"({"types":[],"other":1})", "dictation,note,meeting,"},
        {R"({})", "dictation,note,meeting,"},
        {R"([[["u","U","teal","","diktat",[],"",null,null,null,[null,[],[]],false,5,false]]])",
         "u,dictation,note,meeting,"},
        {R"({"types":[{"id":"u","base":"notiz","unknown":{"a":1}}]})", "u,dictation,note,meeting,"},
        {R"({"types":[{"id":"u","base":"memo"}]})", nullptr},
        {R"({"types":[{"name":"no id"}]})", nullptr},
        {R"({"types":[{"id":"u","id":"v"}]})", nullptr},
        {R"({"types":[]} x)", nullptr},
        {R"({"types":[],"types":[]})", nullptr},
    };
    for (const auto& c : cases) {
        write_types_plain(c.json);
        auto types = load_recording_types();
        if (c.ids == nullptr) {
            ASSERT_FALSE(types.has_value()) << c.json;
            EXPECT_EQ(types.error().code, "E-APP-03");
            // The caller gets the general text for the code, without details from the parser.
            EXPECT_EQ(types.error().message, app_error(ErrorCode::E_APP_03).message);
        } else {
            ASSERT_TRUE(types.has_value()) << c.json;
            EXPECT_EQ(ids_of(*types), c.ids) << c.json;
        }
    }
}

TEST_F(types_store, german_base_word_is_written_back_in_english) {
    // "diktat" is understood when reading, but saving writes "dictation", so such files change
    // over with their next save.
    write_types_plain(R"({"types":[{"id":"u","base":"diktat"}]})");
    auto types = load_recording_types();
    ASSERT_TRUE(types.has_value());
    EXPECT_EQ((*types)[0].base, RecordingCategory::Dictation);
    ASSERT_TRUE(save_recording_types(*types));
    EXPECT_NE(types_plain().find(R"("id":"u","name":"","color":"slate","description":"","base":"dictation")"),
              std::string::npos);
}

TEST_F(types_store, writer_form_and_examples) {
    RecordingType with_model;
    with_model.id = "m";
    // A model name without any vector does not count as examples, so the key is left out for this
    // type.
    with_model.examples.model = "embed-a";
    RecordingType negative;
    negative.id = "n";
    negative.examples.model = "embed-a";
    // With one list filled, both are written, the empty one as [].
    negative.examples.negative = {{0.1f, -2.5f}};
    RecordingType broken;
    broken.id = "b";
    broken.examples.model = "embed-a";
    // JSON has no form for NaN or infinity, so both are written as 0.0 and the vector keeps its
    // length.
    broken.examples.positive = {{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}};
    const std::vector<RecordingType> list = {with_model, negative, broken};
    EXPECT_EQ(recording_types_json(list),
              R"({"types":[)"
              R"({"id":"m","name":"","color":"slate","description":"","base":"note","triggers":[],"instruction":"",)"
              R"("labelId":null,"folderId":null,"autoTemplateId":null,"builtin":false,"updatedMs":0,"deleted":false},)"
              R"({"id":"n","name":"","color":"slate","description":"","base":"note","triggers":[],"instruction":"",)"
              R"("labelId":null,"folderId":null,"autoTemplateId":null,)"
              R"("examples":{"model":"embed-a","positive":[],"negative":[[0.1,-2.5]]},)"
              R"("builtin":false,"updatedMs":0,"deleted":false},)"
              R"({"id":"b","name":"","color":"slate","description":"","base":"note","triggers":[],"instruction":"",)"
              R"("labelId":null,"folderId":null,"autoTemplateId":null,)"
              R"("examples":{"model":"embed-a","positive":[[0.0,0.0]],"negative":[]},)"
              R"("builtin":false,"updatedMs":0,"deleted":false}]})");
}

TEST_F(types_store, vectors_read_back_exactly) {
    RecordingType t;
    t.id = "v";
    t.examples.model = "m";
    // Values that are hard to print exactly: an endless fraction, a number below the normal float
    // range and the largest float. Too few digits would change them on the way back.
    t.examples.positive = {{1.0f / 3.0f, 1e-38f, 3.4028235e38f, -0.0f, 0.7071068f}};
    const std::vector<RecordingType> list = {t};
    auto back = read_recording_types_json(recording_types_json(list));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].examples, t.examples);
}

TEST_F(types_store, failed_save_keeps_file_and_cache) {
    auto types = load_recording_types();
    // Puts a valid file in place first, so there is something the failed save could damage.
    ASSERT_TRUE(save_recording_types(*types));
    const std::string before = types_plain();
    log().clear();
    // A folder in the way of the temporary file makes the write fail.
    std::filesystem::create_directories(root() / "profil" / "arten.tmp" / "x");
    auto changed = *types;
    changed[0].color = "red";
    EXPECT_FALSE(save_recording_types(changed));
    // The cache must not take the new colour before the write has succeeded, or the program would
    // show a value that is lost on restart.
    EXPECT_EQ(load_recording_types()->at(0).color, "slate");
    EXPECT_EQ(types_plain(), before);
    EXPECT_EQ(type_sync_changes(), 0u);
    // With the obstacle gone, the same list saves normally, so nothing in the list itself caused
    // the failure.
    std::filesystem::remove_all(root() / "profil" / "arten.tmp");
    ASSERT_TRUE(save_recording_types(changed));
    EXPECT_EQ(load_recording_types()->at(0).color, "red");
    // One sync change for the successful save, none for the failed one.
    EXPECT_EQ(type_sync_changes(), 1u);
}

TEST_F(types_store, cache_is_kept_until_the_lock_drops_it) {
    // Connects the type cache to the lock's slot; without it, run_lock_cache_drop below would have
    // nothing to call.
    install_recording_type_services();
    ASSERT_TRUE(load_recording_types());
    // Writes past the store functions, so the cache does not learn of the new content and still
    // returns three types. After the drop, "late" and the three built-in types make four.
    ASSERT_TRUE(storage::write_sealed_file(recording_types_path(), as_bytes(R"({"types":[{"id":"late"}]})"),
                                           storage::labels::kRecordingTypes));
    EXPECT_EQ(load_recording_types()->size(), 3u);
    storage::run_lock_cache_drop(storage::LockCacheSlot::recording_types);
    EXPECT_EQ(load_recording_types()->size(), 4u);
    // The slot is global, so it is emptied again for the tests that follow.
    storage::set_lock_cache_drop(storage::LockCacheSlot::recording_types, nullptr);
}

TEST_F(types_store, listing_order_and_deleted_types_left_out) {
    write_types_plain(R"({"types":[{"id":"u1","name":"b"},{"id":"u2","name":"A"},{"id":"meeting"},)"
                      R"({"id":"u3","name":"a"},{"id":"u4","name":"c","deleted":true}]})");
    auto listed = list_active_recording_types();
    ASSERT_TRUE(listed.has_value());
    // Built-in types come first in their fixed order, even though meeting is stored between user
    // types. The others follow by name without regard to case: "A" and "a" tie and keep their
    // stored order, then comes "b".
    EXPECT_EQ(ids_of(*listed), "dictation,note,meeting,u2,u3,u1,");
    // A lookup by id treats a deleted type as absent, just as the listing does.
    EXPECT_FALSE(find_recording_type("u4").has_value());
    EXPECT_EQ(find_recording_type("u3")->name, "a");
}

TEST_F(types_store, views_and_descriptions) {
    RecordingType meeting = builtin_recording_type("meeting");
    set_ui_language("de");
    auto view = recording_type_view(meeting);
    EXPECT_EQ(view.type.name, "Meeting");
    // The length stands in for the whole text. It counts UTF-8 bytes, so an umlaut adds two.
    EXPECT_EQ(view.type.description.size(), 93u);
    EXPECT_EQ(recording_type_view(builtin_recording_type("dictation")).type.name, "Diktat");
    set_ui_language("en");
    EXPECT_EQ(recording_type_view(meeting).type.description.size(), 96u);
    EXPECT_EQ(recording_type_description(builtin_recording_type("note"), false).size(), 53u);
    EXPECT_EQ(recording_type_description(builtin_recording_type("note"), true).size(), 63u);
    EXPECT_EQ(recording_type_description(builtin_recording_type("dictation"), false).size(), 74u);
    EXPECT_EQ(recording_type_description(builtin_recording_type("dictation"), true).size(), 106u);
    meeting.description = "Own";
    // A description set by the user replaces the built-in one in both languages.
    EXPECT_EQ(recording_type_view(meeting, true).type.description, "Own");
    EXPECT_EQ(recording_type_view(meeting, false).type.description, "Own");

    RecordingType user;
    user.id = "u";
    user.name = "Kunde";
    user.examples.model = "m";
    user.examples.positive.assign(3, {1.0f});
    user.examples.negative.assign(5, {1.0f});
    std::string json;
    write_recording_type_json(recording_type_view(user, false), json);
    // The view carries no example vectors, only their number. Just the positive ones count, so 3
    // and not 8.
    EXPECT_EQ(json, R"({"id":"u","name":"Kunde","color":"slate","description":"","base":"note","triggers":[],)"
                    R"("instruction":"","labelId":null,"folderId":null,"autoTemplateId":null,"builtin":false,)"
                    R"("updatedMs":0,"deleted":false,"learned":3})");
}

TEST_F(types_store, builtin_deletion_error_texts) {
    set_ui_language("en");
    // The text is chosen when the error is made, so it follows the language set at that moment.
    EXPECT_EQ(app_error(ErrorCode::E_TYPE_01).message, "Built-in recording types cannot be deleted.");
    set_ui_language("de");
    EXPECT_EQ(app_error(ErrorCode::E_TYPE_01).message, "Eingebaute Aufnahmearten lassen sich nicht löschen.");
}

TEST_F(types_store, concurrent_changes_through_modify_lose_nothing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 5; ++i) {
                // The new type is added to the list that modify_recording_types hands in. Loading
                // and saving separately would let two threads start from the same list, and the
                // later save would drop the other's type.
                ASSERT_TRUE(modify_recording_types([&](std::vector<RecordingType>& types) -> Result<bool> {
                    RecordingType u;
                    u.id = "t" + std::to_string(t) + "-" + std::to_string(i);
                    types.push_back(u);
                    return true;
                }));
            }
        });
    }
    for (auto& th : threads) th.join();
    clear_recording_type_caches();
    // Six threads with five types each give 30, plus the three built-in ones.
    EXPECT_EQ(load_recording_types()->size(), 33u);
}

}  // namespace
}  // namespace dovar
