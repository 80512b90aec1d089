#include "dovar/text/cleanup.hpp"

#include <limits>
#include <vector>

#include "dovar/common/utf8.hpp"
#include "dovar/text/fillers.hpp"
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

std::string join_words(const std::vector<std::string_view>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ' ';
        out.append(words[i]);
    }
    return out;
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

}  // namespace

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
        std::string reduced = utf8_lowercase(trim_to_letters_and_digits(token));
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
    return join_words(kept);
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
