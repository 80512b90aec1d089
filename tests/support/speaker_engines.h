#pragma once
// The speaker engines a test runs on, with no diariser or voice-print
// extractor kept from an earlier test.

#include <memory>
#include <utility>

#include "dovar/asr/diarization.hpp"
#include "dovar/asr/diarization_engine.hpp"
#include "dovar/asr/speaker_embedding.hpp"

namespace dovar::test_support {

inline void install_speaker_engines(std::shared_ptr<asr::SpeakerEngineFactory> factory) {
    asr::set_speaker_engine_factory(std::move(factory));
    asr::release_diarizer();
    asr::release_speaker_extractor();
}

// The loaded engines dropped before their factory goes.
inline void remove_speaker_engines() {
    asr::release_diarizer();
    asr::release_speaker_extractor();
    asr::set_speaker_engine_factory(nullptr);
}

}  // namespace dovar::test_support
