#pragma once
// Splitting a transcribed recording by speaker: the engine's turns mapped
// onto the segments (split where the speaker changes), one voice centroid per
// speaker remembered in the voice-print store, and the speaker list with
// suggestions of known people. The caller saves the recording.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/library/vorgang.hpp"

namespace dovar::asr {

inline constexpr std::size_t kMaxRecordingPrints = 50;
inline constexpr std::int32_t kMaxKnownSpeakers = 12;

// One stretch of one speaker, speakers renumbered by first appearance.
struct SpeakerTurn {
    double start = 0;
    double end = 0;
    std::uint32_t speaker = 0;
    float confidence = 1;

    bool operator==(const SpeakerTurn&) const = default;
};

// The engine's clustering count for a stated speaker count: 0 → 1, capped at
// 12; none → -1.
std::int32_t cluster_count(std::optional<std::uint32_t> known_count) noexcept;

// The new segment list for the turns (the segments unchanged without turns).
std::vector<Segment> map_turns_onto_segments(std::span<const Segment> segments, std::span<const SpeakerTurn> turns);

// Samples (16 kHz) in, segments, speakers and speakerCount of `vorgang`
// rewritten; with voice recognition on, the recording's centroids go to the
// voice-print store. E-MODEL-01 / E-MODEL-04 "diarization", E-SPEAKER-01,
// the extractor's and the store's errors. After an error past the turn
// mapping the new segments stay in `vorgang`; the store is written once.
Status diarize_recording(Vorgang& vorgang, std::span<const float> samples, std::optional<std::uint32_t> known_count,
                         const Clock& clock = system_clock());

// Empties the diariser cache (model activation or removal).
void release_diarizer();

namespace testing {
// Diarisers built since the process started.
std::size_t diarizer_builds();
}  // namespace testing

}  // namespace dovar::asr
