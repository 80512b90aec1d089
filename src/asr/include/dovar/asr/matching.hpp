#pragma once
// Matching the speakers of a recording against the known people's voice
// prints: a minimum-cost assignment, and the suggestion a score earns.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dovar/asr/voice_prints.hpp"
#include "dovar/library/vorgang.hpp"

namespace dovar::asr {

inline constexpr double kForbiddenPairCost = 1'000'000.0;

// The column assigned to each row of a square cost matrix (row-major, n × n)
// with the least total cost. Rows are taken in order and, among equal
// reduced costs, the first column found wins.
std::vector<std::size_t> solve_assignment(std::span<const double> costs, std::size_t n);

// The best cosine of the centroid with one of the prints; a print that is
// empty or of another length counts 0; no prints: the lowest finite float.
float person_score(std::span<const float> centroid, std::span<const Print> prints);

// 1 / (1 + exp(-9 (score - 0.5))) in 32-bit floats.
float speaker_probability(float score) noexcept;

struct Suggestion {
    std::string person_id;
    float probability = 0;  // two decimals
    SpeakerLevel level = SpeakerLevel::Likely;

    bool operator==(const Suggestion&) const = default;
};

// "recognized" from p 0.85, "likely" from p 0.6; nothing at or below score 0.
std::optional<Suggestion> suggestion_for_score(std::string person_id, float score);

// Rows: the speakers with a centroid (ascending); columns: the people of the
// prints map (ascending id). A person in the speaker's rejected list is never
// suggested for it. Speakers without a suggestion are absent.
std::map<std::uint32_t, Suggestion> match_speakers(
    const std::map<std::uint32_t, std::vector<float>>& centroids,
    const std::map<std::string, std::vector<Print>>& prints,
    const std::map<std::uint32_t, std::vector<std::string>>& rejected);

}  // namespace dovar::asr
