#pragma once
// The invented-fact guard: contact and payment facts (web and e-mail
// addresses, IBANs, phone numbers) that a model's output holds but the text
// it was given does not.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovar::text {

// In extraction order.
enum class FactKind : std::uint8_t { Url = 0, Email = 1, Iban = 2, Phone = 3 };

struct FactToken {
    std::string text;        // as matched, trailing punctuation trimmed
    std::string normalized;  // comparison form of its kind
    FactKind kind = FactKind::Url;

    bool operator==(const FactToken&) const = default;
};

// Comparison forms: a url lower-cased without its scheme, leading "www." and
// trailing "/"; an e-mail address lower-cased; an IBAN or phone number as its
// ASCII letters and digits, upper-cased.
std::string normalize_fact(FactKind kind, std::string_view text);

// The facts of a text: urls, then e-mail addresses, IBANs and phone numbers;
// a match overlapping one already taken is skipped, and a phone number needs
// at least 7 ASCII digits.
std::vector<FactToken> extract_fact_tokens(std::string_view text);

// The facts of the output that the source neither holds (same comparison
// form) nor contains as text: urls and e-mail addresses in the lower-cased
// source, IBANs and phone numbers in its letters and digits. In extraction
// order; empty when nothing is invented. Never fails.
std::vector<FactToken> find_invented_tokens(std::string_view source, std::string_view output);

}  // namespace dovar::text
