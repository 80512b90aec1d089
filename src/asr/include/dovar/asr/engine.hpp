#pragma once
// The engines speech recognition runs on: the voice-activity detector, the
// offline recogniser and the spoken-language identifier, and the factory that
// builds them from model files. The recognition logic (cache, sessions, live
// worker) sees only these interfaces; the engines on the recognition library
// live in their own target and are installed at start-up with
// set_engine_factory. Tests install fakes.
//
// What each call must do (for the library-backed engines):
//
// EngineFactory::create_detector(vad_model_path)
//   A silero detector: threshold 0.5, min silence 0.45 s, min speech 0.2 s,
//   window 512, max speech 20.0 s, 16,000 Hz, 1 thread, provider "cpu",
//   debug off, no second model, buffer 120.0 s. nullptr when the library
//   returns nothing (or refuses the path); the caller turns that into
//   E-MODEL-04 "silero-vad". The caller has checked the path is a regular file.
// EngineFactory::create_recognizer(config)
//   An offline recogniser of config.family from config's files: 16,000 Hz,
//   80 feature dims, provider "cpu", debug off, config.num_threads.
//   Transducer: encoder, decoder, joiner, model type "nemo_transducer".
//   Whisper: encoder, decoder, language "", task "transcribe", tail padding -1.
//   SenseVoice: model, language "auto", inverse text normalisation on.
//   Every other setting keeps the library default. nullptr when the library
//   returns nothing; the caller reports E-MODEL-04 with the model id. All
//   paths in config exist as regular files (the caller checked).
// EngineFactory::create_language_identifier(encoder, decoder)
//   A spoken-language identifier (Whisper encoder and decoder), 2 threads,
//   other settings the defaults. nullptr on failure. Both paths exist.
// Every create refuses (nullptr) when the loaded library is not the version
// the declarations were written for.
//
// VoiceDetector: accept_window gets exactly 512 samples (the session pads the
//   last window); has_segment/front/pop map to the detector's queue of closed
//   speech segments (front does not remove); flush closes open speech.
// Recognizer::decode: create a stream, accept the samples at 16,000 Hz,
//   decode, read the result as the library's JSON text, destroy the stream.
//   Padding is already in the samples. No result: an error (E-ASR-01).
//   The caller holds the handle's decode lock; decode itself takes no lock.
// LanguageIdentifier::identify: the language code the library answers for
//   the samples (16,000 Hz), as it answers it; "" when it answers nothing.
//   The caller holds the identifier's lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "dovar/common/error.hpp"

namespace dovar::asr {

inline constexpr std::size_t kVadWindowSamples = 512;
inline constexpr int kSampleRate = 16000;

// One closed speech segment: its first sample's index since the detector
// began, and its samples.
struct SpeechSegment {
    std::int64_t start = 0;
    std::vector<float> samples;
};

class VoiceDetector {
public:
    virtual ~VoiceDetector() = default;
    virtual void accept_window(std::span<const float> window) = 0;
    virtual bool has_segment() = 0;
    virtual SpeechSegment front() = 0;
    virtual void pop() = 0;
    virtual void flush() = 0;
};

class Recognizer {
public:
    virtual ~Recognizer() = default;
    // The result JSON text of one decoded piece of audio.
    virtual Result<std::string> decode(std::span<const float> samples) = 0;
};

class LanguageIdentifier {
public:
    virtual ~LanguageIdentifier() = default;
    virtual std::string identify(std::span<const float> samples) = 0;
};

enum class ModelFamily : std::uint8_t { Transducer, Whisper, SenseVoice };

// Files of one recogniser; the ones its family does not use stay empty.
struct RecognizerConfig {
    ModelFamily family = ModelFamily::Transducer;
    std::string encoder;
    std::string decoder;
    std::string joiner;
    std::string model;  // SenseVoice's single graph
    std::string tokens;
    int num_threads = 2;
};

class EngineFactory {
public:
    virtual ~EngineFactory() = default;
    virtual std::unique_ptr<VoiceDetector> create_detector(const std::string& vad_model_path) = 0;
    virtual std::unique_ptr<Recognizer> create_recognizer(const RecognizerConfig& config) = 0;
    virtual std::unique_ptr<LanguageIdentifier> create_language_identifier(const std::string& encoder,
                                                                           const std::string& decoder) = 0;
};

// The process-wide factory; until one is installed every create gives nullptr.
void set_engine_factory(std::shared_ptr<EngineFactory> factory);
std::shared_ptr<EngineFactory> engine_factory();

// One cached recogniser, shared by reference counting (the cache, sessions,
// the live worker); the last holder destroys it. Whoever decodes on it holds
// decode_lock for stream creation, feeding, decoding and reading the result.
struct RecognizerHandle {
    std::string model_id;
    std::filesystem::path model_folder;
    std::filesystem::path vad_model_path;
    std::unique_ptr<Recognizer> recognizer;
    std::mutex decode_lock;
};

}  // namespace dovar::asr
