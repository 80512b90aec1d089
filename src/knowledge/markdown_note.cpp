// One pass of md4c over a note's body: headings build the section paths,
// text runs feed the sections and the tag scan, wiki links are collected.

#include <md4c.h>

#include <chrono>
#include <cstring>
#include <unordered_set>

#include "dovar/common/utf8.hpp"
#include "dovar/knowledge/markdown_note.hpp"
#include "dovar/text/plain_text.hpp"
#include "dovar/text/shared_patterns.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::knowledge {
namespace {

// The wiki-link and table flags are what make md4c report the MD_SPAN_WIKILINK, MD_BLOCK_TR,
// MD_BLOCK_TH and MD_BLOCK_TD cases handled below; without them that markup would arrive as
// ordinary text.
constexpr unsigned kMarkdownFlags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS | MD_FLAG_WIKILINKS;
constexpr std::string_view kPathSeparator = " \xE2\x80\xBA ";  // " › "

// Body text between two headings, with the joined path of the headings above it, or no heading
// when none of them has text.
struct RawSection {
    std::optional<std::string> heading;
    std::string text;
};

struct Reader {
    std::string section;
    // The open headings from outermost to innermost. Levels strictly increase, because end_heading
    // drops those at or below the new level before it appends.
    std::vector<std::pair<unsigned, std::string>> headings;
    // Holds a value only between the start and the end of a heading block; while it does, text()
    // sends runs here and not into the section.
    std::optional<std::string> heading_text;
    unsigned heading_level = 0;
    std::optional<std::string> title_candidate;
    bool in_code = false;
    // A counter and not a flag, because an image's alt text can hold a further image.
    unsigned image_depth = 0;
    std::vector<RawSection> sections;
    std::vector<std::string> body_tags;
    std::vector<std::string> links;

    // Closes the section gathered so far under the headings now in force. It has to run before a
    // new heading changes that list, and once more after the parse for the text behind the last
    // heading. Sections of nothing but white space are dropped.
    void flush() {
        std::string taken = std::move(section);
        // A moved-from string has no specified content, so it is emptied before the next section
        // starts to fill it.
        section.clear();
        if (text::trim_white_space(taken).empty()) return;
        std::string path;
        for (const auto& [level, h] : headings) {
            // A heading without text adds no path part: levels 1 "Plan", 2 "" and 3 "Risks" give
            // "Plan › Risks", with no doubled separator.
            if (h.empty()) continue;
            if (!path.empty()) path += kPathSeparator;
            path += h;
        }
        sections.push_back({path.empty() ? std::nullopt : std::optional(std::move(path)), std::move(taken)});
    }

    // The order of the checks decides where a run goes: alt text is dropped even inside a heading,
    // and heading text reaches neither the section nor the tag scan.
    void text(std::string_view run) {
        if (image_depth > 0) return;
        if (heading_text) {
            heading_text->append(run);
            return;
        }
        // Code blocks are left out so that comment signs or preprocessor lines in them don't
        // become tags. The search for '#' spares the pattern on runs that can't match.
        if (!in_code && run.find('#') != std::string_view::npos) {
            if (const text::Regex* tags = text::hashtag_pattern()) {
                for (const text::Match& m : tags->find_all(run)) body_tags.emplace_back(m.group(1));
            }
        }
        section.append(run);
    }

