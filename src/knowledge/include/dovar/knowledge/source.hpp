#pragma once
// One uniform view of a knowledge source, a recording or a Markdown document,
// through ten operations that never fail; and the word and piece functions
// that fingerprints are built from.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/knowledge/documents.hpp"
#include "dovar/knowledge/markdown_note.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/library/scope.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/search/chunk.hpp"

namespace dovar::knowledge {

using ScopeFacts = SourceScopeFacts;
using SourceDocument = search::SourceText;

struct SpeakerHint {
    std::string personId;
    std::string name;
    std::vector<std::uint32_t> pieces;  // ascending

    bool operator==(const SpeakerHint&) const = default;
};

struct MentionHints {
    std::vector<SpeakerHint> speakers;
    std::vector<std::string> people;
    std::vector<std::string> tags;
    std::vector<std::string> links;

    bool operator==(const MentionHints&) const = default;
};

// Recordings are cut into runs of this many words, without overlap.
inline constexpr std::size_t kRecordingPieceWords = 180;

class KnowledgeSource {
public:
    virtual ~KnowledgeSource() = default;

    virtual std::string source_id() const = 0;
    virtual SourceKind source_kind() const = 0;
    virtual std::string source_title() const = 0;
    virtual std::uint64_t source_recorded_ms() const = 0;
    // The recording languages' order: 0 German, 1 English, …
    virtual std::uint8_t source_language() const = 0;
    virtual ScopeFacts scope_facts() const = 0;
    virtual SourceDocument search_document() const = 0;
    virtual std::string plain_text() const = 0;
    virtual MentionHints mention_hints() const = 0;
    virtual std::string source_text() const = 0;
};

// A recording by `load_vorgang`, or a live document by its index entry and
// its text. Fails only when the record cannot be found or read.
Result<std::unique_ptr<KnowledgeSource>> load_knowledge_source(std::string_view id, bool is_document,
                                                               std::span<const Person> people);

// The two forms over values already loaded.
std::unique_ptr<KnowledgeSource> make_recording_source(Vorgang vorgang, std::span<const Person> people);
std::unique_ptr<KnowledgeSource> make_document_source(DocumentMeta meta, std::string text);

// A recording's pieces: each transcript line in runs of 180 words with times
// in proportion to the words, or the final text when there are no lines.
std::vector<TextPiece> recording_pieces(const Vorgang& vorgang, std::span<const Person> people,
                                        std::vector<SpeakerHint>* hints = nullptr);

// A document's "{front matter}\n" + body with its words and empty lines tidied.
std::string document_plain_text(std::string_view text);

// The same from a front matter already read and the body after it, for a
// text with a single byte-order mark at most and no carriage return.
std::string document_plain_text(const FrontMatter& front_matter, std::string_view body);

// hash_id_parts of each piece's text, start ("12.50", or empty), speaker and heading.
std::vector<std::string> text_piece_keys(std::span<const TextPiece> pieces);

// The next maximal run of Unicode letters and digits at or after `pos`,
// lower-cased; none at the end. `pos` moves past it.
std::optional<std::string> next_word_token(std::string_view text, std::size_t& pos);

struct MinHashPair {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
};

inline constexpr std::size_t kMinHashCount = 128;

// Built once per process; signatures stored on disk depend on these values.
const std::array<MinHashPair, kMinHashCount>& minhash_parameters();

}  // namespace dovar::knowledge
