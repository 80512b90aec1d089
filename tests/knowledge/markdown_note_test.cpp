// Markdown notes: front matter, title, date, tags, people, wiki links and
// the pieces under their heading paths.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dovar/knowledge/markdown_note.hpp"

namespace dovar::knowledge::test {
namespace {

using Strings = std::vector<std::string>;

// Each piece as "heading|text" ("-" for no heading).
Strings shown(const std::vector<TextPiece>& pieces) {
    Strings out;
    for (const TextPiece& p : pieces) out.push_back(p.heading.value_or("-") + "|" + p.text);
    return out;
}

std::string words(std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i <= to; ++i) {
        if (!out.empty()) out += ' ';
        out += "w" + std::to_string(i);
    }
    return out;
}

constexpr std::uint64_t k2024_03_07 = 1'709'769'600'000;
constexpr std::uint64_t k2024_01_02 = 1'704'153'600'000;

TEST(MarkdownNote, Cases) {
    struct Case {
        std::string name;
        std::string text;
        std::string fallback;
        std::string title;
        Strings tags;
        Strings people;
        Strings links;
        std::optional<std::uint64_t> date;
        Strings pieces;
    };
    const std::vector<Case> cases = {
        {"front-matter title and tags, body tags de-duplicated ignoring case",
         "---\ntitle: Plan\ntags: a, B\n---\n# Heading\n\nText #b #c\n", "f", "Plan", {"a", "B", "c"}, {}, {},
         std::nullopt, {"Heading|Text #b #c"}},
        {"the first level-1 heading is the title", "# First\n\nx\n\n# Second\n\ny", "f", "First", {}, {}, {},
         std::nullopt, {"First|x", "Second|y"}},
        {"a level-2 heading never is", "## Sub\n\ntext", "Fallback", "Fallback", {}, {}, {}, std::nullopt,
         {"Sub|text"}},
        {"tags as a list, '#' dropped, empty skipped, 'tag' ignored",
         "---\ntags:\n  - x\n  - '#y'\n  - ''\ntag: z\n---\n", "f", "f", {"x", "y"}, {}, {}, std::nullopt, {}},
        {"an unusable 'tags' still hides 'tag'", "---\ntags: 5\ntag: z\n---\n", "f", "f", {}, {}, {},
         std::nullopt, {}},
        {"a list of mixed scalars keeps its texts", "---\ntags: [a, 1, true, ' b ', null]\n---\n", "f", "f",
         {"a", "b"}, {}, {}, std::nullopt, {}},
        {"people from the keys in table order, wiki brackets removed",
         "---\nteilnehmer: \"[[Team Lead]], Guest\"\npeople:\n  - team lead\n---\n", "f", "f", {},
         {"team lead", "Guest"}, {}, std::nullopt, {}},
        {"a date with a time gives its day", "---\ndatum: 2024-03-07T10:00\n---\n", "f", "f", {}, {}, {},
         k2024_03_07, {}},
        {"a malformed date is skipped for the next key", "---\ndate: 07.03.2024\ncreated: 2024-01-02\n---\n", "f",
         "f", {}, {}, {}, k2024_01_02, {}},
        {"before 1970 and numbers give no date", "---\ndate: 1969-12-31\ndatum: 20240307\n---\n", "f", "f", {},
         {}, {}, std::nullopt, {}},
        {"a date cut inside a character gives none", "---\ndate: \"2024-03-0\xC3\xA4\"\n---\n", "f", "f", {}, {},
         {}, std::nullopt, {}},
        {"an unquoted date is text; a numeric title falls back to the heading",
         "---\ndate: 2024-03-07\ntitle: 42\n---\n# Head\n", "f", "Head", {}, {}, {}, k2024_03_07, {}},
        {"wiki links normalised; an ordinary link adds only its text",
         "See [[Project X#Goals|the goals]], [[Notes.md]] and [plain](http://x.y) [[notes]].", "f", "f", {}, {},
         {"Project X", "Notes"}, std::nullopt, {"-|See the goals, Notes.md and plain notes."}},
        {"tags: not in code blocks, headings, after a word or a digit; in inline code and after markup",
         "# Title #nottag\n\n```\n#incode\n```\n\n`#inline` word#no #1st **x**#tag", "f", "Title #nottag",
         {"inline", "tag"}, {}, {}, std::nullopt, {"Title #nottag|#incode\n#inline word#no #1st x#tag"}},
        {"a tag in a table cell and after a link; none in an image's description",
         "| a | b |\n|---|---|\n| #cell | x |\n\n[link](u)#after ![alt #img](p.png)", "f", "f",
         {"cell", "after"}, {}, {}, std::nullopt, {"-|a b\n#cell x\nlink#after"}},
        {"the heading stack", "pre\n\n# A\n## B\n### C\ntext c\n## D\ntext d", "f", "A", {}, {}, {},
         std::nullopt, {"-|pre", "A \xE2\x80\xBA B \xE2\x80\xBA C|text c", "A \xE2\x80\xBA D|text d"}},
        {"a byte-order mark and CRLF lines do not hide the front matter",
         "\xEF\xBB\xBF---\r\ntitle: Plan\r\n---\r\nbody\r\n", "f", "Plan", {}, {}, {}, std::nullopt, {"-|body"}},
        {"delimiters with trailing white space", "---  \ntitle: S\n---\t\nx", "f", "S", {}, {}, {}, std::nullopt,
         {"-|x"}},
        {"an opening line without a closing one: no front matter", "---\ntitle: X\nbody", "f", "f", {}, {}, {},
         std::nullopt, {"-|title: X body"}},
        {"empty front matter", "---\n---\n# T\n", "f", "T", {}, {}, {}, std::nullopt, {}},
        {"an empty note gives the cleaned fallback title", "", "  My file ", "My file", {}, {}, {}, std::nullopt,
         {}},
        {"220 words: one piece", words(1, 220), "f", "f", {}, {}, {}, std::nullopt, {"-|" + words(1, 220)}},
        {"221 words: two", words(1, 221), "f", "f", {}, {}, {}, std::nullopt,
         {"-|" + words(1, 220), "-|" + words(181, 221)}},
        {"500 words: three", words(1, 500), "f", "f", {}, {}, {}, std::nullopt,
         {"-|" + words(1, 220), "-|" + words(181, 400), "-|" + words(361, 500)}},
    };
    for (const Case& c : cases) {
        const NoteTerms t = extract_markdown_note_terms(c.text, c.fallback);
        EXPECT_EQ(t.title, c.title) << c.name;
        EXPECT_EQ(t.tags, c.tags) << c.name;
        EXPECT_EQ(t.people, c.people) << c.name;
        EXPECT_EQ(t.links, c.links) << c.name;
        EXPECT_EQ(t.date, c.date) << c.name;
        EXPECT_EQ(shown(t.pieces), c.pieces) << c.name;
        for (const TextPiece& p : t.pieces) EXPECT_FALSE(p.start || p.end || p.speaker) << c.name;
    }
}

TEST(NormalizeWikiTarget, CutsTrimsAndDropsMd) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Project X#Goals", "Project X"}, {"Note^block", "Note"}, {" A | shown ", "A"},
        {"Notes.md.md", "Notes"},         {" x.md ", "x"},        {"#only", ""},
        {"Notes.MD", "Notes.MD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_wiki_target(in), out) << in;
}

std::string alias_bomb() {
    std::string y = "a: &a [x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'i'; ++c) {
        const char prev = static_cast<char>(c - 1);
        y += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 9; ++i) y += std::string(i ? ", " : "") + "*" + prev;
        y += "]\n";
    }
    return y;
}

