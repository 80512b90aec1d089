#pragma once
// The recovery key as 24 German words: the built-in word list, the encoding
// of a 32-byte key with an 8-bit SHA-256 checksum (11 bits a word), and the
// decoding of whatever the user typed or pasted.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"

namespace dovar::sync {

inline constexpr std::size_t kRecoveryWordCount = 24;

// The embedded list, parsed on every call: 2048 words in file order.
std::vector<std::string_view> load_recovery_wordlist();

std::vector<std::string> recovery_words_from_key(const Key32& key);

// Trimmed, NFC, lower-cased, umlauts and sharp s spelled out, then only a-z.
std::string normalize_recovery_word(std::string_view piece);
// The normalised, non-empty words, split at white space, "," and ";".
std::vector<std::string> split_recovery_input(std::string_view text);
// The key, or what failed: the number of words found (not 24), the first
// normalised word that is too short or unknown, or "checksum".
std::expected<Key32, std::string> decode_recovery_words(std::string_view text);
// The same with every failure E-SYNC-03.
Result<Key32> recovery_key_from_words(std::string_view text);

// The words of the recovery key the sync keys still hold; none when there
// are no keys or no recovery key.
Result<std::optional<std::vector<std::string>>> load_recovery_words();

}  // namespace dovar::sync
