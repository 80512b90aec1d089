#pragma once
// Steps of the rule-based cleanup that other areas call on their own (the
// library makes segment display texts with them).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "dovar/text/record_types.hpp"
#include "dovar/text/regex.hpp"

namespace dovar::text {

struct CleanupResult {
    std::string text;
    Corrections corrections;
    RecordingLanguage language = RecordingLanguage::De;

    bool operator==(const CleanupResult&) const = default;
};

// The rule-based cleanup of a recognised text: language guess (from the hint
// or the words), fillers, repeated words, self-corrections, spoken commands
// (German and English), enumerations, then spacing, capitals and a closing
// full stop. Ill-formed bytes read as U+FFFD.
CleanupResult clean_dictated_text(std::string_view text, std::string_view hint);

// The display text of a transcript segment: fillers, repeated words and
// tidying only, the counters thrown away.
std::string segment_display_text(std::string_view text, RecordingLanguage language);

// White-space-separated tokens holding at least one letter or digit of any
// script: a lone dash counts 0, "42," counts 1.
std::size_t count_words(std::string_view text);

// Every filler sound of the language (with a comma in front and trailing
// ",", "." or "…") replaced by one space; adds the matches to `fillers`.
// Languages without filler data come back unchanged.
std::string remove_filler_words(std::string_view text, RecordingLanguage language, Corrections& counters);

// Drops a word that the next word repeats ("ich ich" → "ich"), keeping the
// later one; numbers and words behind punctuation stay. Adds the dropped
// words to `duplicates`. The words come back joined with single spaces.
std::string remove_repeated_words(std::string_view text, Corrections& counters);

// Spacing around punctuation, capitals at sentence starts, a closing full
// stop.
std::string tidy_and_capitalize(std::string_view text);

// "am Montag, nein, am Dienstag" → "am Dienstag": up to three words before a
// correction marker give way to the words after it when the correction
// starts with the same word or both ends are numbers. Adds to
// `selfCorrections`; languages without markers come back unchanged.
std::string resolve_self_corrections(std::string_view text, RecordingLanguage language, Corrections& counters);

// "erstens Milch, zweitens Brot" → a numbered list on lines of their own,
// behind the text before the first ordinal (with a ":"). Needs two ordinals;
// adds the items to `listItems`.
std::string format_enumerations(std::string_view text, RecordingLanguage language, Corrections& counters);

struct SpacingRule {
    Regex pattern;
    std::string_view replacement;
};

// The spacing rules of the tidying, in the order they apply; a rule whose
// pattern does not compile is left out.
std::span<const SpacingRule> spacing_rules();

}  // namespace dovar::text
