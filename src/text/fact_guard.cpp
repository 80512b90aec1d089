/*
 * Finds web addresses, e-mail addresses, IBANs and phone numbers in an output that its source does
 * not back up. extract_fact_tokens runs one pattern per kind and gives each fact a normalized
 * form; find_invented_tokens extracts from both texts and compares those forms. What is still
 * unmatched gets a second chance as a plain substring of the source, reduced in the same manner.
 */
#include "dovar/text/fact_guard.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "dovar/text/shared_patterns.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::text {
namespace {

constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) noexcept {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ASCII letters and digits only, upper-cased.
std::string reduce_alnum_upper(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (!is_ascii_alnum(c)) continue;
        out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
}

constexpr std::string_view kTrailing = " !?,.-/:;";

std::string_view trim_trailing_punctuation(std::string_view text) noexcept {
    const std::size_t last = text.find_last_not_of(kTrailing);
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

struct Range {
    std::size_t start;
    std::size_t end;
};

// Ranges are half-open, so [0, 5) and [5, 9) only touch and do not overlap.
bool overlaps(const std::vector<Range>& taken, std::size_t start, std::size_t end) {
    return std::any_of(taken.begin(), taken.end(),
                       [&](const Range& r) { return start < r.end && r.start < end; });
}

// May return null; extract_fact_tokens then skips that kind.
const Regex* pattern_of(FactKind kind) {
    switch (kind) {
    case FactKind::Url: return web_address_pattern();
    case FactKind::Email: return email_address_pattern();
    case FactKind::Iban: return iban_pattern();
    case FactKind::Phone: return phone_number_pattern();
    }
    return nullptr;
}

}  // namespace

std::string normalize_fact(FactKind kind, std::string_view text) {
    switch (kind) {
    case FactKind::Url: {
        std::string lower = to_lowercase(text);
        std::string_view rest = lower;
        if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
            rest.remove_prefix(scheme + 3);
        }
        while (rest.starts_with("www.")) rest.remove_prefix(4);
        while (rest.ends_with('/')) rest.remove_suffix(1);
        return std::string(rest);
    }
    case FactKind::Email: return to_lowercase(text);
    case FactKind::Iban:
    // Separators drop out, so "030/12-34" and "030 1234" both become "0301234".
    case FactKind::Phone: return reduce_alnum_upper(text);
    }
    return std::string(text);
}

std::vector<FactToken> extract_fact_tokens(std::string_view text) {
    std::vector<FactToken> out;
    std::vector<Range> taken;
    // The order decides which kind owns a stretch of text: digits inside a web address already
    // taken are not reported again as a phone number.
    for (const FactKind kind : {FactKind::Url, FactKind::Email, FactKind::Iban, FactKind::Phone}) {
        const Regex* pattern = pattern_of(kind);
        if (pattern == nullptr) continue;
        pattern->for_each_match(text, [&](const Match& m) {
            if (overlaps(taken, m.start(), m.end())) return true;
            const std::string_view trimmed = trim_trailing_punctuation(m.text());
            if (kind == FactKind::Phone) {
                // Separators do not count: a match "+49 30 123" has exactly 7 digits and stays,
                // with one digit less it is dropped.
                if (std::count_if(trimmed.begin(), trimmed.end(), is_ascii_digit) < 7) return true;
            }
            // The untrimmed range is claimed, trailing punctuation included, while the token keeps
            // the trimmed text.
            taken.push_back({m.start(), m.end()});
            out.push_back({std::string(trimmed), normalize_fact(kind, trimmed), kind});
            return true;
        });
    }
    return out;
}

std::vector<FactToken> find_invented_tokens(std::string_view source, std::string_view output) {
    std::vector<FactToken> facts = extract_fact_tokens(output);
    if (facts.empty()) return facts;

    std::unordered_set<std::string> known;
    // Only the normalized form is kept, so the comparison below ignores the kind.
    for (FactToken& fact : extract_fact_tokens(source)) known.insert(std::move(fact.normalized));
    const std::string lowered = to_lowercase(source);
    const std::string reduced = reduce_alnum_upper(source);

    std::vector<FactToken> invented;
    for (FactToken& fact : facts) {
        if (known.contains(fact.normalized)) continue;
        const bool textual = fact.kind == FactKind::Url || fact.kind == FactKind::Email;
        const std::string& haystack = textual ? lowered : reduced;
        // Catches facts that the source writes in a form extracted differently or not at all:
        // "49301234567" is found inside a reduced "0049301234567".
        if (haystack.find(fact.normalized) != std::string::npos) continue;
        invented.push_back(std::move(fact));
    }
    return invented;
}

}  // namespace dovar::text
