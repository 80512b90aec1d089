#pragma once
// The text checks of the ask pipeline: citation marks, requests aimed at an
// AI hidden in sources, the follow-up rewrite reply, answer spacing, and the
// two tests on an answer. Pure functions on UTF-8 text; characters are
// Unicode scalar values. The patterns are the shared ones of the text area;
// when one is missing, its operations give their input back unchanged and
// its tests are false.

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovar::text {
class Regex;
}

namespace dovar::ask {

// "[1]", "[2, 3]", "[2–4]": group 1 is the number list.
const text::Regex* citation_pattern();
// Requests aimed at an AI, German and English.
const text::Regex* instruction_pattern();

bool matches_instruction(std::string_view text);

// The text without citation marks, tidied.
std::string strip_citation_marks(std::string_view text);

// Sentences that match the instruction pattern become "[label: »sentence«]";
// a text without any match comes back byte for byte.
std::string neutralise_source_instructions(std::string_view text, std::string_view label);

// The candidate question of a rewrite reply: its first non-blank line
// without markup, a leading marker and surrounding quotes. May be empty.
std::string parse_rewritten_question(std::string_view reply);

struct RewrittenCitations {
    std::string text;
    std::set<std::size_t> cited;  // ascending
};

// Every mark as "[k]" per kept number in 1..n, in order, each once per mark;
// a mark without a kept number disappears.
RewrittenCitations rewrite_citation_marks(std::string_view answer, std::size_t n);

// Runs of spaces collapsed per line, no space or tab before punctuation.
std::string tidy_answer_text(std::string_view text);

// Lower-cased words of letters and digits joined by single spaces.
std::string normalize_for_comparison(std::string_view text);
// Lower-cased words of at least 3 characters, in order, with repetitions.
std::vector<std::string> content_words(std::string_view text);

bool is_nothing_found_reply(std::string_view answer, std::string_view sentence);
bool answer_follows_instruction(std::string_view answer, std::span<const std::string> flagged_texts);

}  // namespace dovar::ask
