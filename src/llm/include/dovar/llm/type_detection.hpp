#pragma once
// Recording-type detection: the user's types ranked against a recording's
// text by meaning (the text's centroid against each type's profile and
// learned examples) or, without an embedder, by trigger words; the best
// candidate turned into a confidence; and the decision whether the type is
// assigned, only suggested, or left open.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/library/type_detection.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/library/vorgang.hpp"

namespace dovar::llm {

// Below this no decision comes from a proposal; from here on it is suggested.
inline constexpr std::uint8_t kSuggestConfidence = 60;
// From here on a proposal is assigned without a trigger.
inline constexpr std::uint8_t kAssignConfidence = 85;
// Candidates of the trigger-word ranking.
inline constexpr std::size_t kTriggerCandidates = 8;

struct TypeProposal {
    std::string type_id;
    std::uint8_t confidence = 0;

    bool operator==(const TypeProposal&) const = default;
};

struct TypeDecision {
    std::string type_id;
    std::optional<std::uint8_t> confidence;  // when the proposal chose this type
    TypeState state = TypeState::Suggested;  // Auto (assigned) or Suggested

    bool operator==(const TypeDecision&) const = default;
};

// The stored types without the deleted ones, in listing order.
Result<std::vector<RecordingType>> list_detection_types();

// Copies of the types that may be proposed: not deleted, and not
// "dictation" when `without_dictation` is set.
std::vector<RecordingType> select_detection_candidates(std::span<const RecordingType> types,
                                                       bool without_dictation);

// Scored by the embedder, highest first; without one, or when an embedding
// fails, at most 8 unscored candidates in trigger order. The recording's
// language picks the descriptions.
std::vector<TypeCandidate> rank_type_candidates(std::string_view text, std::span<const RecordingType> types,
                                                const std::shared_ptr<TextEmbedder>& embedder,
                                                RecordingLanguage language);

// The confidence of the best scored candidate (margin over the second one
// included); none when the first candidate has no score.
std::optional<TypeProposal> ranking_proposal(std::span<const TypeCandidate> ranked);

// The proposal when it is strong enough or its type's trigger is in the
// text, else the type with the longest matching trigger, suggested.
std::optional<TypeDecision> decide_type_assignment(const std::optional<TypeProposal>& proposal,
                                                   std::string_view text, std::span<const RecordingType> types);

// The diagnostics step "type_detect" of the recording with the metrics
// "state", "confidence" and "custom".
void log_type_detection(std::string_view recording_id, const TypeDecision& decision);

// Stores the decision; an assigned type also takes over the recording's
// category (the previous one kept in "typeUndo", which applying the type's
// label and folder completes).
void set_vorgang_type(Vorgang& vorgang, const TypeDecision& decision, std::span<const RecordingType> types);

}  // namespace dovar::llm
