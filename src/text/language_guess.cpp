/*
 * Guesses the language of a text by counting short everyday words, unless the hint settles it
 * first. Each word is trimmed, lower-cased and looked up in one shared map, whose bit masks say
 * which of nine word lists hold it. German and English are the default pair, and the seven other
 * languages must clearly outnumber both to be chosen. The map is built once and only read
 * afterwards.
 */
#include "dovar/text/language_guess.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "dovar/text/display_name.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::text {

namespace {

// Entries must be lower case, because the lookup compares them with the lower-cased words of the
// text.
constexpr std::string_view kGerman[] = {"zu",  "der", "die", "das", "und", "ist",  "ich",  "wir",
                                        "sie", "mit", "auf", "ein", "für", "eine", "dass", "nicht"};
constexpr std::string_view kEnglish[] = {"a",   "i",   "is",  "we",  "on",  "to",   "it",  "of",
                                         "the", "and", "not", "you", "for", "with", "that"};

struct Candidate {
    RecordingLanguage language;
    std::array<std::string_view, 16> words;
};

// Table order decides ties: the later candidate wins.
constexpr std::array<Candidate, 7> kCandidates{{
    {RecordingLanguage::Fr,
     {"le", "les", "et", "est", "une", "des", "du", "pas", "je", "nous", "vous", "pour", "avec", "ce", "qui", "dans"}},
    {RecordingLanguage::Es,
     {"el", "los", "las", "y", "es", "una", "por", "para", "con", "está", "pero", "muy", "del", "se", "yo", "también"}},
    {RecordingLanguage::It,
     {"il", "gli", "è", "una", "per", "che", "non", "sono", "della", "questo", "anche", "ma", "più", "io", "ho",
      "abbiamo"}},
    {RecordingLanguage::Nl,
     {"het", "een", "niet", "ik", "wij", "met", "voor", "van", "zijn", "maar", "ook", "dat", "op", "je", "we",
      "hebben"}},
    {RecordingLanguage::Pl,
     {"w", "nie", "się", "na", "jest", "to", "że", "z", "do", "jak", "ale", "tak", "czy", "co", "po", "mamy"}},
    {RecordingLanguage::Pt,
     {"os", "as", "é", "uma", "não", "com", "para", "do", "da", "em", "mas", "muito", "também", "eu", "nós", "você"}},
    {RecordingLanguage::Tr,
     {"ve", "bir", "bu", "için", "ile", "değil", "çok", "ben", "biz", "ne", "ama", "gibi", "var", "mi", "olarak",
      "daha"}},
}};

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Bits 0 to 6 of a mask follow the order of kCandidates, bit 7 is German and bit 8 English.
constexpr std::size_t kGermanBit = kCandidates.size();
constexpr std::size_t kEnglishBit = kCandidates.size() + 1;

// Every listed word with the lists it stands in, so that each word of the
// text is looked up once.
const std::unordered_map<std::string_view, std::uint16_t>& word_lists() {
    static const auto lists = [] {
        std::unordered_map<std::string_view, std::uint16_t> m;
        for (std::size_t i = 0; i < kCandidates.size(); ++i) {
            // A word in several lists collects several bits: "una" gets bits 1 and 2 and so counts
            // for both Spanish and Italian.
            for (const std::string_view w : kCandidates[i].words) m[w] |= static_cast<std::uint16_t>(1u << i);
        }
        for (const std::string_view w : kGerman) m[w] |= static_cast<std::uint16_t>(1u << kGermanBit);
        for (const std::string_view w : kEnglish) m[w] |= static_cast<std::uint16_t>(1u << kEnglishBit);
        return m;
    }();
    return lists;
}

}  // namespace

RecordingLanguage guess_text_language(std::string_view text, std::string_view hint) {
    const std::string_view code = trim_white_space(hint);
    // Only the first two characters are tested, so "de-AT" passes and goes on whole; an empty or
    // one-letter hint falls through to the counting.
    if (code.size() >= 2 && is_ascii_letter(code[0]) && is_ascii_letter(code[1])) return language_from_code(code);

    const auto& lists = word_lists();
    std::array<std::size_t, kEnglishBit + 1> counts{};
    bool any_token = false;
    for (const std::string_view token : split_words(text)) {
        any_token = true;
        // Trimmed to its letters and digits; a token left empty matches nothing.
        const std::string_view word = trim_to_letters_and_digits(token);
        if (word.empty()) continue;
        const auto it = lists.find(to_lowercase(word));
        if (it == lists.end()) continue;
        for (std::size_t bit = 0; bit < counts.size(); ++bit) {
            if ((it->second >> bit) & 1u) ++counts[bit];
        }
    }
    if (!any_token) return RecordingLanguage::De;

    const std::size_t de = counts[kGermanBit];
    const std::size_t en = counts[kEnglishBit];
    // Comparing 2 * n with 3 * max keeps the ratio of 1.5 in integers. With de = 2 and en = 1 the
    // base is 6: a count of 3 gives 6 and fails, 4 gives 8 and passes.
    const std::size_t base = 3 * std::max(de, en);
    const Candidate* best = nullptr;
    std::size_t best_count = 0;
    for (std::size_t i = 0; i < kCandidates.size(); ++i) {
        const std::size_t n = counts[i];
        // On equal counts the later candidate wins.
        if (n >= 3 && 2 * n > base && n >= best_count) {
            best = &kCandidates[i];
            best_count = n;
        }
    }
    if (best != nullptr) return best->language;
    // Equal counts give German, as does a text without a single listed word.
    return en > de ? RecordingLanguage::En : RecordingLanguage::De;
}

}  // namespace dovar::text
