/*
 * Changes the segments of a stored transcript: their text, the person they belong to and the
 * speaker suggestions. Changes run inside update_vorgang callbacks, which check their input
 * against the current record before they alter it. Text edits then rebuild the record's joined
 * text from the segments, and a changed text or speaker marks an existing summary as stale.
 * Learning from an edit and remembering a voice follow after the record is saved, so that their
 * own locks are not taken inside the store's.
 */
#include "dovar/processing/transcript_edits.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "dovar/asr/voice_prints.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/unicode.hpp"
#include "dovar/text/vocabulary.hpp"

namespace dovar::processing {
namespace {

// The pointer leads into the vector and is valid only until the vector reallocates. The first
// entry with this index wins, and null means there is none.
SpeakerInfo* first_speaker_entry(std::vector<SpeakerInfo>& speakers, std::uint32_t speaker) {
    const auto it =
        std::find_if(speakers.begin(), speakers.end(), [&](const SpeakerInfo& s) { return s.index == speaker; });
    return it == speakers.end() ? nullptr : &*it;
}

// An empty list passes, so a replacement with no indices changes no segment.
bool indices_in_range(const IndexList& indices, std::size_t count) {
    return std::all_of(indices.begin(), indices.end(), [&](std::size_t i) { return i < count; });
}

// The speaker's vector of this recording into the person's prints. The store
// is saved also when there is no vector, as every remembering does.
Status remember_voice(std::string_view id, std::uint32_t speaker, const std::string& person) {
    return asr::update_dediv_store([&](asr::Store& store) -> Result<bool> {
        const auto recording = store.recordings.find(std::string(id));
        if (recording == store.recordings.end()) return true;
        const auto vector = recording->second.speakers.find(speaker);
        if (vector == recording->second.speakers.end()) return true;
        // The index operator creates an empty print for a person who has none yet, and the merge
        // then fills it.
        asr::merge_dediv_print(store.prints[person], vector->second);
        return true;
    });
}

}  // namespace

std::expected<IndexList, json::ReadError> read_index_list(json::Value value) {
    return json::from_value<IndexList>(std::move(value));
}

// Joins the shown texts with single spaces and skips blank ones, so "Hi ", " " and "there" become
// "Hi there". Must run after a change to a segment's text, or the record's text no longer matches
// its segments.
void rebuild_text_from_segments(Vorgang& vorgang) {
    std::string joined;
    for (const Segment& segment : vorgang.segments) {
        const std::string_view shown = text::trim_white_space(segment_effective_text(segment));
        if (shown.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += shown;
    }
    vorgang.text = std::move(joined);
    // A record without a summary has nothing to go stale, so the flag is then cleared.
    vorgang.summaryStale = vorgang.summary.has_value();
}

Result<SegmentUpdate> update_segment_text(std::string_view id, std::size_t index, std::string_view new_text) {
    const std::string trimmed(text::trim_white_space(new_text));
    if (trimmed.empty()) return fail(ErrorCode::E_EDIT_01);
    std::string old_text;
    auto saved = update_vorgang(id, [&](Vorgang& v) -> Status {
        if (index >= v.segments.size()) return fail(ErrorCode::E_DATA_01);
        // Taken before the edit is applied, because learning compares the old wording with the new
        // one.
        old_text = segment_effective_text(v.segments[index]);
        apply_segment_edit(v.segments[index], trimmed);
        rebuild_text_from_segments(v);
        return {};
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    SegmentUpdate out{std::move(*saved), {}};
    // Outside the store lock: learning takes the profile's lock.
    if (storage::get_current_settings().learnFromEdits) {
        // The record is saved by now, so the segments passed here already hold the new text.
        out.learned = text::learn_from_segment_edit(old_text, trimmed, out.vorgang.language, out.vorgang.segments,
                                                    index);
    }
    return out;
}

Result<Vorgang> replace_all_in_transcript(std::string_view id, std::string_view heard, std::string_view corrected,
                                          const IndexList& indices) {
    const std::string h(text::trim_white_space(heard));
    const std::string c(text::trim_white_space(corrected));
    if (h.empty() || c.empty()) return fail(ErrorCode::E_EDIT_01);
    const std::array<text::VocabularyPair, 1> pair{text::VocabularyPair{h, c}};
    const auto rules = text::build_vocab_replacements(pair);
    return update_vorgang(id, [&](Vorgang& v) -> Status {
        // The whole list is checked before the first segment changes, so one bad index leaves the
        // transcript as it was.
        if (!indices_in_range(indices, v.segments.size())) return fail(ErrorCode::E_DATA_01);
        for (const std::size_t i : indices) {
            Segment& segment = v.segments[i];
            // The rules run on the text as shown, so earlier edits of a segment are built upon.
            // Without a match the segment is left alone and does not become an edited one.
            auto replaced = text::apply_vocabulary_rules(rules, segment_effective_text(segment));
            if (!replaced.spans.empty()) segment.edited = std::move(replaced.text);
        }
        rebuild_text_from_segments(v);
        return {};
    });
}

Result<Vorgang> assign_segment_speaker(const SpeakerAssignment& a) {
    if (a.personId) {
        // Looks the person up before the record is opened, so an unknown id fails with nothing
        // changed.
        if (auto known = get_person_by_id(*a.personId); !known) return std::unexpected(std::move(known.error()));
    }
    auto saved = update_vorgang(a.id, [&](Vorgang& v) -> Status {
        // The user confirmed a suggestion seen earlier. If the record now suggests someone else or
        // nobody, the assignment is refused, as it would rest on outdated data.
        if (a.confirmedSuggestion && speaker_suggestion(v, a.speaker) != a.confirmedSuggestion) {
            return fail(ErrorCode::E_DATA_01);
        }
        // An explicit list of positions takes precedence over the speaker index. A position past
        // the end matches no segment and is ignored.
        const auto select = [&](std::size_t position) {
            if (a.segments) return std::find(a.segments->begin(), a.segments->end(), position) != a.segments->end();
            return v.segments[position].speaker == a.speaker;
        };
        for (std::size_t i = 0; i < v.segments.size(); ++i) {
            // Without a personId this clears the assignment of the selected segments.
            if (select(i)) v.segments[i].personId = a.personId;
        }
        // Only an assignment of the whole speaker settles the suggestion; one for single segments
        // leaves it open for the rest.
        if (!a.segments) {
            if (SpeakerInfo* entry = first_speaker_entry(v.speakers, a.speaker)) {
                entry->suggestion.reset();
                entry->probability.reset();
                entry->level.reset();
            }
        }
        v.summaryStale = v.summary.has_value();
        return {};
    });
    if (!saved) return saved;
    // A voice is remembered only for a whole speaker with a person. Picked segments may be
    // exceptions, while the stored vector stands for the speaker as a whole.
    if (!a.personId || a.segments || !a.remember) return saved;
    // The voice-store lock is released before the people lock is taken.
    if (storage::get_current_settings().dedivRecognition) {
        // The assignment is already saved here, so an error from this step or the next does not
        // undo it.
        if (auto remembered = remember_voice(a.id, a.speaker, *a.personId); !remembered) {
            return std::unexpected(std::move(remembered.error()));
        }
    }
    const std::array<std::string, 1> seen{*a.personId};
    if (auto counted = mark_people_seen(seen); !counted) return std::unexpected(std::move(counted.error()));
    return saved;
}

// The first entry with this index decides. An unknown speaker and one without a suggestion both
// give nullopt.
std::optional<std::string> speaker_suggestion(const Vorgang& vorgang, std::uint32_t speaker) {
    for (const SpeakerInfo& s : vorgang.speakers) {
        if (s.index == speaker) return s.suggestion;
    }
    return std::nullopt;
}

Result<Vorgang> reject_speaker(std::string_view id, std::uint32_t speaker) {
    return update_vorgang(id, [&](Vorgang& v) -> Status {
        reject_speaker_suggestion(v.speakers, v.segments, speaker);
        return {};
    });
}

}  // namespace dovar::processing
