/*
 * Provides the character classes, case mapping, normalisation, word splitting and trimming used on
 * UTF-8 text, with shortcuts for ASCII and ICU for much of the rest. Broken input is tolerated: a
 * bad byte is passed on as a value outside Unicode, repaired, or reported as the replacement
 * character, depending on the function. The trimming functions share two templates that differ
 * only in the test deciding where to stop. Functions that return views point into the caller's
 * text, which must outlive them.
 */
#include "dovar/text/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include <climits>

#include "dovar/common/utf8.hpp"

namespace dovar::text {

namespace {

// A well-formed character, or nothing for a broken byte.
char32_t scalar_of(const Utf8Step& step) noexcept { return step.valid ? step.scalar : 0xFFFFFFFF; }

bool is_ascii(std::string_view text) noexcept {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// The function pointer selects the form. If ICU fails, the text comes back unnormalised, but with
// broken bytes already replaced.
std::string normalize_with(const icu::Normalizer2* (*instance)(UErrorCode&), std::string_view text) {
    // Already normal: ASCII is its own NFC and NFKC form.
    if (is_ascii(text)) return std::string(text);
    // Declared outside the block because text is made to point into it.
    std::string repaired;
    if (!utf8_valid(text)) {
        repaired = utf8_lossy(text);
        text = repaired;
    }
    // ICU takes the length as a signed 32-bit number; longer text is returned without normalising.
    if (text.size() > INT32_MAX) return std::string(text);
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = instance(err);
    if (U_FAILURE(err) || normalizer == nullptr) return std::string(text);
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                              err);
    if (U_FAILURE(err)) return std::string(text);
    return out;
}

}  // namespace

// Includes the no-break space U+00A0, so it separates words as well, but not the zero-width space
// U+200B.
bool is_white_space(char32_t c) noexcept {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_alphabetic(char32_t c) noexcept {
    // Setting bit 0x20 maps A to Z onto a to z, and no other ASCII character lands in that range.
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    // Has to precede the cast: UChar32 is signed, and the value for a broken byte would turn
    // negative.
    if (c > 0x10FFFF) return false;
    return u_isUAlphabetic(static_cast<UChar32>(c)) != 0;
}

bool is_letter_or_digit(char32_t c) noexcept {
    if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9');
    if (c > 0x10FFFF) return false;
    if (u_isUAlphabetic(static_cast<UChar32>(c))) return true;
    // Number characters outside the Alphabetic property count as well, such as "²" or "½".
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

bool is_uppercase(char32_t c) noexcept {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    if (c > 0x10FFFF) return false;
    return u_isUUppercase(static_cast<UChar32>(c)) != 0;
}

bool is_lowercase(char32_t c) noexcept {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    if (c > 0x10FFFF) return false;
    return u_isULowercase(static_cast<UChar32>(c)) != 0;
}

std::string to_lowercase(std::string_view text) {
    if (is_ascii(text)) return ascii_lowercase(text);
    return utf8_lowercase(text);
}

std::string to_uppercase(std::string_view text) {
    if (is_ascii(text)) return ascii_uppercase(text);
    return utf8_uppercase(text);
}

std::string normalize_nfc(std::string_view text) { return normalize_with(&icu::Normalizer2::getNFCInstance, text); }

std::string normalize_nfkc(std::string_view text) {
    return normalize_with(&icu::Normalizer2::getNFKCInstance, text);
}

std::size_t count_chars(std::string_view text) noexcept { return utf8_count_scalars(text); }

// Counts characters, not bytes, and always returns valid UTF-8.
std::string take_chars(std::string_view text, std::size_t n) {
    const std::string_view head = utf8_prefix_scalars(text, n);
    return utf8_valid(head) ? std::string(head) : utf8_lossy(head);
}

void append_uppercase(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        return;
    }
    // Goes through a string because the uppercase form of one character can be several: "ß"
    // becomes "SS" in the full Unicode mapping.
    std::string one;
    utf8_append(one, c);
    out += utf8_uppercase(one);
}

// Returns views into the text and never an empty one, however many blanks stand together. A broken
// byte belongs to the word around it.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    std::size_t word_start = std::string_view::npos;
    while (pos < text.size()) {
        const Utf8Step step = utf8_decode_step(text, pos);
        const bool space = step.valid && is_white_space(step.scalar);
        if (space) {
            if (word_start != std::string_view::npos) {
                words.push_back(text.substr(word_start, pos - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = pos;
        }
        pos += step.length;
    }
    // The last word has no white space after it to close it.
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

namespace {

// Byte length of the last character, 1 for a broken byte.
std::size_t last_char_length(std::string_view text) noexcept {
    // The text must not be empty, or the subtraction wraps round.
    std::size_t start = text.size() - 1;
    // A UTF-8 character has at most three continuation bytes, so stepping back further is
    // pointless. For "ü", C3 BC, one step back reaches C3.
    for (std::size_t back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80;
         ++back) {
        --start;
    }
    const Utf8Step step = utf8_decode_step(text, start);
    // The decoded character must end exactly at the end of the text. A stray BC after "a" leads
    // back to "a", whose one byte stops short, so the result is 1.
    if (step.valid && start + step.length == text.size()) return step.length;
    return 1;
}

// Removes characters until keep returns true for one; if none qualifies, the result is empty.
template <class Keep>
std::string_view trim_front(std::string_view text, Keep keep) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Step step = utf8_decode_step(text, pos);
        if (keep(scalar_of(step))) break;
        pos += step.length;
    }
    return text.substr(pos);
}

template <class Keep>
std::string_view trim_back(std::string_view text, Keep keep) noexcept {
    while (!text.empty()) {
        const std::size_t n = last_char_length(text);
        const Utf8Step step = utf8_decode_step(text, text.size() - n);
        // If decoding the last n bytes gives another length, they are treated as broken.
        if (keep(n == step.length ? scalar_of(step) : 0xFFFFFFFF)) break;
        text.remove_suffix(n);
    }
    return text;
}

constexpr auto not_space = [](char32_t c) { return !is_white_space(c); };
constexpr auto letter_or_digit = [](char32_t c) { return is_letter_or_digit(c); };

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
    return trim_back(trim_front(text, not_space), not_space);
}

std::string_view trim_white_space_end(std::string_view text) noexcept { return trim_back(text, not_space); }

std::string_view trim_to_letters_and_digits(std::string_view text) noexcept {
    return trim_back(trim_front(text, letter_or_digit), letter_or_digit);
}

std::string_view trim_start_chars(std::string_view text, std::u32string_view chars) noexcept {
    return trim_front(text, [chars](char32_t c) { return chars.find(c) == std::u32string_view::npos; });
}

std::string_view trim_end_chars(std::string_view text, std::u32string_view chars) noexcept {
    return trim_back(text, [chars](char32_t c) { return chars.find(c) == std::u32string_view::npos; });
}

std::string_view trim_chars(std::string_view text, std::u32string_view chars) noexcept {
    return trim_end_chars(trim_start_chars(text, chars), chars);
}

char32_t last_char(std::string_view text) noexcept {
    // An empty text gives 0, so a caller that must tell it from a real null character has to check
    // for emptiness itself.
    if (text.empty()) return 0;
    const std::size_t n = last_char_length(text);
    const Utf8Step step = utf8_decode_step(text, text.size() - n);
    return step.valid && step.length == n ? step.scalar : kReplacementChar;
}

}  // namespace dovar::text
