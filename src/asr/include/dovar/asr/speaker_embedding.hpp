#pragma once
// The installed diarisation model and voice vectors from it: the folder
// lookup, the cached speaker-embedding extractor and its release.
// l2_normalize and cosine_similarity are declared with the voice prints.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/asr/diarization_engine.hpp"
#include "dovar/asr/voice_prints.hpp"
#include "dovar/common/error.hpp"

namespace dovar::asr {

inline constexpr std::string_view kDiarizationTask = "diarization";
inline constexpr std::string_view kSegmentationModelFile = "model.onnx";
inline constexpr std::string_view kEmbeddingModelFile = "embedding.onnx";

// A quarter of the online processors, clamped to 1..4 (0 processors: 1).
int speaker_thread_count(std::uint64_t online_processors) noexcept;
int speaker_thread_count();

// The folder of the first installed catalog model of the task "diarization",
// in catalog order; E-MODEL-01 "diarization" when there is none.
Result<std::filesystem::path> diarization_model_dir();

// folder/name when it is a regular file (invalid UTF-8 replaced); otherwise
// E-MODEL-01 "diarization", whatever the name.
Result<std::string> model_file_path(const std::filesystem::path& folder, std::string_view name);

// The voice vector of 16 kHz samples with the folder's "embedding.onnx"; none
// when the audio was too short, or the vector holds a value that is not
// finite (such a vector must never reach the store). One call at a time; the
// extractor is built once per folder. E-MODEL-01 / E-MODEL-04 "diarization".
Result<std::optional<std::vector<float>>> compute_speaker_embedding(const std::filesystem::path& folder,
                                                                    std::span<const float> samples);

// Empties the extractor cache (model activation or removal).
void release_speaker_extractor();

namespace testing {
// Extractors built since the process started.
std::size_t speaker_extractor_builds();
}  // namespace testing

}  // namespace dovar::asr
