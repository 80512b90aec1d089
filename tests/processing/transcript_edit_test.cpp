// The transcript edit operations beneath the editor's commands: the text
// rebuilt from the segments, the index lists, and a confirmation that finds
// its suggestion gone by the time the change runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "dovar/common/json_value.hpp"
#include "dovar/library/people.hpp"
#include "dovar/processing/transcript_edits.hpp"

namespace dovar::processing {
namespace {

// Exercises transcript edits from small helpers up to a change on a stored recording. Two tests
// work on values in memory: one rebuilds a recording's text from its segments, the other reads
// JSON index lists. The fixture test saves a person and a recording, then compares the file before
// and after an assignment, so its steps must keep that order.
Segment shown(std::string text, std::optional<std::string> display = {}, std::optional<std::string> edited = {}) {
    Segment s;
    s.text = std::move(text);
    s.display = std::move(display);
    s.edited = std::move(edited);
    return s;
}

TEST(transcript_edit_text, RebuiltFromTheShownTexts) {
    struct Case {
        std::vector<Segment> segments;
        bool summary;
        std::string text;
    };
    // The shown text is the edit if there is one, then the display, then the raw text. Each is
    // trimmed and joined by one space: eins, "Zwei." and "  Drei! " give "eins Zwei. Drei!".
    const Case cases[] = {
        {{}, false, ""},
        {{shown("eins"), shown("zwei", "Zwei."), shown("drei", "Drei.", "  Drei! ")}, true, "eins Zwei. Drei!"},
        // Blank shown texts drop out; a blank correction hides a non-blank display.
        {{shown("  "), shown("a", "A.", "\t"), shown("b", " "), shown(" c\n")}, false, "c"},
        {{shown("x", "  Ähm,\u00a0ja ")}, true, "Ähm,\u00a0ja"},
    };
    for (const Case& c : cases) {
        Vorgang v;
        // A text left over from before: the empty first case must overwrite it, not leave it
        // standing.
        v.text = "alt";
        v.segments = c.segments;
        // Starts as the opposite of what is expected, so the rebuild has to write the flag both
        // ways: true with a summary, false without one.
        v.summaryStale = !c.summary;
        if (c.summary) v.summary.emplace().title = "T";
        rebuild_text_from_segments(v);
        EXPECT_EQ(v.text, c.text);
        EXPECT_EQ(v.summaryStale, c.summary);
        EXPECT_EQ(v.segments, c.segments) << "the segments stay as they are";
    }
}

TEST(transcript_edit_text, IndexLists) {
    // Order and repeats are kept, and the largest unsigned 64-bit value still fits. 1e2 is refused
    // although it equals 100: an index must be written as plain digits.
    const std::pair<std::string, std::optional<IndexList>> cases[] = {
        {"[]", IndexList{}},
        {"[3,0,3]", IndexList{3, 0, 3}},
        {"[18446744073709551615]", IndexList{18446744073709551615u}},
        {"[-1]", std::nullopt},
        {"[1.5]", std::nullopt},
        {"[1e2]", std::nullopt},
        {"[\"1\"]", std::nullopt},
        {"[null]", std::nullopt},
        {"[[1]]", std::nullopt},
        {"{\"0\":1}", std::nullopt},
        {"null", std::nullopt},
        {"2", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto value = json::parse_value(text);
        ASSERT_TRUE(value.has_value());
        auto read = read_index_list(std::move(*value));
        EXPECT_EQ(read.has_value(), expected.has_value());
        if (read && expected) {
            EXPECT_EQ(*read, *expected);
        }
        if (!read) {
            EXPECT_FALSE(read.error().message.empty());
        }
    }
}

class transcript_edit_speaker : public library_test::LibraryTest {};

// The confirmation checks the suggestion again inside the change: one taken
// or rejected meanwhile leaves the file as it is.
TEST_F(transcript_edit_speaker, AConfirmationWhoseSuggestionWentIsRefused) {
    Person anna;
    anna.id = "p-anna";
    anna.firstName = "Anna";
    ASSERT_TRUE(save_people(std::vector<Person>{anna}));
    Vorgang v = dictation("a");
    Segment s = shown("a", "A.");
    s.speaker = 0;
    v.segments = {s};
    // The index has to match the segment's speaker 0; the rejection on the next line then takes
    // the suggestion away before the confirmation arrives.
    v.speakers.emplace_back().index = 0;
    v.speakers[0].rejected = {"p-anna"};
    ASSERT_TRUE(save_vorgang(v));
    const auto path = *vorgang_path(v.id);
    auto bytes = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = bytes();
    SpeakerAssignment confirm;
    confirm.id = v.id;
    confirm.personId = "p-anna";
    confirm.remember = true;
    confirm.confirmedSuggestion = "p-anna";
    const auto answer = assign_segment_speaker(confirm);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), app_error(ErrorCode::E_DATA_01));
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(get_person_by_id("p-anna")->recordings, 0u) << "not counted";

    // Without the expectation the same assignment goes through.
    confirm.confirmedSuggestion.reset();
    // The request differs just by the dropped expectation, so the earlier refusal came from that;
    // a past rejection does not stop a person being chosen outright.
    ASSERT_TRUE(assign_segment_speaker(confirm));
    EXPECT_EQ(load_vorgang(v.id)->segments[0].personId, "p-anna");
    EXPECT_EQ(get_person_by_id("p-anna")->recordings, 1u);
}

}  // namespace
}  // namespace dovar::processing
