#pragma once
// The self test with its recognition half, the model benchmark, and the
// commands models_overview, models_benchmark and self_test.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/asr/session.hpp"
#include "dovar/audio/processing_hooks.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/common/error.hpp"
#include "dovar/models/benchmark.hpp"

namespace dovar::commands {

inline constexpr std::string_view kSelfTestSample = "resources/selftest.wav";

// Where the built-in sample "resources/selftest.wav" lies; none while it
// cannot be found. Unset until the program ships the sample.
using SelfTestSampleResolver = std::function<std::optional<std::filesystem::path>()>;
void set_selftest_sample_resolver(SelfTestSampleResolver resolver);

struct AsrSelfTestReport {
    asr::AsrTranscript transcript;
    double audio_seconds = 0;
    double recognition_seconds = 0;
    double rtf = 0;  // recognition seconds / max(audio seconds, 0.001)
};

// Decodes the sample (the built-in one without a path) and recognises it with
// the selected models under the diagnostics step (subject, "selftest",
// "asr"), which is closed on every path after it was opened. E-APP-01 without
// the application handle (built-in sample only), E-DATA-01 when there is no
// sample or it is no regular file, then the decode, model and recogniser
// errors; a fault during recognition is E-ASR-01.
Result<AsrSelfTestReport> run_asr_self_test(const std::optional<std::filesystem::path>& path,
                                            std::string_view subject);

// The blocking work of models_benchmark: the self test, the recogniser's rtf
// saved, "llm-fast" then "llm-quality" measured and saved when installed,
// then the estimates for the selected "asr" and "llm-quality" models (empty
// without an "asr" model).
Result<std::vector<models::EstimateRow>> run_model_benchmark();

// The figures of one self test; keys in this order, absent values null.
struct SelfTestResult {
    std::string source;  // "builtin" or "file"
    double audioSeconds = 0;
    double recognitionSeconds = 0;
    double rtf = 0;
    std::uint64_t words = 0;
    std::string text;
    std::optional<double> summarySeconds;
    std::optional<std::string> title;
    std::string asrModel;
    std::optional<std::string> llmModel;
    std::uint64_t networkEvents = 0;
    bool offlineProof = true;
    std::optional<std::string> vorgangId;

    bool operator==(const SelfTestResult&) const = default;
};

constexpr auto json_record(std::type_identity<SelfTestResult>) {
    using namespace json;
    using R = SelfTestResult;
    return record("SelfTestResult", field("source", &R::source), field("audioSeconds", &R::audioSeconds),
                  field("recognitionSeconds", &R::recognitionSeconds), field("rtf", &R::rtf),
                  field("words", &R::words), field("text", &R::text),
                  field("summarySeconds", &R::summarySeconds, optional_none),
                  field("title", &R::title, optional_none), field("asrModel", &R::asrModel),
                  field("llmModel", &R::llmModel, optional_none), field("networkEvents", &R::networkEvents),
                  field("offlineProof", &R::offlineProof), field("vorgangId", &R::vorgangId, optional_none));
}

// Without a path: the built-in sample recognised, its text cleaned by rule
// and, with a language model, summarised; no recording is made. With a
// path: the file processed as a dropped file through `hooks`, and the new
// recording's figures. Network events counted over the whole run. Blocking.
Result<SelfTestResult> run_self_test(const std::optional<std::string>& path, const ProcessingHooks& hooks);

Status register_model_commands(Dispatcher& dispatcher);

// self_test ("test.self" without a path, "test.file" with one); the file
// mode processes through `hooks`.
Status register_self_test_command(Dispatcher& dispatcher, ProcessingHooks hooks);

}  // namespace dovar::commands
