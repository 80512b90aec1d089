#pragma once
// Learning vocabulary from the user's corrections of a transcript segment:
// the old and the new text are compared word by word, replaced word groups
// that look like misrecognised names and terms are judged, and each accepted
// pair goes into the profile as a term and a replacement (heard → corrected).
// Ordinary confusions, inflections and unrelated spellings are not learned.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/text/record_types.hpp"
#include "dovar/text/vocabulary.hpp"

namespace dovar::text {

inline constexpr std::size_t kLearnMaxCandidateWords = 4;
inline constexpr std::size_t kLearnMaxAccepted = 3;

// One learned pair as the front-end receives it.
struct LearnedItem {
    std::string term;                // the corrected words
    std::string heard;               // the heard words
    std::vector<std::size_t> others; // other segments whose shown text holds the heard words, ascending
    bool added = false;              // the term was added to the profile's terms

    bool operator==(const LearnedItem&) const = default;
};

constexpr auto json_record(std::type_identity<LearnedItem>) {
    using namespace json;
    using L = LearnedItem;
    return record("LearnedItem", field("term", &L::term), field("heard", &L::heard), field("others", &L::others),
                  field("added", &L::added));
}

// The letters and digits of the text, lower-cased (full mapping); the rest dropped.
std::string normalize_word_key(std::string_view text);

// Begins with an upper-case letter, has more than two characters and is no
// common word of either list.
bool is_name_like_word(std::string_view core);

// Candidate pairs (heard, corrected) in text order: the replaced groups of a
// word diff over the word cores (letter case counts), with 1 to 4 non-empty
// cores on each side, widened by equal name-like neighbours up to 4 words
// when the first new word is capitalised. Pure insertions and deletions give
// none.
std::vector<VocabularyPair> learn_from_edit(std::string_view old_text, std::string_view new_text);

// Whether a candidate looks like a misrecognised name or term worth learning
// in a recording of this language.
bool accept_learning_candidate(std::string_view heard, std::string_view corrected, RecordingLanguage language);

// The whole procedure for one saved edit of segment `edited` of `segments`:
// candidates, judgement (at most three accepted), and for each accepted pair
// one update of the profile under its lock, the diagnostics action
// "vocab.learned" and the search for other segments holding the heard
// words. A pair whose profile save fails is left out. Never fails.
std::vector<LearnedItem> learn_from_segment_edit(std::string_view old_text, std::string_view new_text,
                                                 RecordingLanguage language, std::span<const Segment> segments,
                                                 std::size_t edited, const Clock& clock = system_clock());

}  // namespace dovar::text
