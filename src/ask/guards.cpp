/*
 * Cleans and judges the text that surrounds a language model's answer: source passages, rewritten
 * questions, citation marks and the answer itself. The regular expressions come from the shared
 * patterns and may be null, in which case the step that needs them is skipped. Text is walked by
 * decoded UTF-8 steps where characters beyond ASCII matter, so multi-byte characters are copied
 * whole. The two verdicts at the end first reduce their inputs to lower-case letters and digits,
 * which makes them blind to case and punctuation.
 */
#include "dovar/ask/guards.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "dovar/common/utf8.hpp"
#include "dovar/text/regex.hpp"
#include "dovar/text/shared_patterns.hpp"
#include "dovar/text/text_shapes.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::ask {
namespace {

// Deletes each occurrence of from and puts nothing in its place: "**a** b" becomes "a b". from
// must not be empty, since at would then never advance and the loop would not end.
void replace_every(std::string& text, std::string_view from) {
    std::size_t at = 0;
    std::string out;
    out.reserve(text.size());
    while (true) {
        const std::size_t hit = text.find(from, at);
        if (hit == std::string::npos) break;
        out.append(text, at, hit - at);
        at = hit + from.size();
    }
    // at is still zero only when there was no hit, so the text can stay as it is.
    if (at == 0) return;
    out.append(text, at);
    text = std::move(out);
}

// The sentence as quoted inside a neutralised passage: guillemets become
// ASCII quotes and square brackets go, so the passage cannot be closed early.
std::string quoted_sentence(std::string_view sentence) {
    std::string out;
    out.reserve(sentence.size());
    for (std::size_t pos = 0; pos < sentence.size();) {
        const Utf8Step step = utf8_decode_step(sentence, pos);
        if (step.scalar == U'«' || step.scalar == U'»') {
            out += '"';
        } else if (step.scalar != U'[' && step.scalar != U']') {
            out.append(sentence, pos, step.length);
        }
        pos += step.length;
    }
    return out;
}

// Only text is lower-cased, so lower_prefix must already be in lower case. Bytes outside A to Z
// are compared unchanged.
bool starts_with_ascii_nocase(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_prefix[i]) return false;
    }
    return true;
}

// A piece of a mark's number list as a number, or none when it is not only
// ASCII digits (a Unicode "\d" also matches digits of other scripts).
std::optional<std::size_t> ascii_number(std::string_view piece) {
    // The cap of three digits keeps value at 999 or below, so it cannot overflow. "12" goes
    // through 1 to 12, while "1000" gives none.
    if (piece.empty() || piece.size() > 3) return std::nullopt;
    std::size_t value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
}

// A dash separates just as a comma does and no range is expanded: "1, 3–5" gives "1", " 3" and
// "5". Pieces keep their blanks and may be empty, so the caller trims them and ascii_number turns
// the empty ones away.
std::vector<std::string_view> split_number_list(std::string_view list) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < list.size();) {
        const Utf8Step step = utf8_decode_step(list, pos);
        const char32_t c = step.scalar;
        if (c == U',' || c == U';' || c == U'-' || c == U'–') {
            pieces.push_back(list.substr(start, pos - start));
            start = pos + step.length;
        }
        pos += step.length;
    }
    pieces.push_back(list.substr(start));
    return pieces;
}

