#pragma once
// A transcript read as consecutive lines of one speaker each: the text of
// each segment, its speaker's name (the person's display name, else a
// numbered label in the interface language, else none), consecutive segments
// of one speaker merged. How a line is laid out belongs to its user.

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dovar/text/record_types.hpp"

namespace dovar::text {

struct TranscriptLine {
    std::string text;
    std::optional<std::string> label;      // display name or numbered label
    std::optional<std::string> person;     // display name of a known person only
    std::optional<std::string> person_id;  // that person's id, set exactly when `person` is
    double start = 0.0;                    // of the first segment
    double end = 0.0;                      // of the last segment

    bool operator==(const TranscriptLine&) const = default;
};

// Person id → display name.
using DisplayNames = std::map<std::string, std::string, std::less<>>;

struct SpeakerLabel {
    std::optional<std::string> label;
    std::optional<std::string> person;
    std::optional<std::string> person_id;

    bool operator==(const SpeakerLabel&) const = default;
};

// The people the segments refer to, each by first name, or by full name when
// another of them has the same first name (ASCII letter case ignored).
DisplayNames speaker_display_names(std::span<const Segment> segments, std::span<const Person> people);

// Whether labels are shown: two or more speaker numbers, or any segment
// assigned to a person.
bool distinct_segment_speakers(std::span<const Segment> segments);

// The known person's display name; else, when numbered, "Speaker {n}" for
// speaker + 1; else none.
SpeakerLabel segment_speaker_label(const Segment& segment, const DisplayNames& names, bool numbered);

// One line per run of segments with the same label, in segment order. The
// text of a segment is its edited text, else its display text, else its
// recognised text, trimmed; an empty one is skipped.
std::vector<TranscriptLine> transcript_lines(std::span<const Segment> segments, std::span<const Person> people);

}  // namespace dovar::text
