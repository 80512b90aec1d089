/*
 * Builds the readable transcript from recorded segments. Display names and the decision whether to
 * number speakers are worked out once over all segments; each segment then gets its text and
 * label, and neighbours with the same label are joined into one line.
 */
#include "dovar/text/transcript_lines.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "dovar/common/texts.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::text {
namespace {

// Folds A to Z only: "ANNA" equals "anna", but "Ä" and "ä" differ.
bool equals_ascii_nocase(std::string_view a, std::string_view b) noexcept {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// First name, a blank and last name, trimmed.
std::string full_name(const Person& person) {
    // The trimmed view points into a temporary, so it is copied within the same expression.
    // Trimming also removes the blank left when one of the names is empty.
    return std::string(trim_white_space(person.firstName + " " + person.lastName));
}

const std::string& chosen_text(const Segment& segment) {
    // An edited text wins even when it is empty, and the segment then yields no line.
    if (segment.edited) return *segment.edited;
    if (segment.display) return *segment.display;
    return segment.text;
}

}  // namespace

DisplayNames speaker_display_names(std::span<const Segment> segments, std::span<const Person> people) {
    std::vector<const Person*> taken;
    for (const Person& person : people) {
        // Only people the segments refer to take part, so an unused namesake does not force a full
        // name.
        const bool referred =
            std::ranges::any_of(segments, [&](const Segment& s) { return s.personId && *s.personId == person.id; });
        if (referred) taken.push_back(&person);
    }
    DisplayNames names;
    for (const Person* person : taken) {
        const auto same_first = std::ranges::count_if(
            taken, [&](const Person* other) { return equals_ascii_nocase(other->firstName, person->firstName); });
        // The count includes the person itself, so 1 means the first name is unique; two people
        // called Anna both get their full names.
        names.insert_or_assign(person->id, same_first == 1 ? person->firstName : full_name(*person));
    }
    return names;
}

// Also true for a single speaker as soon as any segment is assigned to a person.
bool distinct_segment_speakers(std::span<const Segment> segments) {
    std::vector<std::uint32_t> speakers;
    for (const Segment& s : segments) {
        if (s.speaker) speakers.push_back(*s.speaker);
    }
    // unique removes only adjacent duplicates, hence the sort.
    std::ranges::sort(speakers);
    if (std::unique(speakers.begin(), speakers.end()) - speakers.begin() >= 2) return true;
    return std::ranges::any_of(segments, [](const Segment& s) { return s.personId.has_value(); });
}

// A person missing from names falls through to the number, and without numbering the label stays
// empty.
SpeakerLabel segment_speaker_label(const Segment& segment, const DisplayNames& names, bool numbered) {
    if (segment.personId) {
        if (const auto it = names.find(*segment.personId); it != names.end()) {
            return {it->second, it->second, *segment.personId};
        }
    }
    if (numbered && segment.speaker) {
        // Speakers count from 0 and labels from 1; widening first keeps the largest 32-bit number
        // from wrapping to 0.
        const std::string n = std::to_string(std::uint64_t{*segment.speaker} + 1);
        return {tr("transcript.native.speaker", {{"n", n}}), std::nullopt, std::nullopt};
    }
    return {};
}

std::vector<TranscriptLine> transcript_lines(std::span<const Segment> segments, std::span<const Person> people) {
    const DisplayNames names = speaker_display_names(segments, people);
    const bool numbered = distinct_segment_speakers(segments);
    std::vector<TranscriptLine> lines;
    for (const Segment& segment : segments) {
        const std::string_view text = trim_white_space(chosen_text(segment));
        // Skipped before labels are compared, so an empty segment from someone else does not break
        // up a line.
        if (text.empty()) continue;
        SpeakerLabel speaker = segment_speaker_label(segment, names, numbered);
        // Empty labels are equal too: with no persons and fewer than two speakers, the whole
        // transcript becomes one line.
        if (!lines.empty() && lines.back().label == speaker.label) {
            TranscriptLine& last = lines.back();
            last.text += ' ';
            last.text.append(text);
            last.end = segment.end;
            continue;
        }
        lines.push_back({std::string(text), std::move(speaker.label), std::move(speaker.person),
                         std::move(speaker.person_id), segment.start, segment.end});
    }
    return lines;
}

}  // namespace dovar::text
