/*
 * Turns a correction made to a segment into vocabulary the profile keeps. learn_from_edit diffs
 * the old and new words into pairs of heard and corrected forms, accept_learning_candidate scores
 * each pair, and learn_from_segment_edit stores the accepted ones and reports which other segments
 * still show the heard form. The profile is the shared state, and it is changed only inside
 * update_profile, one pair at a time. Words are compared by their trimmed cores, while the
 * untrimmed words are kept beside them under the same indexes to show where a clause ends.
 */
#include "dovar/text/learning.hpp"

#include <dtl/dtl.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "dovar/common/utf8.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/text/common_words.hpp"
#include "dovar/text/edit_distance.hpp"
#include "dovar/text/phonetics.hpp"
#include "dovar/text/profile.hpp"
#include "dovar/text/prompt_pieces.hpp"
#include "dovar/text/regex.hpp"
#include "dovar/text/unicode.hpp"
#include "dovar/text/user_text.hpp"

namespace dovar::text {

namespace {

// Gives 0 for an empty text, which is neither alphabetic nor upper case, so the capital tests fail
// without a check of their own.
char32_t first_char(std::string_view text) {
    return text.empty() ? 0 : utf8_decode_step(text, 0).scalar;
}

template <class F>
bool any_char(std::string_view text, F&& test) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = utf8_decode_step(text, pos);
        if (test(step.scalar)) return true;
        pos += step.length;
    }
    return false;
}

// A word that closes a sentence or a clause: no name is taken across it.
bool ends_clause(std::string_view word) {
    // The comma is not among the marks, so a name can be widened across one.
    static constexpr std::array<std::string_view, 6> kEnds{":", ";", ".", "!", "?", "…"};
    return std::ranges::any_of(kEnds, [&](std::string_view end) { return word.ends_with(end); });
}

