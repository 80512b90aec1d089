#pragma once
// Fixed patterns shared by areas outside the text rules: fact tokens and
// markup tidying for model replies, three patterns of question answering and
// the hashtags of the Markdown import. Each accessor compiles its pattern on
// first use, once per process, and returns null when it does not compile;
// the caller then skips its step.

#include <span>
#include <string_view>

#include "dovar/text/regex.hpp"

namespace dovar::text {

// Fact tokens.
const Regex* phone_number_pattern();    // "+49 30 1234567", "030 / 12 34 56"
const Regex* iban_pattern();            // upper-case only
const Regex* email_address_pattern();
const Regex* web_address_pattern();     // "http://", "https://", "ftp://" or "www."

// Markup tidying.
const Regex* script_address_prefix_pattern();  // "javascript:", "vbscript:", "data:"
const Regex* html_tag_pattern();               // group 1: the tag name
const Regex* markdown_link_pattern();          // links and images; group 1: the link text

// Question answering.
const Regex* space_before_punctuation_pattern();  // group 1: the mark; replace by "$1"
const Regex* citation_brackets_pattern();         // group 1: "1", "1, 2", "3–5"
const Regex* instruction_override_pattern();      // German and English attempts to override instructions

// Markdown import: group 1 is the tag of a "#tag".
const Regex* hashtag_pattern();

// The detector's source and the twelve alternatives it is assembled from.
std::string_view instruction_override_source() noexcept;
std::span<const std::string_view> instruction_override_alternatives() noexcept;

}  // namespace dovar::text
