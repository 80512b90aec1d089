/*
 * Connects speaker diarization and speaker embeddings from sherpa-onnx to the Diarizer and
 * SpeakerExtractor interfaces. The factory checks the version and the model files, then hands the
 * new handle to a wrapper that owns it until destruction. Creating and reconfiguring a diarizer
 * share one translation of DiarizationConfig, so both fill the library's struct alike. Streams and
 * results made during a call are copied out and destroyed before it returns.
 */
#include "dovar/asr/sherpa_speaker_engines.hpp"

#include <cstring>
#include <utility>

#include "dovar/asr/engine.hpp"
#include "dovar/asr/sherpa_engines.hpp"
#include "sherpa_c_api.hpp"
#include "sherpa_speaker_factory.hpp"
#include "sherpa_support.hpp"

namespace dovar::asr {

namespace {

using sherpa_support::fits_int32;
using sherpa_support::is_model_file;

// The returned struct borrows the model paths from config and does not copy them, so config must
// outlive its use. Passing a temporary and keeping the result would leave dangling pointers.
SherpaOnnxOfflineSpeakerDiarizationConfig library_config(const DiarizationConfig& config) {
    SherpaOnnxOfflineSpeakerDiarizationConfig c;
    std::memset(&c, 0, sizeof c);
    c.segmentation.pyannote.model = config.segmentation_model.c_str();
    c.segmentation.num_threads = config.num_threads;
    c.segmentation.debug = 0;
    c.segmentation.provider = "cpu";
    c.embedding.model = config.embedding_model.c_str();
    c.embedding.num_threads = config.num_threads;
    c.embedding.debug = 0;
    c.embedding.provider = "cpu";
    // A positive num_clusters fixes the number of speakers and the library then ignores threshold.
    // Otherwise threshold decides how many speakers come out.
    c.clustering.num_clusters = config.num_clusters;
    c.clustering.threshold = config.threshold;
    // Both are in seconds. A turn shorter than min_duration_on is dropped, and a gap shorter than
    // min_duration_off between turns of one speaker is closed.
    c.min_duration_on = config.min_duration_on;
    c.min_duration_off = config.min_duration_off;
    return c;
}

class SherpaDiarizer final : public Diarizer {
public:
    explicit SherpaDiarizer(const SherpaOnnxOfflineSpeakerDiarization* diarizer) : diarizer_(diarizer) {}
    ~SherpaDiarizer() override { SherpaOnnxDestroyOfflineSpeakerDiarization(diarizer_); }
    SherpaDiarizer(const SherpaDiarizer&) = delete;
    SherpaDiarizer& operator=(const SherpaDiarizer&) = delete;

    // Changes a live diarizer without loading models again. The library takes over only the
    // clustering settings here, so other models need a new diarizer from create_diarizer.
    void set_config(const DiarizationConfig& config) override {
        const SherpaOnnxOfflineSpeakerDiarizationConfig c = library_config(config);
        SherpaOnnxOfflineSpeakerDiarizationSetConfig(diarizer_, &c);
    }

    // process passes no rate along with its samples, so the caller must deliver audio at exactly
    // this rate.
    int sample_rate() override { return SherpaOnnxOfflineSpeakerDiarizationGetSampleRate(diarizer_); }

    // nullopt means the input was refused or the run gave no result. An empty vector is a finished
    // run that yielded no turns.
    std::optional<std::vector<EngineTurn>> process(std::span<const float> samples) override {
        if (samples.empty() || !fits_int32(samples.size())) return std::nullopt;
        const SherpaOnnxOfflineSpeakerDiarizationResult* result = SherpaOnnxOfflineSpeakerDiarizationProcess(
            diarizer_, samples.data(), static_cast<std::int32_t>(samples.size()));
        if (result == nullptr) return std::nullopt;
        std::vector<EngineTurn> turns;
        const std::int32_t n = SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(result);
        // Sorting gives nothing for a result without segments.
        const SherpaOnnxOfflineSpeakerDiarizationSegment* segments =
            n > 0 ? SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(result) : nullptr;
        if (segments != nullptr) {
            turns.reserve(static_cast<std::size_t>(n));
            for (std::int32_t i = 0; i < n; ++i) {
                // The library's segment supplies start, end and speaker; the fourth value of the
                // turn is always 0 here.
                turns.push_back({segments[i].start, segments[i].end, segments[i].speaker, 0.0F});
            }
            // The sorted array is a separate allocation, so it needs its own release besides that
            // of the result.
            SherpaOnnxOfflineSpeakerDiarizationDestroySegment(segments);
        }
        SherpaOnnxOfflineSpeakerDiarizationDestroyResult(result);
        return turns;
    }

private:
    const SherpaOnnxOfflineSpeakerDiarization* diarizer_;
};

// Reads the dimension once at construction, from the parameter and not from the member, so the
// order of the two fields does not matter.
class SherpaExtractor final : public SpeakerExtractor {
public:
    explicit SherpaExtractor(const SherpaOnnxSpeakerEmbeddingExtractor* extractor)
        : extractor_(extractor), dimension_(SherpaOnnxSpeakerEmbeddingExtractorDim(extractor)) {}
    ~SherpaExtractor() override { SherpaOnnxDestroySpeakerEmbeddingExtractor(extractor_); }
    SherpaExtractor(const SherpaExtractor&) = delete;
    SherpaExtractor& operator=(const SherpaExtractor&) = delete;