std::string nested(std::size_t lists) { return "k: " + std::string(lists, '[') + "1" + std::string(lists, ']') + "\n"; }

TEST(FrontMatter, ReasonsForAnEmptyMapAndTheBodyStillRead) {
    struct Case {
        std::string name;
        std::string yaml;
        FrontMatterStatus status;
    };
    const std::vector<Case> cases = {
        {"alias bomb", alias_bomb(), FrontMatterStatus::TooManyNodes},
        {"300 KiB", "k: \"" + std::string(300 * 1024, 'x') + "\"\n", FrontMatterStatus::TooLarge},
        {"nesting 40 deep", nested(39), FrontMatterStatus::TooDeep},
        {"nesting 33 deep", nested(32), FrontMatterStatus::TooDeep},
        {"YAML error", "a: [unclosed\n", FrontMatterStatus::YamlError},
        {"undefined alias", "a: *nothing\n", FrontMatterStatus::YamlError},
        {"a list", "- a\n- b\n", FrontMatterStatus::NotMapping},
        {"a scalar", "just text\n", FrontMatterStatus::NotMapping},
        {"empty", "", FrontMatterStatus::NotMapping},
    };
    for (const Case& c : cases) {
        const std::string note = "---\n" + c.yaml + "---\n# Body\n\nkept #t\n";
        const FrontMatterRead r = read_front_matter(note);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(r.map.empty()) << c.name;
        EXPECT_EQ(r.body, "# Body\n\nkept #t\n") << c.name;
        const NoteTerms t = extract_markdown_note_terms(note, "f");
        EXPECT_EQ(shown(t.pieces), Strings{"Body|kept #t"}) << c.name;
        EXPECT_EQ(t.tags, Strings{"t"}) << c.name;
    }
    // Exactly at the bounds the block is still read.
    EXPECT_EQ(read_front_matter("---\n" + nested(31) + "---\n").status, FrontMatterStatus::Mapping);
    const std::string fill = "k: \"" + std::string(kFrontMatterMaxBytes - 6, 'x') + "\"\n";
    ASSERT_EQ(fill.size(), kFrontMatterMaxBytes);
    EXPECT_EQ(read_front_matter("---\n" + fill + "---\n").status, FrontMatterStatus::Mapping);
    // Aliases within the budget are expanded.
    const FrontMatterRead small = read_front_matter("---\nbase: &b [x, y]\ncopy: *b\n---\n");
    EXPECT_EQ(render_front_matter_value(json::Value(small.map)), R"({base:["x","y"],copy:["x","y"]})");
}

TEST(FrontMatter, CoreSchemaScalarsKeysAndRendering) {
    const FrontMatterRead r = read_front_matter(
        "---\nn: ~\ne:\nt: True\nf: false\ni: -12\nh: 0x1F\no: 0o17\nr: 1.5e3\ninf: -.inf\n"
        "q: '42'\nd: 2024-03-07\nv: 1.2.3\ns: !!str 7\n? [complex]\n: skipped\nb: 1\nb: 2\n"
        "m: {z: 1, a: [x, {k: v}]}\n---\nbody");
    EXPECT_EQ(r.status, FrontMatterStatus::Mapping);
    EXPECT_EQ(r.body, "body");
    EXPECT_EQ(render_front_matter_value(json::Value(r.map)),
              R"({b:2,d:"2024-03-07",e:null,f:false,h:31,i:-12,inf:null,m:{a:["x",{k:"v"}],z:1},n:null,o:15,)"
              R"(q:"42",r:1500.0,s:"7",t:true,v:"1.2.3"})");
    const auto [map, body] = parse_front_matter("no front matter");
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(body, "no front matter");
}

}  // namespace
}  // namespace dovar::knowledge::test
