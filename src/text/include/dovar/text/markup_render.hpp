#pragma once
// Rendering of the line markup (markup_guard.hpp) as plain text and as HTML,
// for templates without formatting, the copy commands and the e-mail export.
//
// Texts are split into lines at LF; a CR right before an LF is dropped and a
// final line break yields no empty last line. None of these fails.

#include <string>
#include <string_view>

#include "dovar/text/markup_guard.hpp"

namespace dovar::text {

// One parsed line as plain text: the run texts without style markers, after
// "- " for a bullet or the item number and ". " for a numbered line ("007. x"
// gives "7. x"); a blank block gives "".
std::string render_markup_line(const MarkupBlock& block);

// Every line parsed and rendered by render_markup_line, joined by LF.
std::string render_markup_blocks(std::string_view text);

// "&", "<", ">" and the double quote as HTML entities; with `apostrophe`,
// "'" as "&apos;" too (for markup read inside single-quoted places).
std::string escape_html(std::string_view text, bool apostrophe = false);

// One run as HTML: "&", "<", ">" and the double quote escaped (apostrophes
// stay), then wrapped in <u>, that in <em>, that in <strong> as the run's
// styles say.
std::string markup_run_to_html(const MarkupRun& run);

// The text as HTML without line breaks: bullets in <ul>, numbered lines in
// <ol> (the reader's numbering applies), other lines as <p>…</p> (also
// without runs), blank lines as nothing.
std::string markup_to_html(std::string_view text);

}  // namespace dovar::text