std::string join(const std::vector<std::string_view>& parts) {
    std::string out;
    for (const auto part : parts) {
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

// ---- judgement ----

bool is_distinctive_word(std::string_view word) {
    // Two shapes count: a letter together with an ASCII digit ("B2B"), or a capital after the
    // first character together with a lower-case letter ("GmbH"). "NATO" has no lower-case letter
    // and "Berlin" no inner capital, so neither qualifies.
    bool letter = false, digit = false, lower = false, inner_upper = false;
    bool first = true;
    for (std::size_t pos = 0; pos < word.size();) {
        const auto step = utf8_decode_step(word, pos);
        const char32_t c = step.scalar;
        if (is_alphabetic(c)) letter = true;
        if (c >= U'0' && c <= U'9') digit = true;
        if (is_lowercase(c)) lower = true;
        if (!first && is_uppercase(c)) inner_upper = true;
        first = false;
        pos += step.length;
    }
    return (letter && digit) || (inner_upper && lower);
}

// Works in both directions, since the shorter form is looked for at the start of the longer one:
// "Haus" and "Hauses" leave "es", which is listed. Equal forms leave an empty rest, which is not.
bool is_inflection(std::string_view heard, std::string_view corrected) {
    static constexpr std::array<std::string_view, 9> kEndings{"e", "n", "s", "t", "en", "er", "es", "em", "st"};
    const std::string h = to_lowercase(heard);
    const std::string c = to_lowercase(corrected);
    const std::string& longer = h.size() >= c.size() ? h : c;
    const std::string& shorter = h.size() >= c.size() ? c : h;
    if (!longer.starts_with(shorter)) return false;
    const std::string_view rest = std::string_view{longer}.substr(shorter.size());
    return std::ranges::find(kEndings, rest) != kEndings.end();
}

bool sounds_alike(const PhoneticKey& h, const PhoneticKey& c) {
    // The first test keeps two words without a phonetic key from counting as alike merely because
    // both keys are empty. The two alternates are not compared with each other.
    return !h.primary.empty() && (h.primary == c.primary || h.primary == c.alternate || h.alternate == c.primary);
}

// ---- profile update ----

// Terms and replacements of the profile for one learned pair (H, C already cleaned).
bool apply_learned_pair(Profile& profile, const std::string& heard, const std::string& corrected,
                        std::uint64_t now_ms) {
    bool added = false;
    auto& learned = profile.learned;
    auto& terms = profile.terms;
    auto same = [&](const std::string& entry) { return eq_after_lowercase(entry, corrected); };
    if (auto it = std::ranges::find_if(learned, same); it != learned.end()) {
        // A known entry moves to the back, which keeps `learned` ordered from the longest
        // unconfirmed to the latest. The eviction below relies on that order.
        std::string entry = std::move(*it);
        learned.erase(it);
        learned.push_back(std::move(entry));
    } else if (std::ranges::any_of(terms, same)) {
        // Already a term the user keeps.
    } else if (terms.size() < kProfileMaxTerms) {
        terms.push_back(corrected);
        learned.push_back(corrected);
        added = true;
    } else if (!learned.empty()) {
        // Only a learned term makes room when the list is full; with none left, the new term is
        // not added. The copy is needed because the erase on the next line removes the element it
        // is taken from.
        const std::string oldest = learned.front();
        learned.erase(learned.begin());
        std::erase_if(terms, [&](const std::string& t) { return eq_after_lowercase(t, oldest); });
        terms.push_back(corrected);
        learned.push_back(corrected);
        added = true;
    }

    auto& replacements = profile.replacements;
    // The heard form is the key, regardless of letter case, and it has one corrected form at a
    // time. The same correction again raises the count, while a different one, even in case alone,
    // replaces the entry and restarts at 1. The count matters later: UncommonVocabCursor holds
    // back an entry seen once whose heard words are all common.
    auto found = std::ranges::find_if(replacements,
                                      [&](const Replacement& r) { return eq_after_lowercase(r.heard, heard); });
    if (found == replacements.end()) {
        replacements.push_back({heard, corrected, 1, now_ms});
    } else if (found->corrected == corrected) {
        found->count += 1;
        found->lastMs = now_ms;
    } else {
        *found = {heard, corrected, 1, now_ms};
    }
    prune_learned_replacements(replacements);
    return added;
}

// The shown text of a segment: edited, else display, else recognised.
std::string_view shown_text(const Segment& segment) {
    if (segment.edited) return *segment.edited;
    if (segment.display) return *segment.display;
    return segment.text;
}

// Returns indexes into `segments`, without the edited one. A heard form that yields no usable
// pattern gives an empty list, not an error.
std::vector<std::size_t> other_segments_with(std::string_view heard, std::span<const Segment> segments,
                                             std::size_t edited) {
    std::vector<std::size_t> others;
    const auto pattern = whole_word_pattern(heard);
    if (!pattern) return others;
    const auto regex = Regex::compile(*pattern);
    if (!regex) return others;
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (i != edited && regex->is_match(shown_text(segments[i]))) others.push_back(i);
    return others;
}

}  // namespace

// Drops spaces and punctuation as well as case, so "Team-Work" and "team work" both become
// "teamwork" and compare as equal.
std::string normalize_word_key(std::string_view text) {
    std::string kept;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = utf8_decode_step(text, pos);
        if (is_letter_or_digit(step.scalar)) kept.append(text.substr(pos, step.length));
        pos += step.length;
    }
    return to_lowercase(kept);
}

bool is_name_like_word(std::string_view core) {
    if (core.empty()) return false;
    const char32_t first = first_char(core);
    return is_alphabetic(first) && is_uppercase(first) && count_chars(core) > 2 &&
           !is_common_word(core, RecordingLanguage::Other);
}

