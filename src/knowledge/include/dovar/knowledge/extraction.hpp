#pragma once
// The language-model extraction of one source: its sections cut into parts,
// each part sent on its own under the extraction grammar, each reply read
// leniently and checked strictly against its own part, the parts merged.
// And the worker's extraction job, which writes the result into the
// source's contribution.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/knowledge/entity.hpp"
#include "dovar/knowledge/ingest.hpp"

namespace dovar::knowledge {

inline constexpr std::size_t kExtractionPartBytes = 6000;
inline constexpr std::uint32_t kExtractionMaxTokens = 1200;
inline constexpr std::size_t kExtractionListLimit = 30;

// One part of a source as sent to the model.
struct ExtractionChunk {
    std::string text;
    std::uint32_t first = 0;  // section index of its first section
    std::uint32_t count = 0;

    bool operator==(const ExtractionChunk&) const = default;
};

// The start time as m:ss or h:mm:ss (rounded, halves away from zero; NaN and
// negative times as 0), else the heading, else "-".
std::string format_section_time(const SourceSection& section);

// The title line, then one "[n | time | speaker] text" line per section; a
// line that would take a part past 6,000 bytes starts a new part (numbered
// from 1 again), and a longer line goes whole into a part of its own.
std::vector<ExtractionChunk> build_extraction_chunks(const SourceText& source);

// ---- Reading a reply ----------------------------------------------------------------

// A string as it is, a number as the JSON writer prints it, else empty.
std::string read_lenient_text(const json::Value& value);
// A non-negative integer below 2^32, as a number or as decimal digits in a
// string (white space around and one leading "+" allowed).
std::optional<std::uint32_t> read_lenient_u32(const json::Value& value);
// An array's numbers (elements without one skipped); another value as a list
// of its one number, or empty.
std::vector<std::uint32_t> read_section_list(const json::Value& value);

// The reply object as an Extraction: unknown keys skipped, missing ones
// empty, records also as arrays of their values. None when the text is not
// JSON, repeats a key, or a list or record has the wrong type.
std::optional<Extraction> read_extraction_reply(std::string_view object_text);

// ---- Checking a reply against its part ------------------------------------------------

// None for links, markup braces, nothing left, or more than `limit`
// characters; otherwise plain text, controls gone, spaces collapsed, quote
// marks and the like trimmed from both ends.
std::optional<std::string> clean_extracted_text(std::string_view text, std::size_t limit);

// 1..count become first..first+count-1, sorted, distinct; others go.
std::vector<std::uint32_t> map_section_numbers(std::span<const std::uint32_t> numbers, std::uint32_t first,
                                               std::uint32_t count);

// Whole-word containment: false for an empty key.
bool text_contains_word(std::string_view text, std::string_view key);

// What a reply is checked against.
struct ExtractionPart {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::span<const SourceSection> sections;  // the part's own
    std::string_view title;
};

// Names grounded in the part (or among `names` for people), texts cleaned
// and limited, at most 30 per list, sections as source indexes.
Extraction check_extraction_part(const Extraction& reply, const ExtractionPart& part,
                                 std::span<const std::string> names);

// Items of the same folded name meet (sections united); statements and
// relations are appended.
void merge_extraction(Extraction& into, Extraction part);

// One model run per part under the language-model lock. E-MODEL-01 "llm"
// without a model; E-LLM-01 when a run fails, its reply holds no object, or
// a reply cannot be read before any part gave a result (later unreadable
// parts are skipped).
Result<Extraction> extract_knowledge(const SourceText& source, bool english, std::span<const std::string> names);

// The worker's one "extract" job of a cycle. Reports only through its
// diagnostics step.
void run_extraction_job(const Job& job);

}  // namespace dovar::knowledge
