/*
 * Reduces German text to plain lower-case words so that different spellings compare equal.
 * Characters are rewritten first, then the result is split and leading titles are dropped: "Hr.
 * Dr. Bäcker" and "baecker" both give "baecker".
 */
#include "dovar/text/folding.hpp"

#include <array>
#include <vector>

#include "dovar/common/utf8.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::text {
namespace {

// Compared with words already folded, so an entry needs that form too: lower case, no dots,
// umlauts spelled out.
constexpr std::array<std::string_view, 10> kTitles{"dr", "mr", "ms", "hr", "fr", "mrs", "herr", "frau", "prof", "dipl"};

bool is_title(std::string_view word) {
    for (const std::string_view t : kTitles) {
        if (word == t) return true;
    }
    return false;
}

}  // namespace

std::string fold_german_for_matching(std::string_view text) {
    // NFKC joins a letter and a combining diaeresis into one "ä"; without it the mark would act as
    // a separator and split the word.
    const std::string lower = to_lowercase(normalize_nfkc(text));

    // Letters and digits stay, with the umlauts and "ß" spelled out; every
    // other character separates words.
    std::string spaced;
    spaced.reserve(lower.size() + 8);
    for (std::size_t pos = 0; pos < lower.size();) {
        const Utf8Step step = utf8_decode_step(lower, pos);
        const char32_t c = step.valid ? step.scalar : kReplacementChar;
        switch (c) {
        case U'ä': spaced += "ae"; break;
        case U'ö': spaced += "oe"; break;
        case U'ü': spaced += "ue"; break;
        case U'ß': spaced += "ss"; break;
        default:
            if (is_letter_or_digit(c)) {
                spaced.append(lower, pos, step.length);
            } else {
                spaced += ' ';
            }
        }
        pos += step.length;
    }

    // The words are views into spaced, which must stay unchanged until out is built.
    std::vector<std::string_view> words = split_words(spaced);
    // A title goes only while another word follows it, so "Frau" alone stays "frau" and text with
    // words never folds to nothing.
    std::size_t first = 0;
    while (words.size() - first >= 2 && is_title(words[first])) ++first;

    std::string out;
    out.reserve(spaced.size());
    for (std::size_t i = first; i < words.size(); ++i) {
        if (i > first) out += ' ';
        out.append(words[i]);
    }
    return out;
}

}  // namespace dovar::text