std::vector<VocabularyPair> learn_from_edit(std::string_view old_text, std::string_view new_text) {
    const auto old_words = split_words(old_text);
    const auto new_words = split_words(new_text);
    std::vector<std::string> old_cores, new_cores;
    for (auto w : old_words) old_cores.emplace_back(trim_non_alphanumeric(w));
    for (auto w : new_words) new_cores.emplace_back(trim_non_alphanumeric(w));

    // The common ends are set aside; the diff sees only the middle.
    std::size_t prefix = 0;
    while (prefix < old_cores.size() && prefix < new_cores.size() && old_cores[prefix] == new_cores[prefix]) ++prefix;
    // The bound subtracts the prefix so that the two ends cannot claim the same word. From "a a"
    // to "a a a" the prefix is 2 and the suffix stays 0, which leaves one inserted "a" for the
    // diff.
    std::size_t suffix = 0;
    while (suffix < old_cores.size() - prefix && suffix < new_cores.size() - prefix &&
           old_cores[old_cores.size() - 1 - suffix] == new_cores[new_cores.size() - 1 - suffix])
        ++suffix;
    const std::vector<std::string> old_mid(old_cores.begin() + static_cast<std::ptrdiff_t>(prefix),
                                           old_cores.end() - static_cast<std::ptrdiff_t>(suffix));
    const std::vector<std::string> new_mid(new_cores.begin() + static_cast<std::ptrdiff_t>(prefix),
                                           new_cores.end() - static_cast<std::ptrdiff_t>(suffix));

    // Replaced groups as [old_begin, old_end) and [new_begin, new_end) of the whole texts.
    struct Group {
        std::size_t old_begin, old_end, new_begin, new_end;
    };
    std::vector<Group> groups;
    {
        dtl::Diff<std::string, std::vector<std::string>> diff(old_mid, new_mid);
        diff.compose();
        // The diff sees only the middle, so both counters start at the prefix to give indexes into
        // the whole texts. "im Raum Lotos heute" changed to "im Raum Lotus heute" has prefix 2 and
        // suffix 1, and its group is {2, 3, 2, 3}.
        std::size_t o = prefix, n = prefix;
        std::optional<Group> open;
        auto close = [&] {
            // Pure insertions and deletions leave one side empty and are dropped, as there is no
            // heard form to pair with a corrected one.
            if (open && open->old_end > open->old_begin && open->new_end > open->new_begin) groups.push_back(*open);
            open.reset();
        };
        for (const auto& [element, info] : diff.getSes().getSequence()) {
            if (info.type == dtl::SES_COMMON) {
                close();
                ++o;
                ++n;
                continue;
            }
            if (!open) open = Group{o, o, n, n};
            if (info.type == dtl::SES_DELETE) {
                open->old_end = ++o;
            } else {
                open->new_end = ++n;
            }
        }
        close();
    }

    std::vector<VocabularyPair> candidates;
    for (const auto& g : groups) {
        std::vector<std::string_view> a, b;
        for (std::size_t i = g.old_begin; i < g.old_end; ++i)
            if (!old_cores[i].empty()) a.push_back(old_cores[i]);
        for (std::size_t i = g.new_begin; i < g.new_end; ++i)
            if (!new_cores[i].empty()) b.push_back(new_cores[i]);
        if (a.empty() || a.size() > kLearnMaxCandidateWords || b.empty() || b.size() > kLearnMaxCandidateWords)
            continue;

        std::vector<std::string_view> front, behind;
        const std::string& first_new = new_cores[g.new_begin];
        // A correction that starts with a capital may be part of a longer name, so unchanged
        // name-like neighbours are added to both sides. The longer side plus the neighbours stays
        // within kLearnMaxCandidateWords, and words in front are taken before words behind.
        if (!first_new.empty() && is_uppercase(first_char(first_new))) {
            const std::size_t n = std::max(a.size(), b.size());
            // Backwards, nearest word first.
            while (n + front.size() < kLearnMaxCandidateWords) {
                const std::size_t k = front.size() + 1;
                if (g.old_begin < k || g.new_begin < k) break;
                const std::size_t oi = g.old_begin - k;
                const std::size_t ni = g.new_begin - k;
                // The clause test needs the untrimmed word. In front of the group it asks whether
                // the neighbour itself closes a clause; behind the group it asks this of the word
                // before the neighbour. That index is valid because a group holds at least one old
                // word.
                if (old_cores[oi] != new_cores[ni] || !is_name_like_word(old_cores[oi]) || ends_clause(old_words[oi]))
                    break;
                front.push_back(old_cores[oi]);
            }
            // The words were collected nearest first and must return to reading order before they
            // are joined.
            std::ranges::reverse(front);
            while (n + front.size() + behind.size() < kLearnMaxCandidateWords) {
                const std::size_t oi = g.old_end + behind.size();
                const std::size_t ni = g.new_end + behind.size();
                if (oi >= old_cores.size() || ni >= new_cores.size()) break;
                if (old_cores[oi] != new_cores[ni] || !is_name_like_word(old_cores[oi]) ||
                    ends_clause(old_words[oi - 1]))
                    break;
                behind.push_back(old_cores[oi]);
            }
        }

        std::vector<std::string_view> heard = front, corrected = front;
        heard.insert(heard.end(), a.begin(), a.end());
        corrected.insert(corrected.end(), b.begin(), b.end());
        heard.insert(heard.end(), behind.begin(), behind.end());
        corrected.insert(corrected.end(), behind.begin(), behind.end());
        candidates.emplace_back(join(heard), join(corrected));
    }
    return candidates;
}

