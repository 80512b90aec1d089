/*
 * Turns pairs of heard and corrected wording into whole-word replacement rules and runs them over
 * a text, recording which words changed. build_vocab_replacements filters and orders the pairs and
 * stores each rule's folded words; apply_vocabulary_rules uses those words to skip a rule before
 * paying for a regex search. The rules share one text and run in sequence, so a later rule sees
 * what earlier ones wrote. A separate cursor picks pairs out of recorded replacements, by their
 * count or by how uncommon their words are.
 */
#include "dovar/text/vocabulary.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "dovar/common/utf8.hpp"
#include "dovar/text/common_words.hpp"
#include "dovar/text/prompt_pieces.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::text {
namespace {

// Simple case folding, one character to one, as "(?i)" compares: two texts
// that match caselessly have equal foldings, so a folded word missing from
// the folded text proves the rule cannot match.
std::string simple_fold(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_decode_step(text, pos);
        if (step.valid && static_cast<unsigned char>(text[pos]) < 0x80) {
            const char c = text[pos];
            out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        } else if (step.valid) {
            utf8_append(out, static_cast<char32_t>(u_foldCase(static_cast<UChar32>(step.scalar), U_FOLD_CASE_DEFAULT)));
        } else {
            // Never part of a match: a byte that no folded word holds.
            out += '\xff';
        }
        pos += step.length;
    }
    return out;
}

std::size_t count_words_in(std::string_view text) { return split_words(text).size(); }

bool is_sentence_start(std::string_view before) {
    static constexpr std::u32string_view kOpeners = U"«»\"“„'(";
    std::size_t end = before.size();
    // Trailing white space goes, but a line feed ends the sentence before it.
    while (end > 0) {
        // Steps back over UTF-8 continuation bytes (10xxxxxx) to the first byte of the last
        // character, so that decoding starts on a whole character.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(before[start]) & 0xC0) == 0x80) --start;
        const char32_t c = utf8_decode_step(before, start).scalar;
        if (c == U'\n' || !is_white_space(c)) break;
        end = start;
    }
    before = trim_end_chars(before.substr(0, end), kOpeners);
    // Nothing but white space and openers came before, so the text itself starts here. Otherwise
    // the last character left decides: after "Done. " the space goes and the full stop gives true,
    // after "Done, " the comma gives false.
    if (before.empty()) return true;
    switch (last_char(before)) {
    case U'.':
    case U'!':
    case U'?':
    case U':':
    case U'…':
    case U'\n': return true;
    default: return false;
    }
}

bool has_uppercase(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_decode_step(text, pos);
        if (is_uppercase(step.scalar)) return true;
        pos += step.length;
    }
    return false;
}

std::string capitalized(std::string_view replacement) {
    const Utf8Step first = utf8_decode_step(replacement, 0);
    std::string out;
    append_uppercase(out, first.scalar);
    out.append(replacement.substr(first.length));
    return out;
}

// Words of a rule's input counted as the scan moves right, so that each match
// costs only the text since the previous one.
class WordCounter {
public:
    explicit WordCounter(std::string_view text) noexcept : text_(text) {}

