#include "dovar/text/cleanup.hpp"

#include <limits>
#include <vector>

#include "dovar/common/utf8.hpp"
#include "dovar/text/fillers.hpp"
#include "dovar/text/language_guess.hpp"
#include "dovar/text/plain_text.hpp"
#include "dovar/text/spoken_commands.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::text {

namespace {

constinit const LazyRegex kGermanFillers("(?i)(?:,\\s*)?\\b(?:ähm*|öhm+|ehm+|hm+)\\b[,.…]*");
constinit const LazyRegex kEnglishFillers("(?i)(?:,\\s*)?\\b(?:uh+|um+|uhm+|erm+|er|hmm+)\\b[,.…]*");

const Regex* filler_pattern(RecordingLanguage language) {
    switch (language) {
    case RecordingLanguage::De: return kGermanFillers.get();
    case RecordingLanguage::En: return kEnglishFillers.get();
    default: {
        const FillerRules* rules = filler_file_for_language(language);
        return rules != nullptr && rules->fillerPattern ? &*rules->fillerPattern : nullptr;
    }
    }
}

void add_saturating(std::uint32_t& counter, std::size_t n) {
    const std::size_t room = std::numeric_limits<std::uint32_t>::max() - counter;
    counter += static_cast<std::uint32_t>(n < room ? n : room);
}

// Pieces between line feeds; a last empty piece after a final line feed is
// no line of its own.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Characters that may stand between a sentence end and the capital.
bool keeps_capital_pending(char32_t c) {
    switch (c) {
    case U'"': case U'(': case U'„': case U'“': case U'»': case U'«': return true;
    default: return c != U'\n' && is_white_space(c);
    }
}

std::string capitalize_sentences(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    bool capitalize_next = true;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Step step = utf8_decode_step(text, pos);
        const std::string_view bytes = text.substr(pos, step.length);
        pos += step.length;
        if (!step.valid) {
            out.append(bytes);
            capitalize_next = false;
            continue;
        }
        const char32_t c = step.scalar;
        if (capitalize_next && is_alphabetic(c)) {
            append_uppercase(out, c);
            capitalize_next = false;
            continue;
        }
        out.append(bytes);
        if (c == U'\n' || c == U'.' || c == U'!' || c == U'?') {
            capitalize_next = true;
        } else if (!keeps_capital_pending(c)) {
            capitalize_next = false;
        }
    }
    return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view kGermanMarkers = "nein|ne|äh nein|ich meine|korrigiere|beziehungsweise nein";
constexpr std::string_view kEnglishMarkers = "no|i mean|sorry|correction";
constexpr std::string_view kGermanOrdinals =
    "erstens|zweitens|drittens|viertens|fünftens|sechstens|siebtens|achtens|neuntens|zehntens";
constexpr std::string_view kEnglishOrdinals = "firstly|secondly|thirdly|fourthly|fifthly";

// The self-correction markers of a language as one alternation; empty for a
// language without them.
std::string correction_markers(RecordingLanguage language) {
    switch (language) {
    case RecordingLanguage::De: return std::string(kGermanMarkers);
    case RecordingLanguage::En: return std::string(kEnglishMarkers);
    default: {
        const FillerRules* rules = filler_file_for_language(language);
        return rules != nullptr ? rules->selfCorrectionAlternation : std::string();
    }
    }
}

std::string ordinal_words(RecordingLanguage language) {
    switch (language) {
    case RecordingLanguage::De: return std::string(kGermanOrdinals);
    case RecordingLanguage::En: return std::string(kEnglishOrdinals);
    default: {
        const FillerRules* rules = filler_file_for_language(language);
        if (rules == nullptr) return {};
        std::string out;
        for (const std::string& o : rules->ordinals) {
            if (!out.empty()) out += '|';
            out += o;  // pattern pieces, used as written
        }
        return out;
    }
    }
}

// Cache key of a language's pattern.
std::string_view language_key(RecordingLanguage language) {
    static constexpr std::string_view kKeys[] = {"de", "en", "fr", "es", "it", "nl", "pl", "pt", "tr", "other"};
    const auto i = static_cast<std::size_t>(language);
    return i < std::size(kKeys) ? kKeys[i] : std::string_view("other");
}

// Built from the language's data on first use; absent when the language has
// none (an empty pattern would match everywhere) or it does not compile.
const Regex* self_correction_pattern(RecordingLanguage language) {
    static const RegexCache cache;
    const std::string markers = correction_markers(language);
    if (markers.empty()) return nullptr;
    return cache.get(language_key(language), [&] {
        return "(?i)\\b((?:\\w+\\s+){0,2}\\w+),\\s+(?:" + markers + "),\\s+((?:\\w+\\s+){0,2}\\w+)";
    });
}

const Regex* enumeration_pattern(RecordingLanguage language) {
    static const RegexCache cache;
    const std::string ordinals = ordinal_words(language);
    if (ordinals.empty()) return nullptr;
    return cache.get(language_key(language), [&] { return "(?i)(?:^|[\\s,.;:])(" + ordinals + ")[,:]?\\s+"; });
}

bool is_number_word(std::string_view word) {
    const Regex* number = number_word_pattern();
    return number != nullptr && number->is_match(to_lowercase(word));
}

}  // namespace

