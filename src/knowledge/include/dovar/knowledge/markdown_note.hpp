#pragma once
// Reading a Markdown note once: its YAML front matter, its title, date, tags,
// people and wiki links, and its text cut into pieces under heading paths.
// Nothing here fails; a note that cannot be read yields empty parts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/json_value.hpp"
#include "dovar/search/chunk.hpp"

namespace dovar::knowledge {

using search::TextPiece;

// Key text → value, keys in byte order. Scalars follow the YAML 1.2 core
// schema: null, booleans and numbers are plain scalars, everything else text.
using FrontMatter = json::Object;

// Bounds of a front-matter block: notes come from anywhere.
inline constexpr std::size_t kFrontMatterMaxBytes = 256 * 1024;
inline constexpr std::size_t kFrontMatterMaxDepth = 32;
inline constexpr std::size_t kFrontMatterMaxNodes = 10'000;  // alias expansions counted

enum class FrontMatterStatus : std::uint8_t {
    Absent,      // no "---" block: the whole text is the body
    Mapping,     // read into the map
    NotMapping,  // empty, or a scalar or list
    YamlError,
    TooLarge,
    TooDeep,
    TooManyNodes,
};

struct FrontMatterRead {
    FrontMatter map;
    std::string_view body;  // into the text that was read
    FrontMatterStatus status = FrontMatterStatus::Absent;
};

// The block between a first line "---" and the next "---" line (trailing
// white space ignored on both). Without a closing line there is no front
// matter. A leading byte-order mark is skipped.
FrontMatterRead read_front_matter(std::string_view text);

// The map (empty unless the block is a mapping within the bounds) and the body.
std::pair<FrontMatter, std::string> parse_front_matter(std::string_view text);

// "{key:value,…}" in key order, lists as "[…]", scalars in compact JSON.
std::string render_front_matter_value(const json::Value& value);

struct NoteTerms {
    std::optional<std::uint64_t> date;  // midnight UTC, epoch milliseconds
    std::string title;
    std::vector<std::string> tags;
    std::vector<std::string> people;
    std::vector<std::string> links;
    std::vector<TextPiece> pieces;

    bool operator==(const NoteTerms&) const = default;
};

// `fallback_title` stands in when neither the front matter nor a level-1
// heading gives a title. `front_matter`, when given, receives the front matter
// as it was read for the terms, so that a caller need not read it again.
NoteTerms extract_markdown_note_terms(std::string_view text, std::string_view fallback_title,
                                      FrontMatterRead* front_matter = nullptr);

// The target before "#", "^" or "|", trimmed, without trailing ".md".
std::string normalize_wiki_target(std::string_view text);

// Words of a section: 220 or fewer make one piece; more are cut into windows
// of 220 that start every 180 words.
inline constexpr std::size_t kNoteWindowWords = 220;
inline constexpr std::size_t kNoteWindowStep = 180;

}  // namespace dovar::knowledge
