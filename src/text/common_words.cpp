#include "dovar/text/common_words.hpp"

#include <string>
#include <unordered_set>

#include "common_word_lists.h"
#include "dovar/text/unicode.hpp"

namespace dovar::text {

namespace {

using WordSet = std::unordered_set<std::string>;

// Every word of the non-comment lines, as written.
WordSet parse_list(std::string_view text) {
    WordSet words;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trim_white_space(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        for (auto word : split_words(line)) words.emplace(word);
    }
    return words;
}

// Function-local statics: built once, on first use, by the first caller.
const WordSet& english_words() {
    static const WordSet words = parse_list(embedded::common_words_en);
    return words;
}

const WordSet& german_words() {
    static const WordSet words = parse_list(embedded::common_words_de);
    return words;
}

}  // namespace

std::string_view common_words_text_en() noexcept { return embedded::common_words_en; }
std::string_view common_words_text_de() noexcept { return embedded::common_words_de; }

bool is_common_word(std::string_view word, RecordingLanguage language) {
    const std::string key = to_lowercase(word);
    switch (language) {
    case RecordingLanguage::De: return german_words().contains(key);
    case RecordingLanguage::En: return english_words().contains(key);
    default: return german_words().contains(key) || english_words().contains(key);
    }
}

}  // namespace dovar::text
