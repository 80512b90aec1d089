// The line markup rendered as plain text and as HTML.

#include "dovar/text/markup_render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovar::text {
namespace {

struct Case {
    std::string in;
    std::string out;
};

TEST(markup_render, PlainText) {
    const std::vector<Case> cases = {
        {"**Termin** am Montag", "Termin am Montag"},
        {"1. *erstens*", "1. erstens"},
        {"007. x", "7. x"},
        {"- **Frist:** 30. Juni", "- Frist: 30. Juni"},
        {"  -  eingerückt  ", "-  eingerückt"},  // trimmed, then the bullet keeps the space after "- "
        {"a <u>b</u> c", "a b c"},
        {"# Plan", "# Plan"},
        // Lines: CR before LF dropped, blank lines kept (emptied), no empty last line.
        {"eins\r\n\r\n  \nzwei\n", "eins\n\n\nzwei"},
        {"\n", ""},
        {"", ""},
        {"ende\r", "ende"},  // a lone CR is white space the line parser trims
    };
    for (const Case& c : cases) EXPECT_EQ(render_markup_blocks(c.in), c.out) << c.in;
    EXPECT_EQ(render_markup_line(parse_inline_markup("")), "");
}

TEST(markup_render, Html) {
    const std::vector<Case> cases = {
        {"- a\n- b\n1. c\nd", "<ul><li>a</li><li>b</li></ul><ol><li>c</li></ol><p>d</p>"},
        {"- a\n\n- b", "<ul><li>a</li></ul><ul><li>b</li></ul>"},  // a blank line closes the list
        {"1. a\n- b\n2. c", "<ol><li>a</li></ol><ul><li>b</li></ul><ol><li>c</li></ol>"},
        {"- a", "<ul><li>a</li></ul>"},  // closed at the end
        {"# Plan", "<p># Plan</p>"},
        {"[site](x) und _nicht kursiv_", "<p>[site](x) und _nicht kursiv_</p>"},
        {"****", "<p></p>"},  // a paragraph without runs
        {"\r\n\n", ""},
        {"<u>***alles***</u>", "<p><strong><em><u>alles</u></em></strong></p>"},
        {"**Fett** *kursiv* <u>unter</u>",
         "<p><strong>Fett</strong> <em>kursiv</em> <u>unter</u></p>"},
        {"a < b & \"c\" > 'd'", "<p>a &lt; b &amp; &quot;c&quot; &gt; 'd'</p>"},
    };
    for (const Case& c : cases) EXPECT_EQ(markup_to_html(c.in), c.out) << c.in;
}

TEST(markup_render, RunEscapesBeforeWrapping) {
    EXPECT_EQ(markup_run_to_html({"&lt;", true, true, true}), "<strong><em><u>&amp;lt;</u></em></strong>");
    EXPECT_EQ(markup_run_to_html({"x\"y", false, true, false}), "<em>x&quot;y</em>");
}

}  // namespace
}  // namespace dovar::text
