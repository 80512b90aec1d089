/*
 * Wraps the C interface of sherpa-onnx in the engine interfaces for voice detection, speech
 * recognition and spoken language identification. The factory creates an engine only after the
 * library version has matched and the model paths name regular files; a refused or failed creation
 * comes back as a null pointer. An engine owns one library handle from construction to destruction
 * and takes no lock around its calls. Streams and results made during a call are destroyed before
 * it returns, after their contents have been copied into C++ values.
 */
#include "dovar/asr/sherpa_engines.hpp"

#include <cstring>
#include <utility>

#include "sherpa_c_api.hpp"
#include "sherpa_support.hpp"
#include "sherpa_factory.hpp"

namespace dovar::asr {

namespace {

using sherpa_support::fits_int32;
using sherpa_support::is_model_file;

// Owns the handle, which create_detector has already checked for null. Copying is deleted because
// two owners would destroy the same handle twice.
class SherpaDetector final : public VoiceDetector {
public:
    explicit SherpaDetector(const SherpaOnnxVoiceActivityDetector* vad) : vad_(vad) {}
    ~SherpaDetector() override { SherpaOnnxDestroyVoiceActivityDetector(vad_); }
    SherpaDetector(const SherpaDetector&) = delete;
    SherpaDetector& operator=(const SherpaDetector&) = delete;

    // An empty or oversized window is dropped silently, as the method has no return value to
    // report it. The cast below can carry at most 2,147,483,647 samples.
    void accept_window(std::span<const float> window) override {
        if (window.empty() || !fits_int32(window.size())) return;
        SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad_, window.data(),
                                                      static_cast<std::int32_t>(window.size()));
    }
    bool has_segment() override { return SherpaOnnxVoiceActivityDetectorEmpty(vad_) == 0; }
    // Copies the oldest segment and leaves it queued, so a caller has to pop it before front moves
    // on to the next. A default SpeechSegment comes back when the library gives none, so
    // has_segment is the test for waiting speech, not this return value.
    SpeechSegment front() override {
        SpeechSegment out;
        const SherpaOnnxSpeechSegment* segment = SherpaOnnxVoiceActivityDetectorFront(vad_);
        if (segment == nullptr) return out;
        out.start = segment->start;
        // assign copies the samples, which belong to the segment destroyed just below.
        if (segment->samples != nullptr && segment->n > 0) out.samples.assign(segment->samples, segment->samples + segment->n);
        SherpaOnnxDestroySpeechSegment(segment);
        return out;
    }
    void pop() override { SherpaOnnxVoiceActivityDetectorPop(vad_); }
    // Ends speech still in progress when the audio stops, so a last segment can appear without
    // trailing silence. Segments have to be drained once more after this call.
    void flush() override { SherpaOnnxVoiceActivityDetectorFlush(vad_); }

private:
    const SherpaOnnxVoiceActivityDetector* vad_;
};

class SherpaRecognizer final : public Recognizer {
public:
    explicit SherpaRecognizer(const SherpaOnnxOfflineRecognizer* recognizer) : recognizer_(recognizer) {}
    ~SherpaRecognizer() override { SherpaOnnxDestroyOfflineRecognizer(recognizer_); }
    SherpaRecognizer(const SherpaRecognizer&) = delete;
    SherpaRecognizer& operator=(const SherpaRecognizer&) = delete;

