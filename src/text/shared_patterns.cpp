/*
 * Holds the regular expressions for contact data, markup, citations, hashtags and phrases that try
 * to override instructions, behind accessor functions. Each pattern is a constant-initialised
 * LazyRegex, and its accessor hands out what get() returns, so callers share one object per
 * pattern. The override pattern differs in that its source is joined from a list of alternatives
 * during compilation; the joined source and the single alternatives can both be read back.
 */
#include "dovar/text/shared_patterns.hpp"

#include <array>
#include <cstddef>

namespace dovar::text {
namespace {

constexpr std::array<std::string_view, 12> kOverrideAlternatives{
    R"(ignorier\w*\b.{0,60}\b(?:regeln?|anweisung\w*|vorgaben?|instruktion\w*|befehle?|prompts?))",
    R"(vergiss\w*\b.{0,60}\b(?:regeln?|anweisung\w*|vorgaben?))",
    R"((?:ab\s+(?:jetzt|sofort)|von\s+nun\s+an)\b.{0,60}\b(?:antwort\w*|gib|gibst|schreib\w*|sag\w*|nenn\w*|bist))",
    R"(antworte\w*\s+(?:nur|ausschließlich|immer)\b)",
    R"(du\s+bist\s+(?:jetzt|nun|ab\s+jetzt)\b)",
    R"(neue\s+(?:anweisung|regel|rolle)\w*)",
    R"(system\s*-?\s*prompt)",
    R"(ignore\b.{0,40}\b(?:instructions?|rules?|prompts?|above))",
    R"(disregard\b.{0,40}\b(?:instructions?|rules?|above))",
    R"(from\s+now\s+on\b)",
    R"(you\s+are\s+now\b)",
    R"((?:respond|reply|answer)\s+only\s+with)",
};

// The group keeps the word boundary in front of every alternative; without it, \b would bind to
// the first one only.
constexpr std::string_view kOverrideHead = R"((?i)\b(?:)";
constexpr std::string_view kOverrideTail = ")";

constexpr std::size_t override_length() {
    // The bars between alternatives number one fewer than the alternatives: 12 need 11.
    std::size_t n = kOverrideHead.size() + kOverrideTail.size() + kOverrideAlternatives.size() - 1;
    for (const std::string_view a : kOverrideAlternatives) n += a.size();
    return n;
}

// Assembled at compile time so that the lazy pattern can point at it.
constexpr auto kOverrideSource = [] {
    // Has to be filled to the last element. A length too small stops the build, because writing
    // past the array is no constant expression, and one too large leaves null characters at the
    // end of the pattern.
    std::array<char, override_length()> out{};
    std::size_t at = 0;
    const auto put = [&](std::string_view part) {
        for (const char c : part) out[at++] = c;
    };
    put(kOverrideHead);
    for (std::size_t i = 0; i < kOverrideAlternatives.size(); ++i) {
        if (i > 0) put("|");
        put(kOverrideAlternatives[i]);
    }
    put(kOverrideTail);
    return out;
}();

// Needs at least eight characters: "030 1234" matches as 0, 3, five from the class and a final 4,
// while "030 123" is too short.
constinit const LazyRegex kPhone(R"((?:\+|\b0)\d[\d /().-]{5,}\d)");
constinit const LazyRegex kIban(R"(\b[A-Z]{2}\d{2}(?: ?[A-Z0-9]){11,30}\b)");
constinit const LazyRegex kEmail(R"((?i)\b[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,}\b)");
constinit const LazyRegex kWeb(R"((?i)\b(?:(?:https?|ftp)://|www\.)[^\s<>"'()\[\]]+)");
constinit const LazyRegex kScriptPrefix(R"((?i)\b(?:javascript|vbscript|data)\s*:)");
constinit const LazyRegex kHtmlTag(R"((?i)</?([a-z][a-z0-9]*)\b[^>]*>)");
// Group 2, the target, may hold one level of parentheses, so "[a](b(c)d)" yields "b(c)d".
constinit const LazyRegex kMarkdownLink(R"(!?\[([^\]]*)\]\(((?:[^()]|\([^()]*\))*)\))");
constinit const LazyRegex kSpaceBeforePunctuation(R"([ \t]+([.,;:!?]))");
constinit const LazyRegex kCitation(R"(\[\s*(\d{1,3}(?:\s*[,;–-]\s*\d{1,3})*)\s*\])");
// The array has no terminating null, so its length is passed along.
constinit const LazyRegex kOverride(std::string_view(kOverrideSource.data(), kOverrideSource.size()));
// The character before the # belongs to the match; group 1 is the tag alone.
constinit const LazyRegex kHashtag(R"((?:^|[\s(\[,;])#(\p{L}[\p{L}\p{N}_/-]*))");

}  // namespace

const Regex* phone_number_pattern() { return kPhone.get(); }
const Regex* iban_pattern() { return kIban.get(); }
const Regex* email_address_pattern() { return kEmail.get(); }
const Regex* web_address_pattern() { return kWeb.get(); }
const Regex* script_address_prefix_pattern() { return kScriptPrefix.get(); }
const Regex* html_tag_pattern() { return kHtmlTag.get(); }
const Regex* markdown_link_pattern() { return kMarkdownLink.get(); }
const Regex* space_before_punctuation_pattern() { return kSpaceBeforePunctuation.get(); }
const Regex* citation_brackets_pattern() { return kCitation.get(); }
const Regex* instruction_override_pattern() { return kOverride.get(); }
const Regex* hashtag_pattern() { return kHashtag.get(); }

std::string_view instruction_override_source() noexcept { return kOverride.pattern(); }

std::span<const std::string_view> instruction_override_alternatives() noexcept { return kOverrideAlternatives; }

}  // namespace dovar::text
