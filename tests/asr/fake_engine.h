/*
 * Stands in for the speech engines with objects whose answers a test plans beforehand. FakeFactory
 * is the centre: a test sets its fields, the code under test asks it for engines, and the engines
 * report back through shared pointers to the detector log and the list of heard lengths. The
 * decode script is shared in the same way, so replacing its content also reaches recognisers
 * already built. The detector plan, the identified language and the identify hook are copied when
 * an engine is made, so later changes reach only new ones.
 */
#pragma once
// Engines for the logic tests. The detector closes planned speech segments
// once enough samples have been fed (all of them on flush) and keeps what it
// was fed; the recogniser answers through a script that sees which model
// decodes and the samples; the identifier answers a fixed language.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dovar/asr/engine.hpp"

namespace dovar::asr_test {

using asr::EngineFactory;
using asr::LanguageIdentifier;
using asr::Recognizer;
using asr::RecognizerConfig;
using asr::SpeechSegment;
using asr::VoiceDetector;

// Both values count samples from the first one fed. A segment with start 100 and length 50 closes
// once 150 samples have arrived.
struct Planned {
    std::int64_t start = 0;
    std::size_t length = 0;
};

// What every detector of a factory shares with the test.
struct DetectorLog {
    std::mutex mutex;
    std::vector<Planned> plan;             // for every new detector
    std::vector<std::size_t> window_sizes; // of the most recent detector
    std::vector<float> last_window;
    std::size_t flushes = 0;
};

// model id (the folder of the tokens file), samples → result JSON or error.
using DecodeScript = std::function<Result<std::string>(const std::string& model, std::span<const float> samples)>;

class FakeDetector final : public VoiceDetector {
public:
    explicit FakeDetector(std::shared_ptr<DetectorLog> log) : log_(std::move(log)) {
        // The log describes the newest detector, so its window sizes and flush count start again
        // here; last_window keeps its old content until the next window arrives.
        std::lock_guard lock(log_->mutex);
        plan_ = log_->plan;
        log_->window_sizes.clear();
        log_->flushes = 0;
    }
    void accept_window(std::span<const float> window) override {
        // The audio is never trimmed, so a planned start is directly an index into it.
        audio_.insert(audio_.end(), window.begin(), window.end());
        std::lock_guard lock(log_->mutex);
        log_->window_sizes.push_back(window.size());
        log_->last_window.assign(window.begin(), window.end());
    }
    bool has_segment() override { return next_closed() != nullptr; }
    // Must be called only while has_segment() is true, since the pointer is used without a check.
    SpeechSegment front() override {
        const Planned* p = next_closed();
        SpeechSegment s;
        s.start = p->start;
        const auto from = static_cast<std::size_t>(p->start);
        const auto to = std::min(audio_.size(), from + p->length);
        if (from < to) s.samples.assign(audio_.begin() + from, audio_.begin() + to);
        // A flush can close a segment before its audio is complete, and the rest is filled with
        // silence. With 120 samples fed, start 100 and length 50 give 20 real samples and 30
        // zeros.
        s.samples.resize(p->length, 0.0F);
        return s;
    }
    void pop() override { ++taken_; }
    void flush() override {
        // The flag is not reset, so all remaining segments count as closed, one after the other as
        // pop() moves on.
        flushed_ = true;
        std::lock_guard lock(log_->mutex);
        ++log_->flushes;
    }

private:
    // Segments come out in plan order; a later one waits while an earlier one is still open. The
    // pointer stays valid because plan_ does not change after construction.
    const Planned* next_closed() const {
        if (taken_ >= plan_.size()) return nullptr;
        const Planned& p = plan_[taken_];
        const bool closed = flushed_ || audio_.size() >= static_cast<std::size_t>(p.start) + p.length;
        return closed ? &p : nullptr;
    }