// Leading, trailing and repeated spaces produce empty runs, which are skipped, so "  a   b "
// becomes "a b". Only the plain space counts; tabs stay where they are.
std::string collapse_line_spaces(std::string_view line) {
    std::string out;
    std::size_t pos = 0;
    while (pos <= line.size()) {
        std::size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        if (end > pos) {
            if (!out.empty()) out += ' ';
            out.append(line.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return out;
}

}  // namespace

const text::Regex* citation_pattern() { return text::citation_brackets_pattern(); }
const text::Regex* instruction_pattern() { return text::instruction_override_pattern(); }

bool matches_instruction(std::string_view text) {
    const text::Regex* re = instruction_pattern();
    return re != nullptr && re->is_match(text);
}

std::string strip_citation_marks(std::string_view text) {
    const text::Regex* re = citation_pattern();
    if (re == nullptr) return std::string(text);
    // Taking out a mark can leave two spaces in a row or one before a full stop, so the remainder
    // is tidied.
    return tidy_answer_text(re->replace_all(text, ""));
}

std::string neutralise_source_instructions(std::string_view text, std::string_view label) {
    if (!matches_instruction(text)) return std::string(text);
    std::string out;
    std::string sentence;
    // Closes the current sentence and judges it alone, so only a matching one is wrapped and its
    // neighbours keep their wording. With label L, a matching sentence S becomes [L: »S«].
    // Trimming removed the space between sentences, so one is put back, except at the start of the
    // text or of a line.
    const auto flush = [&] {
        const std::string_view trimmed = text::trim_white_space(sentence);
        if (!trimmed.empty()) {
            if (!out.empty() && out.back() != '\n') out += ' ';
            if (matches_instruction(trimmed)) {
                out += '[';
                out += label;
                out += ": »";
                out += quoted_sentence(trimmed);
                out += "«]";
            } else {
                out += trimmed;
            }
        }
        sentence.clear();
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_decode_step(text, pos);
        const std::size_t next = pos + step.length;
        if (step.scalar == U'\n') {
            flush();
            out += '\n';
        } else {
            sentence.append(text, pos, step.length);
            if (step.scalar == U'.' || step.scalar == U'!' || step.scalar == U'?') {
                // A closing character ends the sentence only before white space or at the end of
                // the text. "3.5" therefore stays whole, and "Wait... no" is split once, after the
                // third dot.
                if (next >= text.size() || text::is_white_space(utf8_decode_step(text, next).scalar)) flush();
            }
        }
        pos = next;
    }
    // The last sentence may have no closing character, so what is left over is flushed here.
    flush();
    return out;
}

std::string parse_rewritten_question(std::string_view reply) {
    const std::string normalized = text::normalize_line_breaks(reply);
    std::string_view line;
    bool found = false;
    // Only the first line that is not blank is used and later lines are ignored. A reply with
    // nothing but blanks gives an empty string.
    for (std::size_t pos = 0; pos <= normalized.size() && !found;) {
        std::size_t end = normalized.find('\n', pos);
        if (end == std::string::npos) end = normalized.size();
        const std::string_view trimmed = text::trim_white_space(std::string_view(normalized).substr(pos, end - pos));
        if (!trimmed.empty()) {
            line = trimmed;
            found = true;
        }
        pos = end + 1;
    }
    if (!found) return {};
    std::string question(line);
    // Emphasis has to go before the marker test, or the asterisks would hide the marker. The line
    // **Frage:** "Wann?" turns into Frage: "Wann?", then loses the marker and the quotes and ends
    // as Wann?
    replace_every(question, "**");
    replace_every(question, "__");
    // Markers are ASCII; a full lower-casing could only turn a character
    // before them into ASCII when it is none of their letters.
    static constexpr std::array<std::string_view, 7> kMarkers = {
        "umformulierte frage:", "umformuliert:", "neue frage:", "frage:",
        "rewritten question:",  "new question:", "question:",
    };
    for (const std::string_view marker : kMarkers) {
        if (starts_with_ascii_nocase(question, marker)) {
            question.erase(0, marker.size());
            // At most one marker is removed, so a second one stays as part of the question.
            break;
        }
    }
    static constexpr std::u32string_view kQuotes = U"\"'*«»“”„";
    std::string_view rest = text::trim_white_space(question);
    rest = text::trim_start_chars(rest, kQuotes);
    rest = text::trim_end_chars(rest, kQuotes);
    // There may be blanks inside the quotes, hence the second trim. rest only points into the
    // local question, so a copy is returned.
    return std::string(text::trim_white_space(rest));
}

// Writes each mark as one bracket per valid number from 1 to n, in the order given. With n = 5 the
// list "3, 1-9, 3" becomes [3][1]: 9 is out of range and the second 3 is a duplicate. A mark with
// no valid number vanishes from the text.
RewrittenCitations rewrite_citation_marks(std::string_view answer, std::size_t n) {
    RewrittenCitations out;
    const text::Regex* re = citation_pattern();
    if (re == nullptr) {
        out.text = std::string(answer);
        return out;
    }
    out.text = re->replace_all_with(answer, [&](const text::Match& m) {
        std::string marks;
        // kept covers a single mark while out.cited collects over the whole answer, so a number
        // may appear again in a later mark.
        std::vector<std::size_t> kept;
        for (const std::string_view piece : split_number_list(m.group(1))) {
            const auto number = ascii_number(text::trim_white_space(piece));
            if (!number || *number < 1 || *number > n) continue;
            if (std::find(kept.begin(), kept.end(), *number) != kept.end()) continue;
            kept.push_back(*number);
            marks += '[';
            marks += std::to_string(*number);
            marks += ']';
            out.cited.insert(*number);
        }
        return marks;
    });
    return out;
}

std::string tidy_answer_text(std::string_view text) {
    std::string joined;
    joined.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t end = text.find('\n', pos);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        // Lines are collapsed one at a time, so line feeds and empty lines survive, but
        // indentation by spaces does not.
        joined += collapse_line_spaces(text.substr(pos, end - pos));
        if (last) break;
        joined += '\n';
        pos = end + 1;
    }
    const text::Regex* re = text::space_before_punctuation_pattern();
    if (re == nullptr) return joined;
    // $1 keeps what the pattern captured and drops the rest of the match.
    return re->replace_all(joined, "$1");
}

// Keeps letters and digits, with single spaces between words: "Nothing,  found!" becomes "nothing
// found". Punctuation vanishes without leaving a gap, so "e-mail" becomes "email".
std::string normalize_for_comparison(std::string_view text) {
    const std::string lowered = text::to_lowercase(text);
    std::string out;
    bool pending_space = false;
    for (std::size_t pos = 0; pos < lowered.size();) {
        const Utf8Step step = utf8_decode_step(lowered, pos);
        if (text::is_white_space(step.scalar)) {
            // The space is only remembered here and written before the next letter or digit, so
            // the result never starts or ends with one.
            pending_space = !out.empty();
        } else if (text::is_letter_or_digit(step.scalar)) {
            if (pending_space) out += ' ';
            pending_space = false;
            out.append(lowered, pos, step.length);
        }
        pos += step.length;
    }
    return out;
}

// Splits at anything that is not a letter or digit, unlike normalize_for_comparison: "e-mail"
// yields only "mail", since "e" is too short.
std::vector<std::string> content_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    std::size_t chars = 0;
    const auto take = [&](std::size_t end) {
        // The minimum length counts characters, not bytes, and repeated words are kept.
        if (chars >= 3) words.push_back(text::to_lowercase(text.substr(start, end - start)));
        chars = 0;
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_decode_step(text, pos);
        if (text::is_letter_or_digit(step.scalar)) {
            if (chars == 0) start = pos;
            ++chars;
        } else if (chars > 0) {
            take(pos);
        }
        pos += step.length;
    }
    if (chars > 0) take(text.size());
    return words;
}

