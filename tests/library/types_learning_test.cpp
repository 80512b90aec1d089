/*
 * Teaches types from example texts and checks what reaches the store. Each text is embedded and
 * its unit vector is added to the type's positive or negative list, together with the name of the
 * model that made it. Several tests compare the raw file before and after, because a call that
 * learns nothing must not write. Others clear the caches before reading, so that the values come
 * from the file.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dovar/library/type_learning.hpp"
#include "type_fixture.h"

namespace dovar {
namespace {

using library_test::TypeTest;

class types_learning : public TypeTest {};

TEST_F(types_learning, without_embedder_the_store_is_not_touched) {
    add_user_type("u");
    const std::string before = raw_file(recording_types_path());
    // Cleared after the type was added, so that the count of sync changes below covers the
    // learning call alone.
    log().clear();
    EXPECT_TRUE(learn_type_example("ein Text", "u", ExampleKind::Positive));
    EXPECT_EQ(raw_file(recording_types_path()), before);
    EXPECT_EQ(type_sync_changes(), 0u);
}

// A deleted type, an unknown type, blank text and a vector of the wrong size all count as success
// with nothing learned. A failed embedding request is reported as an error, and it too leaves the
// file as it was.
TEST_F(types_learning, nothing_learned_cases_write_nothing) {
    auto e = use_embedder("m", 4);
    add_user_type("gone");
    ASSERT_TRUE(delete_type_for_test("gone"));
    const std::string before = raw_file(recording_types_path());
    EXPECT_TRUE(learn_type_example("Text", "gone", ExampleKind::Positive));
    EXPECT_TRUE(learn_type_example("Text", "unknown", ExampleKind::Positive));
    EXPECT_TRUE(learn_type_example("   ", "note", ExampleKind::Positive));
    e->set_vector("Text", {1.0f, 2.0f});  // wrong size
    EXPECT_TRUE(learn_type_example("Text", "note", ExampleKind::Positive));
    EXPECT_EQ(raw_file(recording_types_path()), before);
    e->set_failing(true);
    EXPECT_EQ(learn_type_example("Text", "note", ExampleKind::Positive).error().code, "E-LLM-01");
    EXPECT_EQ(raw_file(recording_types_path()), before);
}

TEST_F(types_learning, fifty_first_example_drops_the_oldest) {
    auto e = use_embedder("m", 4);
    ASSERT_TRUE(learn_type_example("neg", "note", ExampleKind::Negative));
    for (int i = 0; i < 51; ++i) {
        std::vector<float> v(4, 0.0f);
        // Starts at 1 because a zero vector has no direction and could not be scaled to unit
        // length. The 51 inputs differ in length only, so each is stored as {1, 0, 0, 0}.
        v[0] = static_cast<float>(i + 1);
        e->set_vector("text" + std::to_string(i), v);
        ASSERT_TRUE(learn_type_example("text" + std::to_string(i), "note", ExampleKind::Positive));
    }
    clear_recording_type_caches();
    const RecordingType note = type_by_id("note");
    ASSERT_EQ(note.examples.positive.size(), 50u);
    EXPECT_EQ(note.examples.positive.front(), (std::vector<float>{1, 0, 0, 0}));  // unit length: the second text
    // The limit of 50 holds for each list by itself: the negative example was learned first and is
    // still there after 51 positive ones.
    EXPECT_EQ(note.examples.negative.size(), 1u);
    EXPECT_EQ(note.examples.model, "m");
    // Learning does not stamp the type, unlike an edit or a reset. Profiles are cached by
    // updatedMs, so they stay valid while examples are added.
    EXPECT_EQ(note.updatedMs, 0u);
    EXPECT_EQ(recording_type_view(note).learned, 50u);
}

// Examples are not compared with those already stored, so repeating a text gives it more weight.
TEST_F(types_learning, same_text_twice_stores_two_vectors) {
    use_embedder("m", 4);
    ASSERT_TRUE(learn_type_example("gleich", "meeting", ExampleKind::Positive));
    ASSERT_TRUE(learn_type_example("gleich", "meeting", ExampleKind::Positive));
    const auto ex = type_by_id("meeting").examples;
    ASSERT_EQ(ex.positive.size(), 2u);
    EXPECT_EQ(ex.positive[0], ex.positive[1]);
}

TEST_F(types_learning, a_new_model_empties_both_lists) {
    use_embedder("old", 4);
    ASSERT_TRUE(learn_type_example("a", "note", ExampleKind::Positive));
    ASSERT_TRUE(learn_type_example("b", "note", ExampleKind::Negative));
    ASSERT_TRUE(learn_type_example("c", "meeting", ExampleKind::Positive));
    use_embedder("new", 4);
    // Vectors from different models cannot be compared, so the first example under "new" drops
    // everything learned under "old". Learning a negative one empties the positive list as well,
    // and the single negative left is "d".
    ASSERT_TRUE(learn_type_example("d", "note", ExampleKind::Negative));
    const auto note = type_by_id("note").examples;
    EXPECT_EQ(note.model, "new");
    EXPECT_TRUE(note.positive.empty());
    EXPECT_EQ(note.negative.size(), 1u);
    // The change is made type by type: meeting keeps its old examples until something is learned
    // for it.
    EXPECT_EQ(type_by_id("meeting").examples.model, "old");
}

TEST_F(types_learning, reset_forgets_examples_and_stamps_the_type) {
    use_embedder("m", 4);
    ASSERT_TRUE(learn_type_example("a", "note", ExampleKind::Positive));
    FakeClock clock(777);
    auto reset = reset_type_learning("note", clock);
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(reset->updatedMs, 777u);
    EXPECT_EQ(reset->examples, Examples{});
    EXPECT_EQ(recording_type_view(*reset).learned, 0u);
    // A type without examples is written without the key at all.
    EXPECT_EQ(types_plain().find("\"examples\""), std::string::npos);
    EXPECT_EQ(reset_type_learning("unknown", clock).error().code, "E-DATA-01");
}

// Two threads teach different types while a third edits a built-in one. All share one file, so
// reading, changing and writing must happen as one step; otherwise a thread would write back an
// older list and erase the others' work.
TEST_F(types_learning, concurrent_learning_and_an_editor_save_lose_nothing) {
    use_embedder("m", 4);
    add_user_type("u1");
    add_user_type("u2");
    std::vector<std::thread> threads;
    for (const char* id : {"u1", "u2"}) {
        threads.emplace_back([id] {
            for (int i = 0; i < 10; ++i) ASSERT_TRUE(learn_type_example("text " + std::to_string(i), id, ExampleKind::Positive));
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(modify_recording_types([&](std::vector<RecordingType>& types) -> Result<bool> {
                for (auto& t : types) {
                    if (t.id == "note") t.triggers.push_back("edit " + std::to_string(i));
                }
                return true;
            }));
        }
    });
    for (auto& t : threads) t.join();
    clear_recording_type_caches();
    EXPECT_EQ(type_by_id("u1").examples.positive.size(), 10u);
    EXPECT_EQ(type_by_id("u2").examples.positive.size(), 10u);
    // The two built-in triggers plus the ten added here.
    EXPECT_EQ(type_by_id("note").triggers.size(), 12u);
}

}  // namespace
}  // namespace dovar
