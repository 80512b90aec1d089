// Transcript lines: the chosen text of each segment, speaker names and the
// merging of consecutive segments, in both interface languages.

#include "dovar/text/transcript_lines.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dovar/common/texts.hpp"

namespace dovar::text {
namespace {

using Opt = std::optional<std::string>;

// Builds a segment that lasts exactly one second. A merged line over the starts 0, 1 and 2
// therefore shows "0-3", which makes it visible which segments went into it.
Segment seg(double start, std::string text, std::optional<std::uint32_t> speaker = std::nullopt,
            Opt person = std::nullopt) {
    Segment s;
    s.start = start;
    s.end = start + 1.0;
    s.text = std::move(text);
    s.speaker = speaker;
    s.personId = std::move(person);
    return s;
}

Person person(std::string id, std::string first, std::string last) {
    Person p;
    p.id = std::move(id);
    p.firstName = std::move(first);
    p.lastName = std::move(last);
    return p;
}

// One line as "label|person|text|start-end".
std::vector<std::string> shown(const std::vector<TranscriptLine>& lines) {
    std::vector<std::string> out;
    for (const TranscriptLine& l : lines) {
        // "-" stands for a value that is not set, so it cannot be mistaken for an empty label.
        // Times are cut to whole seconds, which loses nothing with the whole numbers used here.
        out.push_back(l.label.value_or("-") + "|" + l.person.value_or("-") + "|" + l.text + "|" +
                      std::to_string(static_cast<int>(l.start)) + "-" + std::to_string(static_cast<int>(l.end)));
    }
    return out;
}

// Runs each case once per interface language. The language is a global setting, so the fixture
// puts back the earlier one and later tests do not depend on what ran before.
class TranscriptLinesTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // Has to be read before the language is set, or TearDown would restore the test's own
        // choice.
        saved_ = current_ui_language();
        set_ui_language(GetParam());
    }
    // Runs after a failed assertion too, which a restoring line at the end of a test body would
    // not do after a fatal one.
    void TearDown() override { set_ui_language(saved_); }

    // "Speaker n" or "Sprecher n".
    std::string numbered(int n) const { return (GetParam() == "de" ? "Sprecher " : "Speaker ") + std::to_string(n); }

private:
    std::string saved_;
};

TEST_P(TranscriptLinesTest, Cases) {
    // "Anna" and "anna" differ only in letter case, the two Bens have equal full names but
    // different ids, and Carl has no last name.
    const std::vector<Person> people = {person("p-anna", "Anna", "Adler"), person("p-ben", "Ben", "Berg"),
                                        person("p-anna2", "anna", "Zorn"), person("p-ben2", "Ben", "Berg"),
                                        person("p-carl", "Carl", "")};
    // Carries all three texts at once, so the result shows which one wins; the blanks around the
    // edited text must disappear.
    Segment edited = seg(0, "erkannt", 0);
    edited.display = "angezeigt";
    edited.edited = "  bearbeitet ";
    Segment display_only = seg(1, "erkannt", 0);
    display_only.display = "angezeigt";
    Segment emptied = seg(2, "erkannt", 0);
    // An empty string is a value that is set, not a missing edit, so the segment is dropped
    // instead of falling back to "erkannt".
    emptied.edited = "";  // the user removed the text

    struct Case {
        std::string name;
        std::vector<Segment> segments;
        std::vector<std::string> lines;
    };
    // Speaker numbers count from 0 in a segment and from 1 in a label. A skipped segment adds
    // neither text nor time: the first case ends at 2, not 3, and "a c" closes over the blank
    // segment and spans 0-3. A person assigned to one segment does not spread to others with the
    // same speaker, hence "Carl" next to the numbered label. A segment without speaker joins the
    // line while labels are off, but stands alone unlabelled once they are on.
    const std::vector<Case> cases = {
        {"edited over display over text, an emptied segment skipped",
         {edited, display_only, emptied},
         {"-|-|bearbeitet angezeigt|0-2"}},
        {"alternating speakers",
         {seg(0, "a", 0), seg(1, "b", 1), seg(2, "c", 0)},
         {numbered(1) + "|-|a|0-1", numbered(2) + "|-|b|1-2", numbered(1) + "|-|c|2-3"}},
        {"one speaker, nobody assigned: one unlabelled line",
         {seg(0, "a", 3), seg(1, "b", 3), seg(2, "c")},
         {"-|-|a b c|0-3"}},
        {"one person among one unassigned speaker",
         {seg(0, "Hallo", 0, "p-carl"), seg(1, "Hi", 0), seg(2, "Na?", 0)},
         {"Carl|Carl|Hallo|0-1", numbered(1) + "|-|Hi Na?|1-3"}},
        {"same first name in another letter case: full names",
         {seg(0, "a", 0, "p-anna"), seg(1, "b", 1, "p-anna2"), seg(2, "c", 2, "p-carl")},
         {"Anna Adler|Anna Adler|a|0-1", "anna Zorn|anna Zorn|b|1-2", "Carl|Carl|c|2-3"}},
        {"a white-space-only segment does not break a line",
         {seg(0, "a", 0), seg(1, " \t\n", 1), seg(2, "c", 0), seg(3, "d", 1)},
         {numbered(1) + "|-|a c|0-3", numbered(2) + "|-|d|3-4"}},
        {"two people with equal display names share a line",
         {seg(0, "a", 0, "p-ben"), seg(1, "b", 1, "p-ben2")},
         {"Ben Berg|Ben Berg|a b|0-2"}},
        {"an unknown person falls back to the numbered label",
         {seg(0, "a", 0, "p-gone"), seg(1, "b", 1), seg(2, "c", std::nullopt, "p-gone")},
         {numbered(1) + "|-|a|0-1", numbered(2) + "|-|b|1-2", "-|-|c|2-3"}},
        {"no segments", {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(transcript_lines(c.segments, people)), c.lines) << c.name;
}

INSTANTIATE_TEST_SUITE_P(UiLanguages, TranscriptLinesTest, ::testing::Values("en", "de"));

// The person's id rides along with the display name, so that users can group
// lines by person without matching names back; two people shown alike keep the
// first one's id for their shared line.
TEST(TranscriptLinePersonId, SetExactlyWithThePerson) {
    const std::vector<Person> people = {person("p-ben", "Ben", "Berg"), person("p-ben2", "Ben", "Berg"),
                                        person("p-carl", "Carl", "")};
    // Five segments give four lines: "d" and "e" are both shown as "Ben Berg" and merge under the
    // id "p-ben". The id "p-gone" is not in the list, so its line carries neither name nor id.
    const auto lines =
        transcript_lines(std::vector<Segment>{seg(0, "a", 0, "p-carl"), seg(1, "b", 1), seg(2, "c", 2, "p-gone"),
                                              seg(3, "d", 3, "p-ben"), seg(4, "e", 4, "p-ben2")},
                         people);
    std::vector<std::string> ids;
    for (const TranscriptLine& l : lines) {
        // Name and id must be set together or not at all, also for lines that have only a numbered
        // label.
        EXPECT_EQ(l.person.has_value(), l.person_id.has_value()) << l.text;
        ids.push_back(l.person_id.value_or("-"));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"p-carl", "-", "-", "p-ben"}));
}

