/*
 * Turns dictated commands such as "neue Zeile" into the characters they stand for. A rule file in
 * JSON becomes a CommandTable with the longest phrases first; the text becomes tokens of leading
 * marks, core and trailing marks. The main loop then walks the tokens, writes either a phrase's
 * insert or the token itself, and carries spacing and capitalisation from one step to the next in
 * a few flags. Phrases are compared with lower-cased cores only, so punctuation around a spoken
 * command doesn't hide it. The output is rebuilt from words, so white space of the input, line
 * breaks included, is not carried over.
 */
#include "dovar/text/spoken_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "dovar/common/json.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/text/unicode.hpp"
#include "rule_files.h"

namespace dovar::text {

namespace {

// Anchored at both ends and written in lower case, so it has to be given a whole lower-cased core:
// "3,5" matches, "3,5kg" does not.
constinit const LazyRegex kNumberWord(
    "^(?:\\d+[.,]?\\d*|eins|zwei|drei|vier|fünf|sechs|sieben|acht|neun|zehn|elf|zwölf"
    "|one|two|three|four|five|six|seven|eight|nine|ten)$");

// One rule may list several spoken forms; each becomes a phrase of its own with the same insert,
// kind and guard.
struct CommandRule {
    std::vector<std::string> spoken;
    std::string insert;
    std::string kind;
    bool guarded = false;
};

constexpr auto json_record(std::type_identity<CommandRule>) {
    using namespace dovar::json;
    return record("CommandRule", field("spoken", &CommandRule::spoken), field("insert", &CommandRule::insert),
                  field("kind", &CommandRule::kind), field("guarded", &CommandRule::guarded, defaulted));
}

struct RuleFile {
    std::vector<CommandRule> commands;
    std::vector<std::string> guardWords;
};

constexpr auto json_record(std::type_identity<RuleFile>) {
    using namespace dovar::json;
    return record("RuleFile", field("commands", &RuleFile::commands), field("guardWords", &RuleFile::guardWords));
}

// Forms are taken as written, without lower-casing, so the rule files must hold lower-case words
// to match a token. Two blanks in a row give an empty word, which only a token without a core can
// match.
std::vector<std::string> split_at_spaces(std::string_view form) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = form.find(' ', start);
        // At the last word, at is npos and the length becomes huge; substr cuts it to what is
        // left.
        words.emplace_back(form.substr(start, at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return words;
}

// The tokens of one text, kept small: offsets into the text and into one
// buffer of lower-cased cores (a long dictation has thousands of tokens).
struct Token {
    // The three parts lie side by side in the text: each ends where the next one starts, and trail
    // ends at end.
    std::uint32_t lead, core, trail, end;
    std::uint32_t lower, lower_end;
};

// Keeps a view of the text, which must outlive the object. The last token's lower-cased core is
// also the end of lowers_, and that lets pop() undo a push by truncating. Views from lower() point
// into lowers_ and may dangle after the next push; those from lead(), core() and trail() point
// into the text and stay valid.
class Tokens {
public:
    explicit Tokens(std::string_view text) : text_(text) {
        list_.reserve(text.size() / 6 + 4);
        lowers_.reserve(text.size() + 16);
    }

    std::size_t size() const noexcept { return list_.size(); }
    std::string_view lead(std::size_t i) const { return part(list_[i].lead, list_[i].core); }
    std::string_view core(std::size_t i) const { return part(list_[i].core, list_[i].trail); }
    std::string_view trail(std::size_t i) const { return part(list_[i].trail, list_[i].end); }
    std::string_view lower(std::size_t i) const {
        return std::string_view(lowers_).substr(list_[i].lower, list_[i].lower_end - list_[i].lower);
    }

    // Appends the parts of a token (views into the text).
    void push(std::string_view lead, std::string_view core, std::string_view trail) {
        // Offsets come from the pointers, so even an empty part must be a view into the text and
        // not a default-constructed one.
        const auto at = [&](std::string_view v) { return static_cast<std::uint32_t>(v.data() - text_.data()); };
        const auto lower = static_cast<std::uint32_t>(lowers_.size());
        lowers_ += to_lowercase(core);
        const std::uint32_t core_at = at(core);
        const std::uint32_t trail_at = core_at + static_cast<std::uint32_t>(core.size());
        list_.push_back(Token{at(lead), core_at, trail_at, trail_at + static_cast<std::uint32_t>(trail.size()), lower,
                              static_cast<std::uint32_t>(lowers_.size())});
    }
    void pop() {
        lowers_.resize(list_.back().lower);
        list_.pop_back();
    }

private:
    std::string_view part(std::uint32_t from, std::uint32_t to) const { return text_.substr(from, to - from); }

    std::string_view text_;
    std::vector<Token> list_;
    std::string lowers_;
};

// Without a usable pattern no word counts as a number, and guarded commands are then held back
// only by the other conditions.
bool is_number_word(std::string_view lower) {
    const Regex* number = number_word_pattern();
    return number != nullptr && number->is_match(lower);
}

// Stays at the maximum instead of wrapping round to zero.
void add_one(std::uint32_t& counter) {
    if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// Trailing characters removed while `drop` holds for them, one run of equal
// characters at a time.
template <class Drop>
void trim_end(std::string& out, Drop drop) {
    std::string_view rest = out;
    // The predicate must reject kReplacementChar: last_char returns it for a broken byte, which
    // trim_end_chars does not remove, so the loop would never advance.
    for (char32_t c = last_char(rest); !rest.empty() && drop(c); c = last_char(rest)) {
        rest = trim_end_chars(rest, std::u32string_view(&c, 1));
    }
    out.resize(rest.size());
}

void trim_white_end(std::string& out) { out.resize(trim_white_space_end(out).size()); }

bool ends_with_newline(const std::string& out) { return !out.empty() && out.back() == '\n'; }

// A recogniser that glues a command's last word to the next one ("neue
// Zeilehallo") gets the two split again: the token just pushed is split where
// the tokens before it and its start make a phrase.
void unglue_last(Tokens& tokens, const CommandTable& table) {
    const std::size_t last = tokens.size() - 1;
    const std::string_view lower = tokens.lower(last);
    for (const CommandPhrase& p : table.phrases) {
        const std::size_t n = p.words.size();
        // A one-word command has no earlier words to confirm it, so it is never split off.
        if (n < 2 || last < n - 1) continue;
        const std::string& w = p.words.back();
        // At least three further characters are required, which keeps inflected forms whole: for
        // "zeile", "zeilehallo" has 10 characters against the 8 needed, but "zeilen" has only 6.
        if (!lower.starts_with(w) || count_chars(lower) < count_chars(w) + 3) continue;
        bool before = true;
        for (std::size_t k = 0; k + 1 < n && before; ++k) before = tokens.lower(last - (n - 1) + k) == p.words[k];
        if (!before) continue;
        // The lower-cased core may differ in length from the core itself.
        const std::string_view core = tokens.core(last);
        const std::size_t cut = w.size();
        // The cut is a byte length from the lower-cased word, so it must fall inside the core and
        // not on a UTF-8 continuation byte; otherwise the token stays as it is.
        if (cut < core.size() && (static_cast<unsigned char>(core[cut]) & 0xC0) != 0x80) {
            const std::string_view lead = tokens.lead(last);
            const std::string_view trail = tokens.trail(last);
            // lead, core and trail still hold after this, as they point into the text; the view
            // lower does not, and is not read again.
            tokens.pop();
            // The empty parts are cut from the core at the split point so that push() can compute
            // their offsets. The first half keeps the leading marks and the second the trailing
            // ones.
            tokens.push(lead, core.substr(0, cut), core.substr(cut, 0));
            tokens.push(core.substr(cut, 0), core.substr(cut), trail);
        }
        return;
    }
}

// The first hit is also the longest, because the table is sorted by word count.
const CommandPhrase* phrase_at(const Tokens& tokens, std::size_t i, const CommandTable& table) {
    for (const CommandPhrase& p : table.phrases) {
        const std::size_t n = p.words.size();
        if (n == 0 || i + n > tokens.size()) continue;
        bool all = true;
        for (std::size_t k = 0; k < n && all; ++k) all = tokens.lower(i + k) == p.words[k];
        if (all) return &p;
    }
    return nullptr;
}

// A guarded phrase counts as a command only if a word precedes it, that word is not a guard word,
// and no number word follows. With a guarded "punkt", "Punkt drei" therefore stays text. At the
// end of the text the number check is skipped.
bool guard_allows(const Tokens& tokens, std::size_t i, std::size_t n, const CommandTable& table) {
    if (i == 0) return false;
    if (table.guard.contains(tokens.lower(i - 1))) return false;
    return i + n >= tokens.size() || !is_number_word(tokens.lower(i + n));
}

}  // namespace

const Regex* number_word_pattern() { return kNumberWord.get(); }

CommandKind command_kind_from_text(std::string_view kind) noexcept {
    if (kind == "break") return CommandKind::Break;
    if (kind == "punctuation") return CommandKind::Punctuation;
    if (kind == "terminal") return CommandKind::Terminal;
    if (kind == "open") return CommandKind::Open;
    if (kind == "close") return CommandKind::Close;
    // An unknown kind falls back to Join, the same as an explicit one would.
    return CommandKind::Join;
}

CommandTable parse_rule_file(std::string_view json) {
    auto file = json::from_text<RuleFile>(json);
    // Unreadable JSON gives an empty table, with which no phrase is ever found.
    if (!file) return {};
    CommandTable table;
    for (CommandRule& rule : file->commands) {
        for (const std::string& form : rule.spoken) {
            table.phrases.push_back(
                CommandPhrase{split_at_spaces(form), rule.insert, command_kind_from_text(rule.kind), rule.guarded});
        }
    }
    // Longest first, so that a long phrase wins over a shorter one it begins with. The sort is
    // stable: among phrases of equal length the order in the file decides.
    std::stable_sort(table.phrases.begin(), table.phrases.end(),
                     [](const CommandPhrase& a, const CommandPhrase& b) { return a.words.size() > b.words.size(); });
    for (std::string& word : file->guardWords) table.guard.insert(std::move(word));
    return table;
}

const CommandTable* command_table_for_language(RecordingLanguage language) {
    switch (language) {
    case RecordingLanguage::De: {
        // Parsed on the first call and kept until the program ends, so the returned pointer can be
        // stored. Initialisation of a local static is thread-safe.
        static const CommandTable table = parse_rule_file(embedded::commands_de);
        return &table;
    }
    case RecordingLanguage::En: {
        static const CommandTable table = parse_rule_file(embedded::commands_en);
        return &table;
    }
    default:
        return nullptr;
    }
}

bool is_command_separator(char32_t c) noexcept {
    switch (c) {
    case U'"': case U'„': case U'“': case U'\'': case U'»': case U'«': case U'(': case U')':
    case U',': case U'.': case U';': case U':': case U'!': case U'?':
        return true;
    default:
        return is_white_space(c);
    }
}

// Splits „Hallo, into „ and Hallo and the comma. Separators inside the core stay there, as in
// "3,5", and a broken byte counts as core.
CommandToken split_command_token(std::string_view token) noexcept {
    std::size_t lead_end = 0;
    while (lead_end < token.size()) {
        const Utf8Step step = utf8_decode_step(token, lead_end);
        if (!step.valid || !is_command_separator(step.scalar)) break;
        lead_end += step.length;
    }
    // Empty parts still point into the token, at its end.
    if (lead_end == token.size()) return CommandToken{token, token.substr(lead_end), token.substr(lead_end)};
    // The core ends after its last character that is no separator.
    std::size_t core_end = lead_end;
    // Scans forward to the end, as decoding runs only in that direction, and moves core_end past
    // each character that is no separator.
    std::size_t pos = lead_end;
    while (pos < token.size()) {
        const Utf8Step step = utf8_decode_step(token, pos);
        pos += step.length;
        if (!step.valid || !is_command_separator(step.scalar)) core_end = pos;
    }
    return CommandToken{token.substr(0, lead_end), token.substr(lead_end, core_end - lead_end),
                        token.substr(core_end)};
}

std::string capitalize_first_letter(std::string_view text) {
    if (text.empty()) return {};
    const Utf8Step step = utf8_decode_step(text, 0);
    std::string out;
    out.reserve(text.size() + 2);
    if (step.valid) {
        append_uppercase(out, step.scalar);
    } else {
        // A broken first byte is copied unchanged.
        out.append(text.substr(0, step.length));
    }
    out.append(text.substr(step.length));
    return out;
}

std::string apply_spoken_commands(std::string_view text, const CommandTable& table, Corrections& counters) {
    // Offsets are 32-bit; no dictation comes near that.
    if (text.size() >= UINT32_MAX) return std::string(text);
    Tokens tokens(text);
    for (const std::string_view word : split_words(text)) {
        const CommandToken t = split_command_token(word);
        tokens.push(t.lead, t.core, t.trail);
        // Runs after each push, when the words before the new token are already in place to be
        // compared.
        unglue_last(tokens, table);
    }

    std::string out;
    out.reserve(text.size() + 16);
    bool space_before = false;
    // Starts as false, so the first word keeps the case it came with.
    bool capitalize_next = false;
    bool after_other_command = false;
    const auto sentence_mark = [](char32_t c) { return c == U',' || c == U'.' || c == U':' || c == U';' || is_white_space(c); };
    const auto list_mark = [](char32_t c) { return c == U',' || c == U';' || is_white_space(c); };

    std::size_t i = 0;
    while (i < tokens.size()) {
        const CommandPhrase* p = phrase_at(tokens, i, table);
        // A phrase refused by its guard is not replaced by a shorter one; its first word is
        // written as text and the search goes on at the next token.
        if (p != nullptr && p->guarded && !guard_allows(tokens, i, p->words.size(), table)) p = nullptr;
        if (p != nullptr) {
            add_one(counters.commands);
            switch (p->kind) {
            case CommandKind::Terminal:
            case CommandKind::Punctuation:
                // Marks the recogniser set before the command give way to the spoken one. With a
                // Terminal phrase "punkt" inserting ".", "hallo, Punkt wie" loses the comma and
                // becomes "hallo. Wie".
                trim_end(out, sentence_mark);
                out += p->insert;
                space_before = true;
                capitalize_next = p->kind == CommandKind::Terminal;
                break;
            case CommandKind::Break:
                // Directly after another command a trailing comma was dictated and must survive,
                // so only white space goes. Otherwise commas and semicolons go too, while a full
                // stop or colon stays at the end of the line.
                if (after_other_command) {
                    trim_white_end(out);
                } else {
                    trim_end(out, list_mark);
                }
                out += p->insert;
                space_before = false;
                capitalize_next = true;
                break;
            case CommandKind::Open:
                // Open sets its own blank before the mark and none after it, and leaves
                // capitalize_next alone, so a sentence that starts inside the mark still gets its
                // capital.
                if (!out.empty() && !ends_with_newline(out)) out += ' ';
                out += p->insert;
                space_before = false;
                break;
            case CommandKind::Close:
                trim_white_end(out);
                out += p->insert;
                space_before = true;
                capitalize_next = false;
                break;
            case CommandKind::Join:
                trim_white_end(out);
                out += p->insert;
                space_before = false;
                break;
            }
            after_other_command = p->kind != CommandKind::Break;
            // Skips the phrase's tokens together with the marks attached to them.
            i += p->words.size();
            continue;
        }

        const std::string_view core = tokens.core(i);
        const std::string_view trail = tokens.trail(i);
        if (core.empty()) {
            // Punctuation on its own sticks to the word before it.
            trim_white_end(out);
            out.append(tokens.lead(i));
            out.append(trail);
        } else {
            if (!out.empty() && space_before && !ends_with_newline(out)) out += ' ';
            out.append(tokens.lead(i));
            if (capitalize_next) {
                out += capitalize_first_letter(core);
            } else {
                out.append(core);
            }
            out.append(trail);
            const char32_t end = last_char(trail);
            // With no trailing marks last_char returns 0, which clears the flag.
            capitalize_next = end == U'.' || end == U'!' || end == U'?';
        }
        space_before = true;
        after_other_command = false;
        ++i;
    }
    return out;
}

std::string apply_spoken_commands(std::string_view text, RecordingLanguage language, Corrections& counters) {
    const CommandTable* table = command_table_for_language(language);
    if (table == nullptr) return std::string(text);
    return apply_spoken_commands(text, *table, counters);
}

}  // namespace dovar::text