CleanupResult clean_dictated_text(std::string_view input, std::string_view hint) {
    std::string repaired;
    if (!utf8_valid(input)) {
        repaired = utf8_lossy(input);
        input = repaired;
    }
    CleanupResult result;
    result.language = guess_text_language(input, hint);
    const RecordingLanguage language = result.language;
    Corrections& counters = result.corrections;
    std::string text = remove_filler_words(input, language, counters);
    text = remove_repeated_words(text, counters);
    text = resolve_self_corrections(text, language, counters);
    text = apply_spoken_commands(text, language, counters);
    text = format_enumerations(text, language, counters);
    result.text = tidy_and_capitalize(text);
    return result;
}

std::string segment_display_text(std::string_view text, RecordingLanguage language) {
    Corrections thrown_away;
    return tidy_and_capitalize(remove_repeated_words(remove_filler_words(text, language, thrown_away), thrown_away));
}

std::string resolve_self_corrections(std::string_view input, RecordingLanguage language, Corrections& counters) {
    const Regex* pattern = self_correction_pattern(language);
    std::string text(input);
    if (pattern == nullptr) return text;
    std::size_t resolved = 0;
    std::size_t pos = 0;
    while (auto m = pattern->find(text, pos)) {
        const std::vector<std::string_view> before = split_words(m->group(1));
        const std::vector<std::string_view> after = split_words(m->group(2));
        if (before.empty() || after.empty()) {
            pos = m->end();
            continue;
        }
        const std::size_t k = before.size() >= after.size() ? before.size() - after.size() : 0;
        // The correction takes the place of the words it lines up with.
        const bool aligned = to_lowercase(before[k]) == to_lowercase(after.front());
        const bool numbers = is_number_word(before.back()) && is_number_word(after.back());
        if (!aligned && !numbers) {
            pos = m->end();
            continue;
        }
        std::vector<std::string_view> kept(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(k));
        kept.insert(kept.end(), after.begin(), after.end());
        const std::string replacement = join_text(kept, " ");
        const std::size_t start = m->group_start(1);
        text.replace(start, m->end() - start, replacement);
        pos = start + replacement.size();
        ++resolved;
    }
    add_saturating(counters.selfCorrections, resolved);
    return text;
}