TEST(SpeakerDisplayNames, OnlyReferredPeopleByFirstNameUnlessShared) {
    // First names are compared without regard to letter case, so "Eva" and "EVA" both need their
    // last names while "Ida" does not. The id "unknown" has no person and gets no entry.
    const std::vector<Person> people = {person("b", "Eva", "Ernst"), person("a", "EVA", "Adam"),
                                        person("c", "Ida", "Igel"), person("d", "Ole", "Ohm")};
    const std::vector<Segment> segments = {seg(0, "x", 0, "a"), seg(1, "y", 0, "b"), seg(2, "z", 0, "c"),
                                           seg(3, "w", 0, "unknown")};
    // "d" is never referred to, so nobody shares a first name with it.
    EXPECT_EQ(speaker_display_names(segments, people),
              (DisplayNames{{"a", "EVA Adam"}, {"b", "Eva Ernst"}, {"c", "Ida"}}));
}

TEST(DistinctSegmentSpeakers, WhenLabelsAreShown) {
    // Two different speaker numbers or a person id are enough for labels. A segment with neither
    // does not count as a second speaker, and an empty list has none.
    EXPECT_FALSE(distinct_segment_speakers(std::vector<Segment>{}));
    EXPECT_FALSE(distinct_segment_speakers(std::vector<Segment>{seg(0, "a", 2), seg(1, "b", 2), seg(2, "c")}));
    EXPECT_TRUE(distinct_segment_speakers(std::vector<Segment>{seg(0, "a", 2), seg(1, "b", 0)}));
    EXPECT_TRUE(distinct_segment_speakers(std::vector<Segment>{seg(0, "a", 2), seg(1, "b", std::nullopt, "x")}));
}

TEST(SegmentSpeakerLabel, LargestSpeakerNumber) {
    // This test does not use the fixture, so it saves and restores the language itself. The checks
    // in between are non-fatal, which lets the last line run even when one fails.
    const std::string saved = current_ui_language();
    set_ui_language("en");
    // The largest 32-bit value. The label adds 1, so the sum needs a wider type: in 32 bits it
    // would wrap around to "Speaker 0".
    const Segment s = seg(0, "a", 4294967295u);
    EXPECT_EQ(segment_speaker_label(s, {}, true), (SpeakerLabel{"Speaker 4294967296", std::nullopt, std::nullopt}));
    // With the last argument false the label stays empty, although the segment has a speaker.
    EXPECT_EQ(segment_speaker_label(s, {}, false), SpeakerLabel{});
    set_ui_language(saved);
}

}  // namespace
}  // namespace dovar::text
