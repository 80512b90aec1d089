/*
 * Stands in for the real speaker engines with answers a test can plan and calls it can inspect.
 * The factory and the engines it builds share one log through shared pointers, so a test may
 * change the script after an engine was built and cached. The two build switches are read just
 * when an engine is requested and have no effect on one that already exists.
 */
#pragma once
// Speaker engines for the logic tests: the diariser answers planned turns and
// records every config it was given; the extractor answers through a script
// that sees the samples of each call.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dovar/asr/diarization_engine.hpp"

namespace dovar::asr_test {

using EmbedScript = std::function<std::optional<std::vector<float>>(std::span<const float>)>;

struct SpeakerLog {
    // An empty list means that no speech was found, which is a success; no value at all stands for
    // an engine that failed.
    std::optional<std::vector<asr::EngineTurn>> turns = std::vector<asr::EngineTurn>{};
    int sample_rate = 16000;
    bool build_diarizer = true;
    bool build_extractor = true;
    // Reported on its own and not tied to the script: an embed that returns three numbers does not
    // change it.
    int dimension = 2;
    // By default all audio sounds the same, so two speakers get equal embeddings unless a test
    // sets its own script.
    EmbedScript embed = [](std::span<const float>) { return std::vector<float>{1.0F, 0.0F}; };
    std::vector<asr::DiarizationConfig> configs;  // every set_config
    std::vector<std::size_t> embed_lengths;       // samples of every compute
    // Left empty it is skipped. A test can use it to change state while a diarisation is under
    // way.
    std::function<void()> during_process;         // run inside every diarisation, before the turns
};

class FakeDiarizer final : public asr::Diarizer {
public:
    explicit FakeDiarizer(std::shared_ptr<SpeakerLog> log) : log_(std::move(log)) {}
    // Configs passed at construction are not logged, so the list shows what reached an engine that
    // may have been cached.
    void set_config(const asr::DiarizationConfig& config) override { log_->configs.push_back(config); }
    int sample_rate() override { return log_->sample_rate; }
    std::optional<std::vector<asr::EngineTurn>> process(std::span<const float>) override {
        if (log_->during_process) log_->during_process();
        // Hands out a copy, so the same plan answers the next call too.
        return log_->turns;
    }

private:
    std::shared_ptr<SpeakerLog> log_;
};

class FakeExtractor final : public asr::SpeakerExtractor {
public:
    explicit FakeExtractor(std::shared_ptr<SpeakerLog> log) : log_(std::move(log)) {}
    int dimension() const override { return log_->dimension; }
    std::optional<std::vector<float>> compute(std::span<const float> samples) override {
        // Logged before the script runs, so a call that yields no embedding is counted as well.
        log_->embed_lengths.push_back(samples.size());
        return log_->embed(samples);
    }

private:
    std::shared_ptr<SpeakerLog> log_;
};

class FakeSpeakerFactory final : public asr::SpeakerEngineFactory {
public:
    std::shared_ptr<SpeakerLog> log = std::make_shared<SpeakerLog>();
    std::unique_ptr<asr::Diarizer> create_diarizer(const asr::DiarizationConfig&) override {
        // A null pointer is how a factory reports that an engine could not be built.
        if (!log->build_diarizer) return nullptr;
        return std::make_unique<FakeDiarizer>(log);
    }
    std::unique_ptr<asr::SpeakerExtractor> create_extractor(const std::string&, int) override {
        if (!log->build_extractor) return nullptr;
        return std::make_unique<FakeExtractor>(log);
    }
};

}  // namespace dovar::asr_test