    // Joins the heading's words by single spaces, then puts it in the place of its predecessors.
    // The title takes a copy first, since the last line moves the string away.
    void end_heading() {
        const std::string raw = heading_text.value_or(std::string());
        std::string collapsed;
        for (const std::string_view w : text::split_words(raw)) {
            if (!collapsed.empty()) collapsed += ' ';
            collapsed.append(w);
        }
        heading_text.reset();
        if (heading_level == 1 && !title_candidate && !collapsed.empty()) title_candidate = collapsed;
        // A new heading ends those of its own level and deeper: with levels 1, 2 and 3 open, a new
        // level 2 leaves just the level 1 in front of it. An empty heading ends them too.
        std::erase_if(headings, [&](const auto& h) { return h.first >= heading_level; });
        headings.emplace_back(heading_level, std::move(collapsed));
    }
};

Reader& reader(void* userdata) { return *static_cast<Reader*>(userdata); }

// The callbacks return 0 because md4c stops the parse on any other value. What detail points to
// depends on type, so it is cast only inside the matching case.
int enter_block(MD_BLOCKTYPE type, void* detail, void* userdata) {
    Reader& r = reader(userdata);
    switch (type) {
        case MD_BLOCK_H:
            // The text before this heading still belongs to the old path, so it is flushed before
            // anything about the heading is stored.
            r.flush();
            r.heading_level = static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level;
            r.heading_text.emplace();
            break;
        case MD_BLOCK_CODE:
            r.in_code = true;
            break;
        default:
            break;
    }
    return 0;
}

int leave_block(MD_BLOCKTYPE type, void*, void* userdata) {
    Reader& r = reader(userdata);
    switch (type) {
        case MD_BLOCK_H:
            r.end_heading();
            break;
        case MD_BLOCK_CODE:
            r.in_code = false;
            r.text("\n");
            break;
        case MD_BLOCK_P:
        case MD_BLOCK_QUOTE:
        case MD_BLOCK_LI:
        case MD_BLOCK_THEAD:
        case MD_BLOCK_TR:
            // Line ends keep the blocks apart for add_pieces, which splits on them. Nested blocks
            // may add several in a row; that does no harm, as empty lines are dropped there.
            r.section += '\n';
            break;
        case MD_BLOCK_TH:
        case MD_BLOCK_TD:
            // Keeps the last word of one cell from running into the first word of the next.
            r.section += ' ';
            break;
        default:
            break;
    }
    return 0;
}

int enter_span(MD_SPANTYPE type, void* detail, void* userdata) {
    Reader& r = reader(userdata);
    if (type == MD_SPAN_IMG) {
        ++r.image_depth;
    } else if (type == MD_SPAN_WIKILINK) {
        // The attribute's text is not null-terminated, so its size has to go with it. Only the
        // target is collected here; the visible words of the link arrive through on_text like
        // other text.
        const MD_ATTRIBUTE& target = static_cast<const MD_SPAN_WIKILINK_DETAIL*>(detail)->target;
        std::string t = normalize_wiki_target(std::string_view(target.text, target.size));
        if (!t.empty()) r.links.push_back(std::move(t));
    }
    return 0;
}

int leave_span(MD_SPANTYPE type, void*, void* userdata) {
    Reader& r = reader(userdata);
    if (type == MD_SPAN_IMG && r.image_depth > 0) --r.image_depth;
    return 0;
}

int on_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* userdata) {
    Reader& r = reader(userdata);
    switch (type) {
        case MD_TEXT_NORMAL:
        case MD_TEXT_CODE:
        case MD_TEXT_ENTITY:
            r.text(std::string_view(text, size));
            break;
        case MD_TEXT_NULLCHAR:
            r.text("\xEF\xBF\xBD");
            break;
        case MD_TEXT_BR:
            r.text("\n");
            break;
        case MD_TEXT_SOFTBR:
            // A soft break is just a wrapped source line, so it separates words without starting a
            // new line; a hard break does start one.
            r.text(" ");
            break;
        default:
            break;  // HTML and math
    }
    return 0;
}

// Keeps the texts whose lower-case form was not seen before, in order.
void keep_first_spelling(std::vector<std::string>& out, std::unordered_set<std::string>& seen, std::string item) {
    if (item.empty()) return;
    // The set holds the lower-case form and the list the spelling: "Plan" followed by "plan"
    // leaves "Plan" alone.
    if (seen.insert(text::to_lowercase(item)).second) out.push_back(std::move(item));
}

