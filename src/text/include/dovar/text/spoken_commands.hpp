#pragma once
// Spoken punctuation and layout ("Komma", "neue Zeile", "open quote") turned
// into what they stand for, and the pieces of it the cleanup shares.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/text/record_types.hpp"
#include "dovar/text/regex.hpp"

namespace dovar::text {

// Recognises a lower-cased word as a number: digits with an optional decimal
// separator, German "eins" to "zwölf", English "one" to "ten". Null when the
// pattern does not compile; then no word counts as a number.
const Regex* number_word_pattern();

// How a command changes the text around its insert. A rule file's unknown
// kind reads as Join.
enum class CommandKind : std::uint8_t { Break, Punctuation, Terminal, Open, Close, Join };

CommandKind command_kind_from_text(std::string_view kind) noexcept;

// One spoken form of a rule.
struct CommandPhrase {
    std::vector<std::string> words;  // the form split at each single space
    std::string insert;
    CommandKind kind = CommandKind::Join;
    bool guarded = false;  // only where the neighbouring words allow it

    bool operator==(const CommandPhrase&) const = default;
};

struct CommandTable {
    // Most words first; equal lengths keep file order.
    std::vector<CommandPhrase> phrases;
    // Words after which a guarded command stays a plain word.
    std::set<std::string, std::less<>> guard;
};

// A rule file ({"commands": [{"spoken", "insert", "kind", "guarded"}],
// "guardWords": [...]}) in its compiled form. A text that does not parse as
// one gives an empty table.
CommandTable parse_rule_file(std::string_view json);

// The built-in tables of German and English, built on first use; null for
// every other language.
const CommandTable* command_table_for_language(RecordingLanguage language);

// White space, the straight double quote and „“'»«(),.;:!? — the characters
// a recogniser sticks to a command word.
bool is_command_separator(char32_t c) noexcept;

// One token split into its leading separators, its core and everything after
// the core's last character. Views into the token passed in.
struct CommandToken {
    std::string_view lead;
    std::string_view core;
    std::string_view trail;

    bool operator==(const CommandToken&) const = default;
};

CommandToken split_command_token(std::string_view token) noexcept;

// The first character replaced by its full upper-case mapping ("ß" → "SS").
std::string capitalize_first_letter(std::string_view text);

// Carries out the commands of the table, adding each to `commands`, and
// re-joins the words with single spaces. The result is not trimmed.
std::string apply_spoken_commands(std::string_view text, const CommandTable& table, Corrections& counters);
// The same with the built-in table of "de" or "en"; other languages come back
// unchanged.
std::string apply_spoken_commands(std::string_view text, RecordingLanguage language, Corrections& counters);

}  // namespace dovar::text
