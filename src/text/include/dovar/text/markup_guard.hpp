#pragma once
// The system's lightweight line markup and the cleaning of model replies.
//
// Markup, per line: "- " starts a bullet, one to three ASCII digits and ". "
// a numbered item; "**" switches bold, "*" italic, "<u>" and "</u>" switch
// underline on and off. There is no escape.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovar::text {

enum class MarkupKind : std::uint8_t { Paragraph = 0, Bullet = 1, Numbered = 2, Blank = 3 };

struct MarkupRun {
    std::string text;  // never empty
    bool bold = false;
    bool italic = false;
    bool underline = false;

    bool operator==(const MarkupRun&) const = default;
};

struct MarkupBlock {
    MarkupKind kind = MarkupKind::Paragraph;
    std::uint32_t number = 0;  // the item number of a numbered line, else 0
    std::vector<MarkupRun> runs;

    bool operator==(const MarkupBlock&) const = default;
};

// One line (no line break inside) read into a block; markers left open stay
// on to the end of the line.
MarkupBlock parse_inline_markup(std::string_view line);

// Markdown links and images become their text, HTML-like tags go except the
// bare "<u>" and "</u>" in any letter case, and "javascript", "vbscript" and
// "data" address prefixes go with their colon. Never fails.
std::string strip_unsafe_markup(std::string_view text);

// A model reply cleaned against the text the model was given: line breaks
// normalised and invisible characters dropped, unsafe markup stripped, facts
// the source does not hold removed, spaces tidied line by line, trimmed.
std::string sanitize_model_output(std::string_view source, std::string_view reply);

}  // namespace dovar::text