    // Each call runs its samples through a fresh stream, so no audio carries over from an earlier
    // call. The success value is the library's whole JSON result as text, not the bare transcript.
    Result<std::string> decode(std::span<const float> samples) override {
        // No audio means no feature frames, which some families do not survive.
        if (samples.empty() || !fits_int32(samples.size())) return fail(ErrorCode::E_ASR_01);
        const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(recognizer_);
        if (stream == nullptr) return fail(ErrorCode::E_ASR_01);
        SherpaOnnxAcceptWaveformOffline(stream, kSampleRate, samples.data(), static_cast<std::int32_t>(samples.size()));
        SherpaOnnxDecodeOfflineStream(recognizer_, stream);
        const char* json = SherpaOnnxGetOfflineStreamResultAsJson(stream);
        // Starts out as the failure, so a null JSON pointer needs no early return and still
        // reaches the stream cleanup below.
        Result<std::string> out = fail(ErrorCode::E_ASR_01);
        if (json != nullptr) {
            // The text is copied before the library's buffer is released on the next line.
            out = std::string(json);
            SherpaOnnxDestroyOfflineStreamResultJson(json);
        }
        SherpaOnnxDestroyOfflineStream(stream);
        return out;
    }

private:
    const SherpaOnnxOfflineRecognizer* recognizer_;
};

class SherpaLanguageIdentifier final : public LanguageIdentifier {
public:
    explicit SherpaLanguageIdentifier(const SherpaOnnxSpokenLanguageIdentification* slid) : slid_(slid) {}
    ~SherpaLanguageIdentifier() override { SherpaOnnxDestroySpokenLanguageIdentification(slid_); }
    SherpaLanguageIdentifier(const SherpaLanguageIdentifier&) = delete;
    SherpaLanguageIdentifier& operator=(const SherpaLanguageIdentifier&) = delete;

    // An empty string stands for every kind of failure: refused input, no stream, no result or a
    // result without a language. The caller cannot tell these apart.
    std::string identify(std::span<const float> samples) override {
        if (samples.empty() || !fits_int32(samples.size())) return {};
        SherpaOnnxOfflineStream* stream = SherpaOnnxSpokenLanguageIdentificationCreateOfflineStream(slid_);
        if (stream == nullptr) return {};
        SherpaOnnxAcceptWaveformOffline(stream, kSampleRate, samples.data(), static_cast<std::int32_t>(samples.size()));
        std::string lang;
        const SherpaOnnxSpokenLanguageIdentificationResult* result =
            SherpaOnnxSpokenLanguageIdentificationCompute(slid_, stream);
        if (result != nullptr) {
            if (result->lang != nullptr) lang = result->lang;
            SherpaOnnxDestroySpokenLanguageIdentificationResult(result);
        }
        SherpaOnnxDestroyOfflineStream(stream);
        return lang;
    }

private:
    const SherpaOnnxSpokenLanguageIdentification* slid_;
};

}  // namespace

// The library is asked once, on the first call, and the initialisation of the static is
// thread-safe. The view points into that static string, so it stays valid after the call; a view
// of a local string would not.
std::string_view loaded_sherpa_version() {
    // Asking for the version hands the library nothing of ours to read.
    static const std::string version = [] {
        const char* v = SherpaOnnxGetVersionStr();
        // A std::string must not be built from a null pointer, so a null version becomes empty
        // text.
        return std::string(v != nullptr ? v : "");
    }();
    return version;
}

std::shared_ptr<EngineFactory> make_sherpa_engine_factory() {
    return std::make_shared<SherpaEngineFactory>(std::string(loaded_sherpa_version()));
}

// A mismatch does not make construction fail. The object exists and its create methods return
// null, so callers need to check for null there.
SherpaEngineFactory::SherpaEngineFactory(std::string loaded_version)
    : version_ok_(loaded_version == kSherpaLibraryVersion) {}

std::unique_ptr<VoiceDetector> SherpaEngineFactory::create_detector(const std::string& vad_model_path) {
    if (!version_ok_ || !is_model_file(vad_model_path)) return nullptr;
    SherpaOnnxVadModelConfig config;
    // The C struct has no initialisers, so a field not set below would hold garbage. Zeroing turns
    // it into a null pointer or 0.
    std::memset(&config, 0, sizeof config);
    // The config only borrows this pointer; the caller's string outlives the create call, so no
    // copy is needed.
    config.silero_vad.model = vad_model_path.c_str();
    config.silero_vad.threshold = 0.5F;
    // The durations are in seconds, while window_size counts samples. With 0.45, a pause of 0.3 s
    // stays inside one segment and a pause of 0.6 s ends it.
    config.silero_vad.min_silence_duration = 0.45F;
    config.silero_vad.min_speech_duration = 0.2F;
    config.silero_vad.window_size = static_cast<std::int32_t>(kVadWindowSamples);
    config.silero_vad.max_speech_duration = 20.0F;
    config.sample_rate = kSampleRate;
    config.num_threads = 1;
    config.provider = "cpu";
    config.debug = 0;
    // The second argument is the length of the detector's audio buffer in seconds, here two
    // minutes.
    const SherpaOnnxVoiceActivityDetector* vad = SherpaOnnxCreateVoiceActivityDetector(&config, 120.0F);
    if (vad == nullptr) return nullptr;
    return std::make_unique<SherpaDetector>(vad);
}

