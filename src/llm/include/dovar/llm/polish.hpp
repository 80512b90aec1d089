#pragma once
// The model polish of a dictation: spelling, punctuation and capitalisation
// corrected without rewording. A model can also rewrite, drop or invent
// words, so the answer is kept only while it stays a correction: few changed
// words, the same numbers, no new emphasis, headings or bullets and no
// invented facts. Also the two small decisions the processing chain takes
// around it: a fallback title and the follow-up steps of a recording.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dovar/common/clock.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/text/record_types.hpp"

namespace dovar::llm {

inline constexpr std::size_t kPolishMaxWords = 1200;
inline constexpr std::uint32_t kPolishMaxBudget = 4096;
inline constexpr float kPolishTemperature = 0.1f;
inline constexpr std::chrono::milliseconds kPolishTimeLimit{1500};
// Only texts of more words than this get a summary.
inline constexpr std::size_t kSummaryMinWords = 24;

struct PolishRequest {
    std::string recording_id;
    std::string rules_text;
    RecordingLanguage language = RecordingLanguage::De;
    bool polish_allowed = true;
    bool time_limited = false;  // the dictation's result is awaited: 1.5 s
};

struct PolishOutcome {
    std::optional<std::string> text;  // the accepted answer; none keeps the rules text
    std::string model_id;             // the model whose file was resolved; empty when none was
    // "tokens", "timed_out", "change_ratio", "dropped_words", in this order,
    // and "skipped_<reason>" 1 when the time limit let no generation start;
    // empty when the generation failed or no model file resolved.
    storage::DiagMetrics metrics;
    std::uint64_t elapsed_ms = 0;  // since the polish started, for `timings.polishMs`
};

// Min(2 × words + 64, 4096).
std::uint32_t polish_token_budget(std::size_t words) noexcept;

// None when no polish runs: no usable model, a language the model does not
// serve well, more than 1,200 words, the polish not allowed, or no language
// model available. Otherwise it has run (or stopped at an unresolvable model
// file) and writes the diagnostics step ("dictation", "polish"); generation
// errors end it without text and never reach the caller. A time-limited
// polish waits for the model lock only until its deadline, and a generation
// that cannot start in time counts as timed out.
std::optional<PolishOutcome> polish_dictation(const PolishRequest& request, Generator& generator = llm::generator(),
                                              const Clock& clock = system_clock());

// ---- Measures ---------------------------------------------------------------------

struct WordEditDistance {
    std::size_t dropped = 0;  // words of `before` outside the longest common word subsequence
    double change_ratio = 0;  // 1 − common ÷ the larger word count; 1 when `before` has no words

    bool operator==(const WordEditDistance&) const = default;
};

// Over the comparison words: split at white space, trimmed of characters that
// are neither letters nor digits, lower-cased, empty ones dropped.
WordEditDistance word_edit_distance(std::string_view before, std::string_view after);

// Whether `after` is still only a correction of `before`: change ratio at most
// 0.18, at most max(⌈3 % of the words⌉, 2) words dropped, the same digit runs
// in the same order, and no more "**", "__", "`", "# ", "~~" or lines starting
// with "*" or "•" than before.
bool accept_polish_result(std::string_view before, std::string_view after);

// The longer word count minus the positions holding the same word; words
// compared by position only.
std::size_t count_changed_words(std::string_view before, std::string_view after);

// The first line's first five words as a cleaned title.
std::string title_from_first_words(std::string_view text);

struct FollowupSteps {
    bool diarize = false;
    bool summarize = false;

    bool operator==(const FollowupSteps&) const = default;
};

// Neither for a dictation; diarisation when asked for and a diarisation model
// is installed; a summary when asked for, a language model is available and
// the text has more than 24 words.
FollowupSteps plan_followup_steps(const Vorgang& recording, bool diarisation_requested, bool summary_requested);

}  // namespace dovar::llm
