/*
 * Keeps the process-wide engine factory in one atomic slot, which starts out with a placeholder
 * that builds nothing.
 */
#include "dovar/asr/engine.hpp"

#include <atomic>

namespace dovar::asr {

namespace {

// Stands in until the composition root installs the real engines.
class NoEngines final : public EngineFactory {
public:
    std::unique_ptr<VoiceDetector> create_detector(const std::string&) override { return nullptr; }
    std::unique_ptr<Recognizer> create_recognizer(const RecognizerConfig&) override { return nullptr; }
    std::unique_ptr<LanguageIdentifier> create_language_identifier(const std::string&,
                                                                   const std::string&) override {
        return nullptr;
    }
};

// Created on first use, so callers during static initialisation find it ready. A loaded pointer
// keeps its factory alive after another is installed.
std::atomic<std::shared_ptr<EngineFactory>>& factory_slot() {
    static std::atomic<std::shared_ptr<EngineFactory>> slot{std::make_shared<NoEngines>()};
    return slot;
}

}  // namespace

void set_engine_factory(std::shared_ptr<EngineFactory> factory) {
    // Null restores the placeholder, so engine_factory never returns null.
    if (!factory) factory = std::make_shared<NoEngines>();
    factory_slot().store(std::move(factory));
}

std::shared_ptr<EngineFactory> engine_factory() { return factory_slot().load(); }

}  // namespace dovar::asr
