#pragma once
// What type detection and learning are built on: trigger matching on
// normalised text, the detection order, a text's centroid vector, the cached
// profile vector of each type and the candidate records.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/library/type_hooks.hpp"

namespace dovar {

// Lower-case letters and digits in words, single spaces, one space at each
// end; "ß", "ä", "ö", "ü" spelt "ss", "ae", "oe", "ue".
std::string normalize_trigger_text(std::string_view text);

struct TriggerMatch {
    bool matched = false;
    std::size_t longest = 0;  // bytes of the longest matching normalised trigger, outer spaces included
};

// Triggers of fewer than two normalised bytes are not considered.
TriggerMatch match_type_triggers(std::span<const std::string> triggers, std::string_view normalized);

// Matching types first, then user types before built-ins; stable.
void sort_types_for_detection(std::vector<RecordingType>& types, std::string_view normalized);

inline constexpr std::size_t kCentroidChunkBytes = 1200;
inline constexpr std::size_t kCentroidMaxChunks = 8;

// The text in word chunks of under 1,200 bytes (a longer word alone).
std::vector<std::string> centroid_chunks(std::string_view text);
// The positions of the chunks embedded out of n.
std::vector<std::size_t> centroid_chunk_picks(std::size_t n);

// The unit-length sum of the chunk vectors; empty without words (no
// request), for the wrong dimension, or when a component is not finite.
Result<TypeVector> embed_text_centroid(TextEmbedder& embedder, std::string_view text);

// A vector has a component that is not finite.
bool has_non_finite(std::span<const float> vector) noexcept;

struct TypeProfile {
    RecordingType type;
    TypeVector vector;  // empty when the embedding gave a non-finite vector
};

// Yields the profile of each type in order, embedding the ones not cached
// for the type's "updatedMs" and the embedder's model. The first embedding
// failure ends the iteration and is returned instead.
class TypeProfileIterator {
public:
    TypeProfileIterator(std::vector<RecordingType> types, std::shared_ptr<TextEmbedder> embedder, bool german);
    // None after the last type.
    Result<std::optional<TypeProfile>> next_type_candidate();

private:
    std::vector<RecordingType> types_;
    std::shared_ptr<TextEmbedder> embedder_;
    bool german_;
    std::size_t next_ = 0;
    bool failed_ = false;
};

// Display name, description and triggers joined by ". " (empty parts left out).
std::string type_profile_text(const RecordingType& type, bool german);

void clear_type_profile_cache();
std::size_t type_profile_cache_size();

struct TypeCandidate {
    std::string id;
    std::string name;
    std::string description;
    std::string instruction;
    std::optional<float> score;
};

TypeCandidate make_type_candidate(const RecordingType& type, bool german, std::optional<float> score);
// Higher score first (IEEE total order; none and NaN count as the lowest
// finite float); stable.
void sort_type_candidates(std::vector<TypeCandidate>& candidates);

}  // namespace dovar
