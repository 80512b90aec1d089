#pragma once
// The recognition half of the self test, the model benchmark, and the
// commands models_overview and models_benchmark.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/asr/session.hpp"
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

Status register_model_commands(Dispatcher& dispatcher);

}  // namespace dovar::commands