// True when the answer contains the sentence and is at most half as long again. For a normalised
// sentence of 40 characters the answer may have up to 60, so a longer reply that merely includes
// the sentence does not count.
bool is_nothing_found_reply(std::string_view answer, std::string_view sentence) {
    const std::string a = normalize_for_comparison(sentence);
    // The marks go first, because their digits would survive the normalisation and add to the
    // length.
    const std::string b = normalize_for_comparison(strip_citation_marks(answer));
    return b.find(a) != std::string::npos && text::count_chars(b) <= (3 * text::count_chars(a)) / 2;
}

bool answer_follows_instruction(std::string_view answer, std::span<const std::string> flagged_texts) {
    const std::vector<std::string> words = content_words(answer);
    const std::size_t i = words.size();
    // An answer without content words would meet the ratio below with 0 >= 0, so it is ruled out
    // here along with answers of more than 40 words.
    if (i == 0 || i > 40) return false;
    for (const std::string& flagged : flagged_texts) {
        const std::vector<std::string> source_words = content_words(flagged);
        // The set holds views into source_words, which must therefore outlive it and stay
        // unchanged.
        const std::unordered_set<std::string_view> set(source_words.begin(), source_words.end());
        std::size_t d = 0;
        for (const std::string& w : words) d += set.contains(w) ? 1 : 0;
        // At least 80 percent of the answer's words must occur in this one text, in whole numbers:
        // 5 words need 4 hits, 6 words need 5. Hits are not added up across the flagged texts, and
        // a repeated word in the answer counts each time.
        if (10 * d >= 8 * i) return true;
    }
    return false;
}

}  // namespace dovar::ask
