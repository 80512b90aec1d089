/*
 * Turns a 32-byte key into German words that can be written down, and typed words back into the
 * key. Encoding appends one checksum byte and cuts the 264 bits into groups of 11, each an index
 * into the embedded list. Decoding splits the text, reduces each piece to the letters a to z,
 * looks it up by prefix and compares the checksum before it hands out a key. Both directions
 * depend on the same list order and bit order, so changing either makes words already written down
 * useless.
 */
#include "dovar/sync/recovery/words.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>

#include "dovar/common/utf8.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/text/unicode.hpp"
#include "recovery_words.h"

namespace dovar::sync {
namespace {

std::uint8_t checksum_byte(const Key32& key) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(key.data(), key.size(), digest.data());
    const std::uint8_t first = digest[0];
    secure_zero(digest.data(), digest.size());
    return first;
}

bool is_separator(char32_t c) { return c == U',' || c == U';' || text::is_white_space(c); }

// Unicode White_Space at both ends.
std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const Utf8Step step = utf8_decode_step(s, begin);
        // A byte that does not decode counts as content, so it ends the leading run and is kept.
        if (!step.valid || !text::is_white_space(step.scalar)) break;
        begin += step.length;
    }
    std::size_t end = begin;
    // Walks forward and moves end behind each scalar that is not white space; for "ab" with two
    // trailing blanks it stays at 2.
    for (std::size_t pos = begin; pos < s.size();) {
        const Utf8Step step = utf8_decode_step(s, pos);
        pos += step.length;
        if (!step.valid || !text::is_white_space(step.scalar)) end = pos;
    }
    return s.substr(begin, end - begin);
}

// The search resumes behind the inserted text, so a replacement is not scanned again. The text to
// replace must not be empty, or the loop would match at each position and not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

}  // namespace

// The views point into the embedded text and are not copies. Empty lines and lines that start with
// # are left out, so a word's place among the remaining lines is its index.
std::vector<std::string_view> load_recovery_wordlist() {
    const std::string_view text = embedded::recovery_words_de;
    std::vector<std::string_view> words;
    words.reserve(2048);
    bool in_header = true;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const bool skip = line.empty() || line.starts_with('#');
        if (in_header && skip) continue;
        in_header = false;
        if (!skip) words.push_back(line);
    }
    return words;
}

std::vector<std::string> recovery_words_from_key(const Key32& key) {
    const auto list = load_recovery_wordlist();
    std::array<std::uint8_t, 33> bits{};
    std::copy(key.data(), key.data() + key.size(), bits.begin());
    bits[32] = checksum_byte(key);
    std::vector<std::string> words;
    words.reserve(kRecoveryWordCount);
    for (std::size_t group = 0; group < kRecoveryWordCount; ++group) {
        unsigned index = 0;
        // Takes the highest bit first. Group 1 covers bits 11 to 21: the low five bits of byte 1,
        // then the top six of byte 2.
        for (std::size_t b = group * 11; b < group * 11 + 11; ++b)
            index = (index << 1) | ((bits[b / 8] >> (7 - b % 8)) & 1u);
        words.emplace_back(list.at(index));
    }
    secure_zero(bits.data(), bits.size());
    return words;
}

// "Äpfel" becomes "äpfel" and then "aepfel". Lower case comes first so that only the small umlauts
// need replacing; what is left outside a to z is dropped.
std::string normalize_recovery_word(std::string_view piece) {
    // NFC first, so that a decomposed umlaut (u + U+0308) is spelled out too.
    std::string s = utf8_lowercase(text::normalize_nfc(trim_white_space(piece)));
    replace_all(s, "ä", "ae");
    replace_all(s, "ö", "oe");
    replace_all(s, "ü", "ue");
    replace_all(s, "ß", "ss");
    std::string out;
    for (const char c : s)
        if (c >= 'a' && c <= 'z') out.push_back(c);
    return out;
}

// A piece without letters disappears, so "1. Apfel, 2. Birne" gives apfel and birne, and runs of
// separators add no empty words.
std::vector<std::string> split_recovery_input(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    auto take = [&](std::size_t end) {
        std::string w = normalize_recovery_word(text.substr(start, end - start));
        if (!w.empty()) words.push_back(std::move(w));
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_decode_step(text, pos);
        if (step.valid && is_separator(step.scalar)) {
            take(pos);
            start = pos + step.length;
        }
        pos += step.length;
    }
    take(text.size());
    return words;
}

std::expected<Key32, std::string> decode_recovery_words(std::string_view text) {
    const auto list = load_recovery_wordlist();
    auto words = split_recovery_input(text);
    // Clears the typed words on each return path. It is declared after the vector it refers to, so
    // it runs before that vector is freed.
    struct Wipe {
        std::vector<std::string>& words;
        ~Wipe() {
            for (auto& w : words) zeroize_free_bytes(w);
        }
    } wipe{words};
    if (words.size() != kRecoveryWordCount) return std::unexpected(std::to_string(words.size()));
    std::array<std::uint8_t, 33> bits{};
    std::size_t bit = 0;
    for (const std::string& w : words) {
        if (w.size() < 4) {
            secure_zero(bits.data(), bits.size());
            return std::unexpected(w);
        }
        // The list is sorted and its four-letter prefixes are unique, so the
        // only candidate is the first word not below the typed prefix.
        std::optional<unsigned> found;
        const auto it = std::lower_bound(list.begin(), list.end(), std::string_view(w).substr(0, 4));
        // The listed word must begin with everything that was typed, so a wrong fifth letter is
        // refused even when the first four match.
        if (it != list.end() && it->starts_with(w)) found = static_cast<unsigned>(it - list.begin());
        if (!found) {
            secure_zero(bits.data(), bits.size());
            return std::unexpected(w);
        }
        // Mirrors the encoder's bit order: index 5 as the first word sets bits 8 and 10, which
        // makes byte 1 0xA0.
        for (int b = 10; b >= 0; --b, ++bit)
            if ((*found >> b) & 1u) bits[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    }
    Key32 key(std::span<const std::uint8_t, 32>(bits.data(), 32));
    const bool ok = checksum_byte(key) == bits[32];
    secure_zero(bits.data(), bits.size());
    if (!ok) {
        zeroize_key32(key);
        return std::unexpected("checksum");
    }
    return key;
}

Result<Key32> recovery_key_from_words(std::string_view text) {
    auto key = decode_recovery_words(text);
    if (key) return std::move(*key);
    // The message of E-SYNC-03 shows no detail, so a typed word goes nowhere.
    AppError error = app_error_with_detail(ErrorCode::E_SYNC_03, key.error());
    // Cleared only after the error has been built, because the detail is read from this string.
    zeroize_free_bytes(key.error());
    return std::unexpected(std::move(error));
}

// An empty optional means that there are no keys or no recovery key among them; only a failed load
// is an error.
Result<std::optional<std::vector<std::string>>> load_recovery_words() {
    auto keys = load_sync_keys();
    if (!keys) return std::unexpected(keys.error());
    if (!*keys || !(*keys)->recovery) return std::optional<std::vector<std::string>>{};
    Key32 key = *(*keys)->recovery;
    auto words = recovery_words_from_key(key);
    zeroize_key32(key);
    return std::optional<std::vector<std::string>>(std::move(words));
}

}  // namespace dovar::sync