    std::shared_ptr<DetectorLog> log_;
    std::vector<Planned> plan_;
    std::vector<float> audio_;
    std::size_t taken_ = 0;
    bool flushed_ = false;
};

class FakeRecognizer final : public Recognizer {
public:
    FakeRecognizer(std::string model, std::shared_ptr<DecodeScript> script, std::shared_ptr<std::atomic<int>> busy)
        : model_(std::move(model)), script_(std::move(script)), busy_(std::move(busy)) {}
    // fetch_add returns the count before the addition, so anything but 0 means another decode is
    // still between the two counter steps.
    Result<std::string> decode(std::span<const float> samples) override {
        // Two decodes on one recogniser at once would be a missing decode lock.
        if (busy_->fetch_add(1) != 0) overlapped = true;
        auto answer = (*script_)(model_, samples);
        busy_->fetch_sub(1);
        return answer;
    }
    // Shared by all recognisers, and nothing in this class sets it back to false.
    static inline std::atomic<bool> overlapped{false};

private:
    std::string model_;
    std::shared_ptr<DecodeScript> script_;
    std::shared_ptr<std::atomic<int>> busy_;
};

class FakeIdentifier final : public LanguageIdentifier {
public:
    explicit FakeIdentifier(std::string answer, std::shared_ptr<std::vector<std::size_t>> heard)
        : answer_(std::move(answer)), heard_(std::move(heard)) {}
    std::function<void()> on_identify;
    std::string identify(std::span<const float> samples) override {
        heard_->push_back(samples.size());
        // The hook runs before the answer is returned, so a test can act while an identification
        // is in progress.
        if (on_identify) on_identify();
        return answer_;
    }

private:
    std::string answer_;
    std::shared_ptr<std::vector<std::size_t>> heard_;
};

class FakeFactory final : public EngineFactory {
public:
    // The default script gives a well-formed answer, so a test that does not care about the text
    // need not set one.
    FakeFactory() {
        *script = [](const std::string&, std::span<const float>) -> Result<std::string> {
            return std::string(R"({"text":"x","tokens":[],"lang":""})");
        };
    }

    std::unique_ptr<VoiceDetector> create_detector(const std::string& path) override {
        // The path is noted before the failure switch is checked, so failed attempts are visible
        // too.
        detector_paths.push_back(path);
        if (fail_detector) return nullptr;
        return std::make_unique<FakeDetector>(detectors);
    }
    std::unique_ptr<Recognizer> create_recognizer(const RecognizerConfig& config) override {
        ++builds;
        // The wait happens outside the lock, so builds on several threads can overlap; the counter
        // has already gone up by then.
        if (build_delay.count() > 0) std::this_thread::sleep_for(build_delay);
        {
            std::lock_guard lock(mutex);
            configs.push_back(config);
        }
        if (fail_recognizer) return nullptr;
        // A tokens path ending in "parakeet/tokens.txt" gives the model name "parakeet".
        const std::string model = std::filesystem::path(config.tokens).parent_path().filename();
        // Each recogniser gets its own counter, so decodes on two different recognisers at once do
        // not count as an overlap.
        return std::make_unique<FakeRecognizer>(model, script, std::make_shared<std::atomic<int>>(0));
    }
    std::unique_ptr<LanguageIdentifier> create_language_identifier(const std::string& encoder,
                                                                   const std::string& decoder) override {
        ++identifier_builds;
        identifier_files = {encoder, decoder};
        if (fail_identifier) return nullptr;
        auto id = std::make_unique<FakeIdentifier>(identified, heard);
        id->on_identify = on_identify;
        return id;
    }

    std::mutex mutex;
    std::atomic<int> builds{0};
    std::vector<RecognizerConfig> configs;
    std::vector<std::string> detector_paths;
    bool fail_detector = false;
    bool fail_recognizer = false;
    std::chrono::milliseconds build_delay{0};
    std::function<void()> on_identify;  // under the identifier lock
    std::shared_ptr<DetectorLog> detectors = std::make_shared<DetectorLog>();
    std::shared_ptr<DecodeScript> script = std::make_shared<DecodeScript>();
    int identifier_builds = 0;
    std::vector<std::string> identifier_files;
    bool fail_identifier = false;
    std::string identified = "de";
    std::shared_ptr<std::vector<std::size_t>> heard = std::make_shared<std::vector<std::size_t>>();
};

}  // namespace dovar::asr_test