std::string format_enumerations(std::string_view text, RecordingLanguage language, Corrections& counters) {
    const Regex* pattern = enumeration_pattern(language);
    if (pattern == nullptr) return std::string(text);
    const std::vector<Match> matches = pattern->find_all(text);
    if (matches.size() < 2) return std::string(text);

    std::string intro(trim_end_chars(trim_white_space(text.substr(0, matches.front().start())), U","));
    std::string list;
    std::size_t items = 0;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const std::size_t end = i + 1 < matches.size() ? matches[i + 1].start() : text.size();
        const std::string_view raw = text.substr(matches[i].end(), end - matches[i].end());
        const std::string_view item = trim_white_space(trim_end_chars(trim_white_space(raw), U";,"));
        if (item.empty()) continue;
        ++items;
        if (!list.empty()) list += '\n';
        list += std::to_string(items);
        list += ". ";
        list += capitalize_first_letter(item);
    }
    add_saturating(counters.listItems, items);
    if (intro.empty()) return list;
    const char32_t last = last_char(intro);
    if (last != U'.' && last != U'!' && last != U'?' && last != U':') intro += ':';
    return intro + "\n" + list;
}

std::size_t count_words(std::string_view text) {
    std::size_t n = 0;
    for (const std::string_view word : split_words(text)) {
        std::size_t pos = 0;
        while (pos < word.size()) {
            const Utf8Step step = utf8_decode_step(word, pos);
            if (step.valid && is_letter_or_digit(step.scalar)) {
                ++n;
                break;
            }
            pos += step.length;
        }
    }
    return n;
}

std::string remove_filler_words(std::string_view text, RecordingLanguage language, Corrections& counters) {
    const Regex* pattern = filler_pattern(language);
    if (pattern == nullptr) return std::string(text);
    std::size_t found = 0;
    // One space, not nothing: the words around stay apart until they are re-joined.
    std::string out = pattern->replace_all_with(text, [&](const Match&) {
        ++found;
        return std::string(" ");
    });
    add_saturating(counters.fillers, found);
    return out;
}

std::string remove_repeated_words(std::string_view text, Corrections& counters) {
    const Regex* number = number_word_pattern();
    std::vector<std::string_view> kept;
    std::string last_reduced;
    std::size_t dropped = 0;
    for (const std::string_view token : split_words(text)) {
        std::string reduced = to_lowercase(trim_to_letters_and_digits(token));
        // "so, so" and "Ende. Ende" are no repetitions; "zwei zwei" is meant.
        if (!kept.empty() && !reduced.empty() && reduced == last_reduced && is_letter_or_digit(last_char(kept.back())) &&
            !(number != nullptr && number->is_match(reduced))) {
            kept.pop_back();
            ++dropped;
        }
        kept.push_back(token);
        last_reduced = std::move(reduced);
    }
    add_saturating(counters.duplicates, dropped);
    return join_text(kept, " ");
}

std::span<const SpacingRule> spacing_rules() {
    static const std::vector<SpacingRule> rules = [] {
        struct Source {
            std::string_view pattern;
            std::string_view replacement;
        };
        constexpr Source sources[] = {
            {"[ \\t]+([,.;:!?])", "$1"},  // no space before punctuation
            {"[ \\t]{2,}", " "},
            {",\\s*([.!?,])", "$1"},      // no comma before another comma or a sentence end
            {"^[\\s,;]+", ""},
        };
        std::vector<SpacingRule> out;
        for (const Source& s : sources) {
            if (auto r = Regex::compile(s.pattern)) out.push_back(SpacingRule{std::move(*r), s.replacement});
        }
        return out;
    }();
    return rules;
}

std::string tidy_and_capitalize(std::string_view input) {
    std::string text(input);
    for (const SpacingRule& rule : spacing_rules()) text = rule.pattern.replace_all(text, rule.replacement);

    std::string joined;
    joined.reserve(text.size());
    const std::vector<std::string_view> lines = split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined.append(trim_white_space_end(lines[i]));
    }

    std::string out(trim_white_space(capitalize_sentences(joined)));

    // A closing full stop after a letter or digit, except in Chinese or
    // Japanese script and after a numbered list.
    const char32_t last = last_char(out);
    if (!out.empty() && is_letter_or_digit(last) && last < 0x2E80) {
        const std::size_t nl = out.rfind('\n');
        const std::string_view last_line = nl == std::string::npos ? std::string_view(out) : std::string_view(out).substr(nl + 1);
        if (last_line.empty() || !is_ascii_digit(last_line.front())) out += '.';
    }
    return out;
}

}  // namespace dovar::text