    // Moves forward only; a smaller target does nothing. A word is counted at its first character,
    // so one cut by the target already counts, which inside_word() lets the caller undo.
    void advance_to(std::size_t to) {
        while (pos_ < to) {
            const Utf8Step step = utf8_decode_step(text_, pos_);
            const bool space = is_white_space(step.scalar);
            if (!space && after_space_) ++words_;
            after_space_ = space;
            pos_ += step.length;
        }
    }
    std::size_t words() const noexcept { return words_; }
    // The text so far ends inside a word.
    bool inside_word() const noexcept { return pos_ > 0 && !after_space_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t words_ = 0;
    bool after_space_ = true;
};

// One rule over the text; true when the text changed.
bool apply_rule(const VocabularyRule& rule, std::string& text, std::vector<ReplacedSpan>& spans) {
    const Regex* regex = rule.pattern->regex.get();
    if (regex == nullptr) return false;
    const std::vector<Match> matches = regex->find_all(text);
    if (matches.empty()) return false;
    std::string out;
    out.reserve(text.size() + 16);
    // The counter holds a view of text, so text must stay unchanged until the loop ends; the
    // result grows in out.
    WordCounter counter(text);
    std::ptrdiff_t shift = 0;
    std::size_t copied = 0;
    bool changed = false;
    for (const Match& m : matches) {
        const std::string_view matched = m.text();
        const std::string_view before = std::string_view(text).substr(0, m.start());
        std::string replacement = rule.replacement;
        // A replacement with a capital anywhere keeps its own casing. One without is capitalised
        // only if the match was and it opens a sentence.
        if (!matched.empty() && is_uppercase(utf8_decode_step(matched, 0).scalar) && !has_uppercase(replacement) &&
            is_sentence_start(before)) {
            replacement = capitalized(replacement);
        }
        out.append(text, copied, m.start() - copied);
        out += replacement;
        copied = m.end();
        // Text that already reads as the replacement is copied but records no span; if that holds
        // for each match, the function reports no change.
        if (replacement == matched) continue;
        changed = true;
        counter.advance_to(m.start());
        const std::size_t old_words = count_words_in(matched);
        const std::size_t new_words = count_words_in(replacement);
        // Index of the first replaced word in the text as this rule leaves it. With "dove are" to
        // "Dovar" in "say dove are or dove are", the first match has 1 word before it and sets
        // shift to -1; the second has 4, giving index 3. A match that begins inside a word, as
        // after "(", belongs to that word, hence the 1 taken off.
        std::ptrdiff_t start = static_cast<std::ptrdiff_t>(counter.words()) - (counter.inside_word() ? 1 : 0) + shift;
        spans.push_back({static_cast<std::size_t>(std::max<std::ptrdiff_t>(start, 0)), old_words, new_words});
        shift += static_cast<std::ptrdiff_t>(new_words) - static_cast<std::ptrdiff_t>(old_words);
    }
    if (!changed) return false;
    out.append(text, copied);
    text = std::move(out);
    return true;
}

// A cheap test that may let too much through, since "art" is also found in "party"; the regex
// decides. A rule without folded words passes.
bool may_match(const VocabularyRule& rule, std::string_view folded_text) {
    return std::all_of(rule.folded_words.begin(), rule.folded_words.end(),
                       [&](const std::string& w) { return folded_text.find(w) != std::string_view::npos; });
}

}  // namespace

std::optional<VocabularyPair> UncommonVocabCursor::next() {
    while (!rest_.empty()) {
        const Replacement& r = rest_.front();
        rest_ = rest_.subspan(1);
        // A count above 1 is enough. Otherwise at least one heard word must be missing from the
        // common words, or there must be no words at all.
        bool acts = r.count > 1;
        if (!acts) {
            const auto words = split_words(r.heard);
            acts = words.empty() || std::any_of(words.begin(), words.end(), [](std::string_view w) {
                       return !is_common_word(w, RecordingLanguage::Other);
                   });
        }
        if (acts) return VocabularyPair{r.heard, r.corrected};
    }
    return std::nullopt;
}

std::vector<VocabularyPair> uncommon_vocab_pairs(std::span<const Replacement> replacements) {
    std::vector<VocabularyPair> out;
    UncommonVocabCursor cursor(replacements);
    while (auto pair = next_uncommon_vocab_entry(cursor)) out.push_back(std::move(*pair));
    return out;
}

std::vector<VocabularyRule> build_vocab_replacements(std::span<const VocabularyPair> pairs) {
    struct Kept {
        const VocabularyPair* pair;
        std::size_t chars;
    };
    std::vector<Kept> kept;
    for (const VocabularyPair& p : pairs) {
        if (trim_non_alphanumeric(p.first).empty()) continue;
        const std::string_view corrected = trim_white_space(p.second);
        if (corrected.empty()) continue;
        if (to_lowercase(trim_white_space(p.first)) == to_lowercase(corrected)) continue;
        kept.push_back({&p, count_chars(p.first)});
    }
    // Longer heard texts run first: were "dove" replaced before "dove are", the longer rule would
    // find nothing left to match. Equal lengths keep the caller's order.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.chars > b.chars; });

    std::vector<VocabularyRule> rules;
    rules.reserve(kept.size());
    for (const Kept& k : kept) {
        auto pattern = whole_word_pattern(k.pair->first);
        // Ill-formed bytes are the one way an escaped literal fails to compile.
        if (!pattern || !utf8_valid(*pattern)) continue;
        VocabularyRule rule{std::make_shared<const VocabularyPattern>(std::move(*pattern)),
                            std::string(trim_white_space(k.pair->second)), {}};
        for (const std::string_view word : split_words(k.pair->first)) {
            const std::string_view core = trim_non_alphanumeric(word);
            if (!core.empty()) rule.folded_words.push_back(simple_fold(core));
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

VocabularyResult apply_vocabulary_rules(std::span<const VocabularyRule> rules, std::string_view text) {
    VocabularyResult result{std::string(text), {}};
    if (rules.empty()) return result;
    std::string folded = simple_fold(result.text);
    for (const VocabularyRule& rule : rules) {
        if (!may_match(rule, folded)) continue;
        // The folding must follow the text, or a word brought in by this rule would be missed when
        // a later rule is checked.
        if (apply_rule(rule, result.text, result.spans)) folded = simple_fold(result.text);
    }
    return result;
}

}  // namespace dovar::text
