#pragma once
// Chunking: a source's text as pieces in reading order, cut into sentences,
// grouped into overlapping chunks of whole sentences sized in words, and the
// text each chunk is embedded and hashed with. Pure computation on values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/library/index.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/search/index.hpp"
#include "dovar/text/transcript_lines.hpp"

namespace dovar::search {

// One contiguous stretch of a source's text.
struct TextPiece {
    std::optional<double> start;
    std::optional<double> end;
    std::string text;
    std::optional<std::string> speaker;
    std::optional<std::string> heading;
    bool operator==(const TextPiece&) const = default;
};

// What a producer hands in to have one source indexed.
struct SourceText {
    std::string id;
    std::string title;
    std::vector<TextPiece> pieces;
    std::uint64_t recordedMs = 0;
    SourceKind kind = SourceKind::Recording;
    bool operator==(const SourceText&) const = default;
};

// A piece narrowed to one sentence, with its word count.
struct Sentence {
    std::optional<double> start;
    std::optional<double> end;
    std::string text;
    std::optional<std::string> speaker;
    std::optional<std::string> heading;
    std::size_t words = 0;
    bool operator==(const Sentence&) const = default;
};

struct SourceChunk {
    std::optional<double> start;
    std::optional<double> end;
    std::string text;
    std::optional<std::string> speaker;
    std::optional<std::string> heading;
    ChunkRole role = ChunkRole::Body;
    bool operator==(const SourceChunk&) const = default;
};

struct SourceHeader {
    std::string title;
    std::string date;
    std::string kindWord;
    bool operator==(const SourceHeader&) const = default;
};

inline constexpr std::size_t kMaxSentenceWords = 150;
inline constexpr std::uint64_t kLastHeaderDateMs = 253'402'300'799'999;  // the last millisecond of 9999

// The pieces of a recording: one per segment with text, else its whole
// text, then the summary under its heading.
SourceText recording_source_text(const Vorgang& vorgang, const IndexEntry& row, std::span<const Person> people);
std::optional<TextPiece> segment_text_piece(const Segment& segment, const text::DisplayNames& names,
                                            bool numbered);

std::vector<Sentence> split_into_sentences(std::span<const TextPiece> pieces);
// The sentence texts of one piece, each over 150 words cut into runs of 150.
std::vector<std::string> split_long_sentences(std::vector<std::string> sentences);
std::vector<std::vector<Sentence>> group_sentences_into_chunks(std::span<const Sentence> sentences);
// The title chunk (when the trimmed title is not empty), then the body chunks.
std::vector<SourceChunk> chunk_source_text(const SourceText& source);

SourceHeader build_source_header(const SourceMeta& meta);
std::string chunk_embedding_text(const SourceHeader& header, const SourceChunk& chunk);
// 64 lower-case hex digits of BLAKE3 over the embedding text.
std::string chunk_hash(std::string_view embedding_text);
std::string_view format_recording_category(RecordingCategory category) noexcept;

// The meta of a recording source: its row's folder, labels and category, its
// language code, the person ids of its segments (sorted) and the row's signature.
SourceMeta recording_source_meta(const Vorgang& vorgang, const IndexEntry& row);

}  // namespace dovar::search