bool accept_learning_candidate(std::string_view heard, std::string_view corrected, RecordingLanguage language) {
    const std::string_view h = trim_white_space(heard);
    const std::string_view c = trim_white_space(corrected);
    const std::string kc = normalize_word_key(c);
    const std::string kh = normalize_word_key(h);
    // Equal keys mean that only case, spacing or punctuation changed, which is no new word.
    if (kc.empty() || kc == kh) return false;
    if (!any_char(c, [](char32_t ch) { return is_alphabetic(ch); })) return false;

    const auto words = split_words(c);
    const bool distinctive = std::ranges::any_of(words, is_distinctive_word);
    // A distinctive word may be shorter: "B2" passes here, while a plain two-letter word does not.
    if (!distinctive && count_chars(kc) < 3) return false;
    if (std::ranges::all_of(words, [&](std::string_view w) { return is_common_word(w, language); })) return false;
    if (is_inflection(h, c)) return false;

    // The pass mark is 6. A distinctive word reaches it alone with 7; any other starts at 4 and
    // needs 2 more, either from two or more words that all begin with a capital or from likeness
    // to the heard form in sound or spelling.
    int score = distinctive ? 7 : 4;
    if (words.size() >= 2 && std::ranges::all_of(words, [](std::string_view w) {
            const char32_t f = first_char(w);
            return is_alphabetic(f) && is_uppercase(f);
        }))
        score += 2;

    const PhoneticKey ph = phonetic_word_key(h, language);
    const PhoneticKey pc = phonetic_word_key(c, language);
    if (sounds_alike(ph, pc))
        score += 3;
    else if (damerau_levenshtein_similarity(kh, kc) >= 0.7 || levenshtein_similarity(ph.primary, pc.primary) >= 0.6)
        score += 2;
    return score >= 6;
}

std::vector<LearnedItem> learn_from_segment_edit(std::string_view old_text, std::string_view new_text,
                                                 RecordingLanguage language, std::span<const Segment> segments,
                                                 std::size_t edited, const Clock& clock) {
    std::vector<VocabularyPair> accepted;
    for (auto& candidate : learn_from_edit(old_text, new_text)) {
        // The limit counts accepted pairs, not candidates, so rejected ones do not use it up;
        // pairs earlier in the text come first.
        if (accepted.size() == kLearnMaxAccepted) break;
        if (accept_learning_candidate(candidate.first, candidate.second, language))
            accepted.push_back(std::move(candidate));
    }

    std::vector<LearnedItem> items;
    for (const auto& [heard, corrected] : accepted) {
        bool added = false;
        // One load, change and save per pair, under the profile lock.
        const auto saved = update_profile([&](Profile& profile) -> Result<bool> {
            const std::uint64_t now = clock.now_ms();
            const std::string c = sanitize_single_line_text(corrected, kProfileTermMaxChars);
            const std::string h = sanitize_single_line_text(heard, kProfileTermMaxChars);
            // A corrected form with a comma or semicolon, or a side that cleaning empties, leaves
            // the profile unchanged. The pair is still returned, with `added` false.
            if (!c.empty() && !h.empty() && c.find_first_of(",;") == std::string::npos)
                added = apply_learned_pair(profile, h, c, now);
            return true;  // saved even when unchanged
        });
        // A failed save skips only this pair, with no event and no item; the pairs after it still
        // get their own attempt.
        if (!saved) continue;
        (void)storage::log_diagnostic_event(storage::UiEvent{"vocab.learned"});
        // The item carries the forms as they stood in the edit, not the cleaned ones that went
        // into the profile. `added` tells only whether a term was new, so it is false for a known
        // term even when its replacement count rose.
        items.push_back({corrected, heard, other_segments_with(heard, segments, edited), added});
    }
    return items;
}

}  // namespace dovar::text