// A string value is split at commas, with empty parts dropped: "a, b,,c" gives a, b and c. In an
// array each string item is one entry, commas included. A missing key or a value of another type
// gives an empty list.
std::vector<std::string> value_as_list(const FrontMatter& fm, std::string_view key) {
    std::vector<std::string> out;
    const auto it = fm.find(key);
    if (it == fm.end()) return out;
    if (const std::string* s = it->second.as_string()) {
        std::string_view rest = *s;
        for (;;) {
            const std::size_t comma = rest.find(',');
            const std::string_view part = text::trim_white_space(rest.substr(0, comma));
            if (!part.empty()) out.emplace_back(part);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    } else if (const json::Array* a = it->second.as_array()) {
        for (const json::Value& item : *a) {
            if (const std::string* s = item.as_string()) {
                const std::string_view t = text::trim_white_space(*s);
                if (!t.empty()) out.emplace_back(t);
            }
        }
    }
    return out;
}

// The first key with a usable date wins; a bad value under one key doesn't stop the search. The
// result is midnight UTC in milliseconds, so "1970-01-02" gives 86400000, and a time of day after
// the date is ignored.
std::optional<std::uint64_t> front_matter_date(const FrontMatter& fm) {
    for (const std::string_view key : {"date", "datum", "created", "erstellt"}) {
        const auto it = fm.find(key);
        if (it == fm.end()) continue;
        const std::string* s = it->second.as_string();
        if (s == nullptr) continue;
        const std::string_view t = text::trim_white_space(*s);
        if (t.size() < 10) continue;
        // A UTF-8 continuation byte here means that ten bytes would cut a character in half.
        if (t.size() > 10 && (static_cast<unsigned char>(t[10]) & 0xC0) == 0x80) continue;
        const std::string_view d = t.substr(0, 10);
        const auto digits = [&](std::size_t from, std::size_t n, int& v) {
            v = 0;
            for (std::size_t i = from; i < from + n; ++i) {
                if (d[i] < '0' || d[i] > '9') return false;
                v = v * 10 + (d[i] - '0');
            }
            return true;
        };
        int y = 0, m = 0, day = 0;
        if (d[4] != '-' || d[7] != '-' || !digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, day)) continue;
        const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                              std::chrono::day(static_cast<unsigned>(day))};
        // Digits alone don't make a date: 2023-02-30 gets this far and is turned down here.
        if (!ymd.ok()) continue;
        const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
        // Days before 1970 are negative and would wrap to huge values in the unsigned result.
        if (days < 0) continue;
        return static_cast<std::uint64_t>(days) * 86'400'000ULL;
    }
    return std::nullopt;
}

// A section's lines trimmed, empty ones dropped, cut into windows of words.
void add_pieces(std::vector<TextPiece>& out, const RawSection& s) {
    std::string joined;
    std::string_view rest = s.text;
    for (;;) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = text::trim_white_space(line);
        if (!line.empty()) {
            if (!joined.empty()) joined += '\n';
            joined.append(line);
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    const std::vector<std::string_view> words = text::split_words(joined);
    if (words.empty()) return;
    // A section that fits in one window keeps its line breaks. The words are views into joined, so
    // joined may be moved only once they are no longer needed.
    if (words.size() <= kNoteWindowWords) {
        out.push_back({std::nullopt, std::nullopt, std::move(joined), std::nullopt, s.heading});
        return;
    }
    // Windows overlap when the step is smaller than the window; a larger step would lose the words
    // in between. With a window of 10 and a step of 8, 25 words would give 0–10, 8–18 and 16–25.
    for (std::size_t start = 0;; start += kNoteWindowStep) {
        const std::size_t end = std::min(words.size(), start + kNoteWindowWords);
        std::string piece;
        for (std::size_t i = start; i < end; ++i) {
            if (i > start) piece += ' ';
            piece.append(words[i]);
        }
        out.push_back({std::nullopt, std::nullopt, std::move(piece), std::nullopt, s.heading});
        // This is the loop's only exit. It stops at the first window that reaches the last word,
        // so no further window repeats just the tail.
        if (end == words.size()) break;
    }
}

}  // namespace

