/*
 * Replaces or removes a person's id across stored recordings and checks what is left in the
 * segments and speakers. The fixture saves one recording that names A in several places and a
 * second that names only C, then empties the call log so that a test sees just its own effects.
 * Tests load the recordings again after the call and count saves by their log entries. The last
 * test turns to the people list itself.
 */
#include "dovar/library/people_routines.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dovar/library/people.hpp"
#include "library_fixture.h"
#include "../support/segments.h"

namespace dovar {
namespace {

using library_test::LibraryTest;

using test_support::said;

Person named_person(std::string id, std::string first) {
    Person p;
    p.id = std::move(id);
    p.firstName = std::move(first);
    return p;
}

class speaker_people_routines : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // Speaker 1 suggests A, speaker 0 has rejected A and B, segments name A and C.
        Vorgang v = dictation();
        v.segments = {said("a", 1, "A"), said("b", 0, "C"), said("c", 1, "A")};
        // A stands twice in the rejected list, so handling only the first match would leave one
        // behind: removing A must give {B}, not {B, A}.
        v.speakers = {SpeakerInfo{0, std::nullopt, std::nullopt, std::nullopt, {"A", "B", "A"}},
                      SpeakerInfo{1, std::string("A"), 0.8f, SpeakerLevel::Likely, {}}};
        ASSERT_TRUE(save_vorgang(v));
        named_ = v.id;
        Vorgang other = dictation("andere");
        other.segments = {said("x", 0, "C")};
        ASSERT_TRUE(save_vorgang(other));
        other_ = other.id;
        log().clear();
    }

    // Reads the file as stored, without decoding it, so the comparison covers the bytes on disk
    // and not just the loaded fields.
    static std::string bytes_of(std::string_view id) {
        std::ifstream in(*vorgang_path(id), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    Vorgang named() {
        auto v = load_vorgang(named_);
        EXPECT_TRUE(v.has_value());
        return v ? *v : Vorgang{};
    }
    std::size_t saves() {
        std::size_t n = 0;
        // The colon matters: entries such as "search-forget:" also begin with "search" but stand
        // for no save.
        for (const auto& c : log().calls()) n += c.starts_with("search:");
        return n;
    }

    std::string named_, other_;
};

TEST_F(speaker_people_routines, removing_a_person_clears_every_mention) {
    const std::string other_before = bytes_of(other_);
    ASSERT_TRUE(reassign_person_in_recordings("A", std::nullopt));
    const Vorgang v = named();
    EXPECT_EQ(v.segments[0].personId, std::nullopt);
    EXPECT_EQ(v.segments[1].personId, "C");
    EXPECT_EQ(v.segments[2].personId, std::nullopt);
    EXPECT_EQ(v.speakers[1].suggestion, std::nullopt);
    // Probability and level describe the suggestion, so they are reset along with it. A
    // reassignment keeps both.
    EXPECT_EQ(v.speakers[1].probability, 0.0f);
    EXPECT_EQ(v.speakers[1].level, std::nullopt);
    EXPECT_EQ(v.speakers[0].rejected, std::vector<std::string>{"B"});
    // The recording that never named A is neither rewritten nor saved.
    EXPECT_EQ(bytes_of(other_), other_before);
    // A is named five times in the recording, yet all the changes go out in one save.
    EXPECT_EQ(saves(), 1u);
}

TEST_F(speaker_people_routines, reassigning_moves_mentions_and_rejections) {
    struct Case {
        const char* to;
        std::vector<std::string> rejected;  // speaker 0 afterwards
    };
    // B is already rejected: it stays once. D is new: it takes A's place at the end.
    const Case cases[] = {{"B", {"B"}}, {"D", {"B", "D"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        // The first case leaves no A in its recordings, so each case stores fresh ones and named_
        // moves to the new id.
        SetUp();
        ASSERT_TRUE(reassign_person_in_recordings("A", std::string_view(c.to)));
        const Vorgang v = named();
        EXPECT_EQ(v.segments[0].personId, c.to);
        EXPECT_EQ(v.segments[2].personId, c.to);
        EXPECT_EQ(v.speakers[1].suggestion, c.to);
        EXPECT_EQ(v.speakers[1].probability, 0.8f);
        EXPECT_EQ(v.speakers[1].level, SpeakerLevel::Likely);
        EXPECT_EQ(v.speakers[0].rejected, c.rejected);
        TearDown();
    }
}

TEST_F(speaker_people_routines, an_unreadable_recording_is_skipped) {
    // The routine meets this file on its way through the recordings; it must still succeed and
    // change the readable one.
    write_record_text(other_, "not a record");
    ASSERT_TRUE(reassign_person_in_recordings("A", std::string_view("B")));
    EXPECT_EQ(named().segments[0].personId, "B");
    // Nobody named: nothing is saved.
    log().clear();
    ASSERT_TRUE(reassign_person_in_recordings("nobody", std::nullopt));
    EXPECT_EQ(saves(), 0u);
}

TEST_F(speaker_people_routines, remove_person_saves_also_for_an_unknown_id) {
    // Two entries share the id "a"; one removal must take both, leaving only b.
    ASSERT_TRUE(save_people(std::vector<Person>{named_person("a", "A"), named_person("b", "B"), named_person("a", "A2")}));
    log().clear();
    ASSERT_TRUE(remove_person("a"));
    auto left = load_people();
    ASSERT_TRUE(left.has_value());
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0].id, "b");
    ASSERT_TRUE(remove_person("zzz"));
    const auto calls = log().calls();
    // One entry per call: removing "zzz" changes nobody but is still announced.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sync:person:*"), 2);
}

}  // namespace
}  // namespace dovar
