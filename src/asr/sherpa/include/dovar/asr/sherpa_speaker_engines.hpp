#pragma once
// The speaker engines on the recognition library: offline diarisation and the
// speaker-embedding extractor. The composition root installs
// make_sherpa_speaker_engine_factory() with set_speaker_engine_factory.

#include <memory>

#include "dovar/asr/diarization_engine.hpp"

namespace dovar::asr {

std::shared_ptr<SpeakerEngineFactory> make_sherpa_speaker_engine_factory();

}  // namespace dovar::asr
