#pragma once
// The two engines the speaker functions run on: the offline diariser (speaker
// turns of a whole recording) and the speaker-embedding extractor (one voice
// vector for a stretch of audio), and the factory that builds them from model
// files. The logic (caches, turn mapping, centroids, matching) sees only
// these interfaces; the engines on the recognition library live in the
// binding target and are installed at start-up with
// set_speaker_engine_factory. Tests install fakes.
//
// SpeakerEngineFactory::create_diarizer(config)
//   A diariser from both model files with config's settings; nullptr when the
//   library returns nothing, a file is not a regular file, or the loaded
//   library is not the declared version.
// SpeakerEngineFactory::create_extractor(model, threads)
//   An extractor on the embedding model, debug off, provider "cpu"; nullptr
//   as above.
// Diarizer::set_config: the clustering settings take effect on a built engine.
// Diarizer::process: the engine's segments sorted by start time; none when
//   the engine gives no result at all.
// SpeakerExtractor::compute: feed the samples (16 kHz), finish the input;
//   none when the stream is not ready or nothing is computed; otherwise
//   exactly dimension() floats.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dovar::asr {

struct DiarizationConfig {
    std::string segmentation_model;  // pyannote "model.onnx"
    std::string embedding_model;     // "embedding.onnx"
    int num_threads = 1;             // for both models
    std::int32_t num_clusters = -1;  // -1: decided by the threshold
    float threshold = 0.5F;
    float min_duration_on = 0.3F;
    float min_duration_off = 0.5F;

    bool operator==(const DiarizationConfig&) const = default;
};

// One segment as the engine reports it. The library gives no confidence; 0
// means "none given".
struct EngineTurn {
    float start = 0;
    float end = 0;
    std::int32_t speaker = 0;
    float confidence = 0;
};

class Diarizer {
public:
    virtual ~Diarizer() = default;
    virtual void set_config(const DiarizationConfig& config) = 0;
    virtual int sample_rate() = 0;
    virtual std::optional<std::vector<EngineTurn>> process(std::span<const float> samples) = 0;
};

class SpeakerExtractor {
public:
    virtual ~SpeakerExtractor() = default;
    virtual int dimension() const = 0;
    virtual std::optional<std::vector<float>> compute(std::span<const float> samples) = 0;
};

class SpeakerEngineFactory {
public:
    virtual ~SpeakerEngineFactory() = default;
    virtual std::unique_ptr<Diarizer> create_diarizer(const DiarizationConfig& config) = 0;
    virtual std::unique_ptr<SpeakerExtractor> create_extractor(const std::string& model, int num_threads) = 0;
};

// The process-wide factory; until one is installed every create gives nullptr.
void set_speaker_engine_factory(std::shared_ptr<SpeakerEngineFactory> factory);
std::shared_ptr<SpeakerEngineFactory> speaker_engine_factory();

}  // namespace dovar::asr
