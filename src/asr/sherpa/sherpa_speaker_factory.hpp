#pragma once
// The library-backed speaker factory with the reported version passed in, so
// tests can show that a wrong version refuses before the library sees a config.

#include <memory>
#include <string>

#include "dovar/asr/diarization_engine.hpp"

namespace dovar::asr {

class SherpaSpeakerEngineFactory final : public SpeakerEngineFactory {
public:
    explicit SherpaSpeakerEngineFactory(std::string loaded_version);

    std::unique_ptr<Diarizer> create_diarizer(const DiarizationConfig& config) override;
    std::unique_ptr<SpeakerExtractor> create_extractor(const std::string& model, int num_threads) override;

private:
    bool version_ok_;
};

}  // namespace dovar::asr
