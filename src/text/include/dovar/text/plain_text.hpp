#pragma once
// Plain-text helpers for the program's Markdown-lite texts.

#include <span>
#include <string>
#include <string_view>

namespace dovar::text {

// The parts in order with `sep` between each two (also between empty ones).
std::string join_text(std::span<const std::string> parts, std::string_view sep);
std::string join_text(std::span<const std::string_view> parts, std::string_view sep);

// Every occurrence of `from` replaced by `to`, left to right; an empty `from`
// changes nothing.
std::string replace_all_str(std::string_view text, std::string_view from, std::string_view to);

// Control characters other than tab and line breaks as spaces, so that they
// neither reach a reader nor join the words beside them.
std::string controls_as_spaces(std::string_view text);

// Markdown syntax removed line by line; bold ("**") and underline ("<u>")
// markers stay, invisible and control characters go, blank-line runs
// collapse to one.
std::string strip_markdown_markup(std::string_view text);

// One line of plain words, no markers at all.
std::string markdown_to_plain_text(std::string_view text);

// A generated title normalised: no quotes or "Titel:"/"Title:" prefix, at most
// six words and under 60 characters, no trailing punctuation.
std::string clean_title(std::string_view text);

}  // namespace dovar::text
