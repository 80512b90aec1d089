#pragma once
// The library-backed factory with the reported version passed in, so tests
// can show that a wrong version refuses before the library sees a config.

#include <memory>
#include <string>

#include "dovar/asr/engine.hpp"

namespace dovar::asr {

class SherpaEngineFactory final : public EngineFactory {
public:
    explicit SherpaEngineFactory(std::string loaded_version);

    std::unique_ptr<VoiceDetector> create_detector(const std::string& vad_model_path) override;
    std::unique_ptr<Recognizer> create_recognizer(const RecognizerConfig& config) override;
    std::unique_ptr<LanguageIdentifier> create_language_identifier(const std::string& encoder,
                                                                   const std::string& decoder) override;

private:
    bool version_ok_;
};

}  // namespace dovar::asr