    int dimension() const override { return dimension_; }

    std::optional<std::vector<float>> compute(std::span<const float> samples) override {
        // The library returns an embedding without a length, so a dimension of 0 or less leaves
        // nothing to copy by and is refused up front.
        if (samples.empty() || !fits_int32(samples.size()) || dimension_ <= 0) return std::nullopt;
        const SherpaOnnxOnlineStream* stream = SherpaOnnxSpeakerEmbeddingExtractorCreateStream(extractor_);
        if (stream == nullptr) return std::nullopt;
        SherpaOnnxOnlineStreamAcceptWaveform(stream, kSampleRate, samples.data(),
                                             static_cast<std::int32_t>(samples.size()));
        // Marks the end of the audio. The stream is of the online kind and would otherwise expect
        // more samples before it counts as ready.
        SherpaOnnxOnlineStreamInputFinished(stream);
        std::optional<std::vector<float>> out;
        // Computing on a stream that is not ready hands back an empty buffer.
        if (SherpaOnnxSpeakerEmbeddingExtractorIsReady(extractor_, stream) != 0) {
            const float* v = SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(extractor_, stream);
            if (v != nullptr) {
                // The length comes from dimension_ alone: with a dimension of 192, the floats from
                // v up to v + 192 are copied before the buffer is released.
                out.emplace(v, v + dimension_);
                SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(v);
            }
        }
        SherpaOnnxDestroyOnlineStream(stream);
        return out;
    }

private:
    const SherpaOnnxSpeakerEmbeddingExtractor* extractor_;
    int dimension_;
};

}  // namespace

std::shared_ptr<SpeakerEngineFactory> make_sherpa_speaker_engine_factory() {
    return std::make_shared<SherpaSpeakerEngineFactory>(std::string(loaded_sherpa_version()));
}

SherpaSpeakerEngineFactory::SherpaSpeakerEngineFactory(std::string loaded_version)
    : version_ok_(loaded_version == kSherpaLibraryVersion) {}

// Both models are needed, so one missing file refuses the whole diarizer before the library is
// called.
std::unique_ptr<Diarizer> SherpaSpeakerEngineFactory::create_diarizer(const DiarizationConfig& config) {
    if (!version_ok_ || !is_model_file(config.segmentation_model) || !is_model_file(config.embedding_model)) {
        return nullptr;
    }
    const SherpaOnnxOfflineSpeakerDiarizationConfig c = library_config(config);
    const SherpaOnnxOfflineSpeakerDiarization* diarizer = SherpaOnnxCreateOfflineSpeakerDiarization(&c);
    if (diarizer == nullptr) return nullptr;
    return std::make_unique<SherpaDiarizer>(diarizer);
}

std::unique_ptr<SpeakerExtractor> SherpaSpeakerEngineFactory::create_extractor(const std::string& model,
                                                                              int num_threads) {
    if (!version_ok_ || !is_model_file(model)) return nullptr;
    SherpaOnnxSpeakerEmbeddingExtractorConfig c;
    std::memset(&c, 0, sizeof c);
    c.model = model.c_str();
    c.num_threads = num_threads;
    c.debug = 0;
    c.provider = "cpu";
    const SherpaOnnxSpeakerEmbeddingExtractor* extractor = SherpaOnnxCreateSpeakerEmbeddingExtractor(&c);
    if (extractor == nullptr) return nullptr;
    return std::make_unique<SherpaExtractor>(extractor);
}

}  // namespace dovar::asr