// Reduces a link to the note's name: "Ideas.md#Next|later" becomes "Ideas". A link such as "#Next"
// has no name and gives an empty string, which callers drop. The second trim handles a space
// before the extension.
std::string normalize_wiki_target(std::string_view text) {
    text = text.substr(0, text.find_first_of("#^|"));
    text = text::trim_white_space(text);
    while (text.ends_with(".md")) text.remove_suffix(3);
    return std::string(text::trim_white_space(text));
}

NoteTerms extract_markdown_note_terms(std::string_view text, std::string_view fallback_title,
                                      FrontMatterRead* front_matter) {
    FrontMatterRead fm = read_front_matter(text);

    Reader r;
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = kMarkdownFlags;
    parser.enter_block = enter_block;
    parser.leave_block = leave_block;
    parser.enter_span = enter_span;
    parser.leave_span = leave_span;
    parser.text = on_text;
    (void)md_parse(fm.body.data(), static_cast<MD_SIZE>(fm.body.size()), &parser, &r);
    // No heading follows the last section, so nothing else would store it.
    r.flush();

    NoteTerms terms;
    {
        std::unordered_set<std::string> seen;
        // The mere presence of "tags" decides: "tag" is then not read, even if "tags" has no
        // usable value.
        std::vector<std::string> tags = value_as_list(fm.map, fm.map.contains("tags") ? "tags" : "tag");
        // Front matter goes first, so its spelling wins over that of a tag in the body.
        tags.insert(tags.end(), r.body_tags.begin(), r.body_tags.end());
        for (const std::string& t : tags) {
            std::string_view v = t;
            while (v.starts_with('#')) v.remove_prefix(1);
            keep_first_spelling(terms.tags, seen, std::string(text::trim_white_space(v)));
        }
    }
    {
        // One set serves all the keys, so a person listed under two of them appears once.
        std::unordered_set<std::string> seen;
        for (const std::string_view key :
             {"people", "persons", "personen", "teilnehmer", "attendees", "participants"}) {
            for (const std::string& name : value_as_list(fm.map, key)) {
                // The brackets come off before normalizing, which then cuts an alias:
                // "[[Name|N.]]" becomes "Name".
                std::string_view v = text::trim_white_space(name);
                while (v.starts_with("[[")) v.remove_prefix(2);
                while (v.ends_with("]]")) v.remove_suffix(2);
                keep_first_spelling(terms.people, seen, normalize_wiki_target(v));
            }
        }
    }
    {
        // The title comes from the front matter, else from the first level 1 heading with text,
        // else from the caller. The view points into fm or r, so both must stay unchanged until
        // clean_title has run.
        std::string_view chosen = fallback_title;
        const auto it = fm.map.find("title");
        const std::string* fm_title = it == fm.map.end() ? nullptr : it->second.as_string();
        if (fm_title != nullptr && !text::trim_white_space(*fm_title).empty()) {
            chosen = text::trim_white_space(*fm_title);
        } else if (r.title_candidate) {
            chosen = *r.title_candidate;
        }
        terms.title = text::clean_title(chosen);
    }
    terms.date = front_matter_date(fm.map);
    {
        std::unordered_set<std::string> seen;
        for (std::string& l : r.links) keep_first_spelling(terms.links, seen, std::move(l));
    }
    for (const RawSection& s : r.sections) add_pieces(terms.pieces, s);
    // Has to come last: the tags, people, title and date above are read from this map.
    if (front_matter != nullptr) *front_matter = std::move(fm);
    return terms;
}

}  // namespace dovar::knowledge
