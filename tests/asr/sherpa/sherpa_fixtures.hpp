/*
 * Finds and reads the speech test data, with each path built from the one folder
 * DOVAR_ASR_FIXTURE_DIR names. Samples come back as plain floats and the clause table as start,
 * end and words, so a test can set what an engine hears against what was spoken. The voice
 * detector helper feeds a whole recording through a detector the caller owns and collects the
 * segments in order.
 */
#pragma once
// The fixtures tools/make-asr-fixtures.sh leaves in the build folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dovar/asr/engine.hpp"
#include "support/test_paths.h"

namespace dovar::asr_sherpa_test {

inline std::filesystem::path fixture_dir() { return DOVAR_ASR_FIXTURE_DIR; }
inline std::filesystem::path fixture_models() { return fixture_dir() / "modelle"; }
inline std::filesystem::path silero_model() { return fixture_models() / "silero-vad" / "silero_vad.onnx"; }
inline std::filesystem::path tiny_model_folder() { return fixture_models() / "tiny-sense-voice"; }

// Raw 32-bit float samples, 16 kHz mono.
inline std::vector<float> read_samples(const std::filesystem::path& path) {
    // A file that cannot be opened reads as no bytes and gives an empty vector, not an error.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division rounds down, so one to three stray bytes at the end are dropped and the copy
    // below stays inside both buffers.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// Where each spoken clause of the five-second fixture lies, and its words.
struct Stretch {
    double start = 0;
    double end = 0;
    std::string text;
};

inline std::vector<Stretch> read_stretches() {
    std::vector<Stretch> out;
    std::ifstream in(fixture_dir() / "speech_5s.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Stretch s;
        // Skipping the blanks here keeps the clause from starting with a space; getline then takes
        // the rest of the line, inner spaces included.
        fields >> s.start >> s.end >> std::ws;
        std::getline(fields, s.text);
        out.push_back(s);
    }
    return out;
}

inline asr::RecognizerConfig tiny_recognizer_config() {
    asr::RecognizerConfig config;
    config.family = asr::ModelFamily::SenseVoice;
    config.model = (tiny_model_folder() / "model.int8.onnx").string();
    config.tokens = (tiny_model_folder() / "tokens.txt").string();
    return config;
}

// The detector's closed segments for a whole recording: 512-sample windows,
// the last one padded with zeros, then a flush.
inline std::vector<asr::SpeechSegment> detect_all(asr::VoiceDetector& detector, const std::vector<float>& samples) {
    std::vector<asr::SpeechSegment> out;
    // One window may close several segments or none, so the queue is emptied in a loop; front is
    // copied out before pop removes it.
    auto drain = [&] {
        while (detector.has_segment()) {
            out.push_back(detector.front());
            detector.pop();
        }
    };
    for (std::size_t at = 0; at < samples.size(); at += asr::kVadWindowSamples) {
        std::vector<float> window(asr::kVadWindowSamples, 0.0F);
        // With 1200 samples and windows of 512 the steps take 512, 512 and 176 samples; the other
        // 336 of the last window stay zero.
        const std::size_t n = std::min(asr::kVadWindowSamples, samples.size() - at);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, window.begin());
        detector.accept_window(window);
        drain();
    }
    // Speech that runs to the end of the recording is still open after the last window. The flush
    // closes it, and the second drain picks it up.
    detector.flush();
    drain();
    return out;
}

}  // namespace dovar::asr_sherpa_test
