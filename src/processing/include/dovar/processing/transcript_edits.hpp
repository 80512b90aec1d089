#pragma once
// The changes the recording view's transcript editor makes to one recording:
// a segment's corrected text (with learning from the correction), a heard
// word replaced in chosen segments, and the person behind a speaker. Each
// change is one read-change-write under the store lock, so a concurrent
// change of the same recording is never overwritten; its checks run inside
// it, and a failed check leaves the record file as it was. Learning, the
// voice store and the people counts are touched only after that write.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/text/learning.hpp"

namespace dovar::processing {

// Segment positions as the front-end sends them: an array of non-negative
// integers, order and repeats kept.
using IndexList = std::vector<std::size_t>;

// Anything else (not an array, an element that is negative, fractional or no
// number) is an error whose message is the invalid-args reason.
std::expected<IndexList, json::ReadError> read_index_list(json::Value value);

// `text` becomes the segments' trimmed, non-empty shown texts joined by one
// space; `summaryStale` says whether a summary exists.
void rebuild_text_from_segments(Vorgang& vorgang);

struct SegmentUpdate {
    Vorgang vorgang;                       // as saved
    std::vector<text::LearnedItem> learned;
};

// The new text trimmed (empty: E-EDIT-01, nothing read); the segment at
// `index` (none: E-DATA-01) takes it as its correction, or loses its
// correction when the text equals what it displays by itself; the text is
// rebuilt and saved. Then, only while "learnFromEdits" is on, the change
// from the old shown text is learned from.
Result<SegmentUpdate> update_segment_text(std::string_view id, std::size_t index, std::string_view new_text);

// The pair heard → corrected (both trimmed; empty: E-EDIT-01) applied to the
// shown text of each listed segment in the given order, a repeated position
// twice; a segment with a replacement takes the result as its correction.
// A position at or beyond the end is E-DATA-01. A pair that differs only in
// letter case makes no rule; the record is saved all the same. The profile
// is not touched.
Result<Vorgang> replace_all_in_transcript(std::string_view id, std::string_view heard, std::string_view corrected,
                                          const IndexList& indices);

struct SpeakerAssignment {
    std::string id;
    std::uint32_t speaker = 0;
    std::optional<IndexList> segments;   // none: every segment of the speaker
    std::optional<std::string> personId; // none: the selected segments lose their person
    bool remember = false;
    // Set by a confirmation: the speaker's entry must still suggest this
    // person when the change runs, else E-DATA-01 and nothing is written.
    std::optional<std::string> confirmedSuggestion;
};

// The person looked up first (unknown: E-DATA-01, nothing read). The
// selected segments get the person; without a list the speaker's entry also
// loses its suggestion. Saved. With a person, no list and `remember`: the
// speaker's voice vector of this recording joins the person's prints while
// voice recognition is on, and the person is counted as seen; their errors
// are the answer, the recording staying saved.
Result<Vorgang> assign_segment_speaker(const SpeakerAssignment& assignment);

// The suggestion of the speaker's first entry, when it has one.
std::optional<std::string> speaker_suggestion(const Vorgang& vorgang, std::uint32_t speaker);

// The speaker's first entry loses its suggestion, which joins its rejected
// people once, and the speaker's segments assigned to that person lose it.
// Saved also when there is nothing to reject.
Result<Vorgang> reject_speaker(std::string_view id, std::uint32_t speaker);

}  // namespace dovar::processing
