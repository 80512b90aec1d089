// The measures of the polish check and the chain's small decisions around it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/utf8.hpp"
#include "dovar/llm/polish.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/text/cleanup.hpp"
#include "dovar/text/date_guard.hpp"
#include "dovar/text/plain_text.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::llm {
namespace {

// Counted in the lowercase pieces of split_lowercase_pieces, so a change of case alone is no
// difference.
struct CommonWords {
    std::size_t before = 0;
    std::size_t after = 0;
    std::size_t common = 0;  // length of the longest common subsequence
};

// Longest common subsequence by dynamic programming: words kept in order count, even with others
// between them. "a b c" against "a c" gives 3, 2 and 2. The time grows with the product of both
// lengths, the memory only with the second.
CommonWords common_words(std::string_view before, std::string_view after) {
    const std::vector<std::string> a = text::split_lowercase_pieces(before);
    const std::vector<std::string> b = text::split_lowercase_pieces(after);
    CommonWords out{a.size(), b.size(), 0};
    if (a.empty() || b.empty()) return out;
    // Two rows are enough: only the length is needed.
    std::vector<std::size_t> previous(b.size() + 1, 0);
    std::vector<std::size_t> current(b.size() + 1, 0);
    for (const std::string& word : a) {
        for (std::size_t j = 0; j < b.size(); ++j) {
            // Column 0 is never written and stays 0 in both rows, which stands for an empty start
            // of the second text.
            current[j + 1] = word == b[j] ? previous[j] + 1 : std::max(previous[j + 1], current[j]);
        }
        // The finished row becomes "previous", which is why the result is read from there; the old
        // values left in "current" are overwritten in the next round.
        std::swap(previous, current);
    }
    out.common = previous[b.size()];
    return out;
}

// Counts without overlap: "****" holds "**" twice, not three times. The needle must not be empty,
// or the search would never move on.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + needle.size())) {
        ++count;
    }
    return count;
}

// Lines whose first character after leading white space is "*" or "•".
std::size_t count_bullet_lines(std::string_view text) {
    std::size_t count = 0;
    std::size_t start = 0;
    // "<=" also visits an empty last line; the loop ends because start becomes size + 1 after it.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::size_t pos = start;
        while (pos < end) {
            const Utf8Step step = utf8_decode_step(text.substr(0, end), pos);
            if (!text::is_white_space(step.scalar)) {
                if (step.scalar == U'*' || step.scalar == U'•') ++count;
                break;
            }
            pos += step.length;
        }
        start = end + 1;
    }
    return count;
}

}  // namespace

WordEditDistance word_edit_distance(std::string_view before, std::string_view after) {
    const CommonWords words = common_words(before, after);
    // Without words before there is nothing to drop, and the division by zero for two empty texts
    // is avoided.
    if (words.before == 0) return {0, 1.0};
    const double larger = static_cast<double>(std::max(words.before, words.after));
    // With 10 words before, 9 after and 9 in common, one word is dropped and the ratio is 0.1.
    return {words.before - words.common, 1.0 - static_cast<double>(words.common) / larger};
}

// Each check can only refuse; an answer passes when none of them does. The comparison is directed:
// "before" is the reference for drops and markup.
bool accept_polish_result(std::string_view before, std::string_view after) {
    const CommonWords words = common_words(before, after);
    if (words.before == 0) return false;  // ratio 1
    // ratio ≤ 0.18 in whole numbers, so that exactly 18 % is not lost to rounding.
    const std::size_t larger = std::max(words.before, words.after);
    // With 50 words, 41 in common give 900 against 900 and pass; 40 give 1000 and fail.
    if (100 * (larger - words.common) > 18 * larger) return false;
    const std::size_t whitespace_words = text::split_words(before).size();
    // Three percent rounded up, but at least 2: up to 66 words allow 2 drops, 67 words allow 3.
    // This catches answers that the ratio alone would let through, since 18 % of a long text is
    // many words.
    const std::size_t allowed_drops = std::max<std::size_t>((3 * whitespace_words + 99) / 100, 2);
    if (words.before - words.common > allowed_drops) return false;
    // A single altered number refuses the answer, however small the ratio is.
    if (text::extract_digit_runs(before) != text::extract_digit_runs(after)) return false;
    static constexpr std::array<std::string_view, 5> kMarkers{"**", "__", "`", "# ", "~~"};
    for (const std::string_view marker : kMarkers) {
        // Only added markup is refused; markers that the dictation already had may stay or go.
        if (count_occurrences(after, marker) > count_occurrences(before, marker)) return false;
    }
    return count_bullet_lines(after) <= count_bullet_lines(before);
}

// Compares position by position, unlike word_edit_distance, and respects case. A word inserted at
// the front shifts all others: "a b c" against "x a b c" gives 4.
std::size_t count_changed_words(std::string_view before, std::string_view after) {
    const std::vector<std::string_view> a = text::split_words(before);
    const std::vector<std::string_view> b = text::split_words(after);
    const std::size_t shorter = std::min(a.size(), b.size());
    std::size_t equal = 0;
    for (std::size_t i = 0; i < shorter; ++i) {
        if (a[i] == b[i]) ++equal;
    }
    return std::max(a.size(), b.size()) - equal;
}

// Takes at most five words of the first line only; a text that starts with a line feed gives
// clean_title an empty string.
std::string title_from_first_words(std::string_view text) {
    std::string_view line = text.substr(0, std::min(text.find('\n'), text.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::vector<std::string_view> words = text::split_words(line);
    std::string first;
    for (std::size_t i = 0; i < words.size() && i < 5; ++i) {
        if (i > 0) first += ' ';
        first += words[i];
    }
    return text::clean_title(first);
}

FollowupSteps plan_followup_steps(const Vorgang& recording, bool diarisation_requested, bool summary_requested) {
    // A dictation gets neither step, even when both were requested.
    if (recording.category == RecordingCategory::Dictation) return {};
    FollowupSteps steps;
    if (diarisation_requested) {
        const auto catalog = models::model_catalog();
        // Needs an installed model, not just one listed in the catalog.
        steps.diarize = std::ranges::any_of(*catalog, [](const models::CatalogModel& m) {
            return m.task == "diarization" && models::is_model_installed(m.id);
        });
    }
    // A text with exactly kSummaryMinWords words is not summarized; it takes at least one more.
    steps.summarize =
        summary_requested && models::llm_available() && text::count_words(recording.text) > kSummaryMinWords;
    return steps;
}

}  // namespace dovar::llm
