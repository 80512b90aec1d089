#pragma once
// The state update of the knowledge worker: a batch of "index" and "remove"
// jobs reads its sources, decides their scope and their duplicates, refreshes
// their search entries, structural contributions and source vectors, stores
// their ingest records and queues their extractions.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/knowledge/contribution.hpp"
#include "dovar/knowledge/duplicates.hpp"
#include "dovar/knowledge/entity.hpp"
#include "dovar/knowledge/forget.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/knowledge/source.hpp"
#include "dovar/library/scope.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/search/index.hpp"

namespace dovar::knowledge {

// One source as read for the worker.
struct BrainWorkItem {
    SourceDocument document;
    std::string fingerprint;             // 32 hex digits: title, pieces, speakers, people, tags, links
    std::vector<std::string> pieceKeys;  // one per piece
    std::string normalisedHash;          // BLAKE3 of the plain text
    std::vector<std::uint32_t> signature;
    std::uint64_t recordedMs = 0;
    std::uint64_t size = 0;  // characters of the plain text
    SourceKind kind = SourceKind::Recording;
    MentionHints hints;
    std::unique_ptr<KnowledgeSource> source;
};

// ---- Duplicates ---------------------------------------------------------------------

// The exact hash, the MinHash signature of the three-word shingles (each word
// alone for one or two words, empty without words) and the size.
Fingerprint compute_duplicate_fingerprint(std::string_view text, SourceKind kind, std::uint64_t recorded_ms);

// The sorted, distinct FNV-1a 64 shingle hashes (in word order for one or two words).
std::vector<std::uint64_t> shingle_hashes(std::string_view text);
// 128 MinHash values of the hashes; empty for none.
std::vector<std::uint32_t> minhash_signature(std::span<const std::uint64_t> hashes);

struct FingerprintComparison {
    float similarity = 0.0f;
    bool identical = false;
};

// Two sources of the duplicate index; 0 and not identical when one is
// missing or the index cannot be loaded.
FingerprintComparison compare_ingest_fingerprints(std::string_view a, std::string_view b);

enum class DuplicateOutcome : std::uint8_t { OwnSource, Copy };

// Registers the item's fingerprint, then decides: the user's "include", the
// group's base ("make-base", else the oldest, longest, smallest id). A copy
// gets its record with `duplicateOf` and leaves search and the vectors
// (appended to `changes.removed`); a source of its own has the other members
// of its group decided again.
DuplicateOutcome decide_duplicate(const BrainWorkItem& item, std::uint64_t now_ms, SourceChanges& changes);
// The same with the ids of the live "include" and "make-base" decisions given.
DuplicateOutcome decide_duplicate(const BrainWorkItem& item, std::uint64_t now_ms, SourceChanges& changes,
                                  const std::unordered_set<std::string>& included,
                                  const std::unordered_set<std::string>& make_base);

// ---- Structural contributions -----------------------------------------------------------

// The contribution's part that follows from the source alone: title, time,
// folder, labels, fingerprint, speakers, named people, tags, links, quotes.
Contribution refresh_structural_contribution(const KnowledgeSource& source, const BrainWorkItem& item,
                                             const Key32& key, std::span<const KnownPersonEntry> people,
                                             std::optional<Contribution> stored, std::uint64_t now_ms);

// Equal in everything but `updatedMs`.
inline bool contribution_unchanged(const Contribution& fresh, const Contribution& old) {
    return same_content(fresh, old);
}

// The pieces as the extraction and the quotes see them.
std::vector<SourceSection> source_sections(std::span<const TextPiece> pieces);

// ---- Reading and the state update -------------------------------------------------------

Result<BrainWorkItem> read_brain_source(const Job& job, std::span<const Person> people);
// With the source's stored fingerprint: an equal text keeps its signature and size.
Result<BrainWorkItem> read_brain_source(const Job& job, std::span<const Person> people, const Fingerprint* previous);

// Copies under the store's lock after loading it; none when it cannot be loaded.
std::optional<Record> find_ingest_record(std::string_view id);
std::optional<Contribution> find_graph_contribution(std::string_view id);

// Stores the record and, when asked, queues the source's "extract" job.
// E-APP-01 when the ledger cannot be loaded.
Status update_ingest_queue_entry(std::string_view id, Record record, bool needs_extraction);

// The source vector: title and the first four pieces, each through the
// embedder's document form, summed, normalised and turned into unit codes.
std::optional<std::vector<std::int8_t>> embed_source_vector(TextEmbedder& embedder, const BrainWorkItem& item);

// A recording goes to the search worker, the one indexer of recordings; a
// document is chunked here in the first spoken language ("de" without one).
void index_source_for_search(const BrainWorkItem& item);

// The state update of one batch. Never fails as a whole.
void update_knowledge_sources(std::span<const Job> batch);

// One "index" job per admitted document that is not a copy: what a search
// index that lost its sources needs back. Installed as the search area's
// emptied hook by install_knowledge_admission.
void requeue_documents_for_search();

// Fills the search area's emptied hook.
void install_knowledge_admission();

// ---- Seams --------------------------------------------------------------------------

// What the state update asks of the search area; every empty member uses the
// real one.
struct AdmissionSearch {
    std::function<void(std::string_view)> queue_reindex;
    std::function<bool(const search::SourceText&, const search::SourceMeta&)> update_source;
    std::function<bool(std::string_view)> has_source;  // the loaded index lists the source
};

// Replaces the seams; {} restores the real ones.
void set_admission_search(AdmissionSearch search);

// The scope snapshot; an empty function restores knowledge_scope_snapshot.
void set_admission_scope(std::function<KnowledgeScope()> scope);

// The clock of the records' times and the deferral instants; nullptr: the system clock.
void set_admission_clock(const Clock* clock);

}  // namespace dovar::knowledge