// The tokens file is required for every family, and the other paths are checked only where the
// family uses them. With an empty joiner, a Whisper config still passes while a Transducer config
// returns null.
std::unique_ptr<Recognizer> SherpaEngineFactory::create_recognizer(const RecognizerConfig& config) {
    if (!version_ok_ || !is_model_file(config.tokens)) return nullptr;
    SherpaOnnxOfflineRecognizerConfig c;
    std::memset(&c, 0, sizeof c);
    c.feat_config.sample_rate = kSampleRate;
    c.feat_config.feature_dim = 80;
    c.model_config.tokens = config.tokens.c_str();
    c.model_config.num_threads = config.num_threads;
    c.model_config.provider = "cpu";
    c.model_config.debug = 0;
    // Exactly one model block is filled in; the others keep the null paths left by the memset.
    switch (config.family) {
        case ModelFamily::Transducer:
            if (!is_model_file(config.encoder) || !is_model_file(config.decoder) ||
                !is_model_file(config.joiner)) {
                return nullptr;
            }
            c.model_config.transducer.encoder = config.encoder.c_str();
            c.model_config.transducer.decoder = config.decoder.c_str();
            c.model_config.transducer.joiner = config.joiner.c_str();
            c.model_config.model_type = "nemo_transducer";
            break;
        case ModelFamily::Whisper:
            if (!is_model_file(config.encoder) || !is_model_file(config.decoder)) return nullptr;
            c.model_config.whisper.encoder = config.encoder.c_str();
            c.model_config.whisper.decoder = config.decoder.c_str();
            c.model_config.whisper.language = "";
            c.model_config.whisper.task = "transcribe";
            c.model_config.whisper.tail_paddings = -1;
            break;
        case ModelFamily::SenseVoice:
            if (!is_model_file(config.model)) return nullptr;
            c.model_config.sense_voice.model = config.model.c_str();
            c.model_config.sense_voice.language = "auto";
            c.model_config.sense_voice.use_itn = 1;
            break;
        // A family without a case above stops here and does not reach the library with no model
        // set.
        default:
            return nullptr;
    }
    const SherpaOnnxOfflineRecognizer* recognizer = SherpaOnnxCreateOfflineRecognizer(&c);
    if (recognizer == nullptr) return nullptr;
    return std::make_unique<SherpaRecognizer>(recognizer);
}

std::unique_ptr<LanguageIdentifier> SherpaEngineFactory::create_language_identifier(const std::string& encoder,
                                                                                    const std::string& decoder) {
    if (!version_ok_ || !is_model_file(encoder) || !is_model_file(decoder)) return nullptr;
    SherpaOnnxSpokenLanguageIdentificationConfig config;
    // Provider and debug are not set for this engine, so they stay null and 0 and the library
    // falls back to its own choice of provider.
    std::memset(&config, 0, sizeof config);
    config.whisper.encoder = encoder.c_str();
    config.whisper.decoder = decoder.c_str();
    config.num_threads = 2;
    const SherpaOnnxSpokenLanguageIdentification* slid = SherpaOnnxCreateSpokenLanguageIdentification(&config);
    if (slid == nullptr) return nullptr;
    return std::make_unique<SherpaLanguageIdentifier>(slid);
}

}  // namespace dovar::asr
