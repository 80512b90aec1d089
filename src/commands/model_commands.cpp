#include "dovar/commands/model_commands.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "dovar/asr/recognizer_cache.hpp"
#include "dovar/audio/decode.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/llm/benchmark.hpp"
#include "dovar/models/overview.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/diagnostics.hpp"

namespace dovar::commands {

namespace {

struct SampleSlot {
    std::mutex mutex;
    SelfTestSampleResolver resolver;
};

SampleSlot& sample_slot() {
    static SampleSlot slot;
    return slot;
}

Result<std::filesystem::path> find_sample(const std::optional<std::filesystem::path>& path) {
    std::optional<std::filesystem::path> found = path;
    if (!found) {
        if (!platform::app_handle()) return fail(ErrorCode::E_APP_01);
        SelfTestSampleResolver resolver;
        {
            std::lock_guard lock(sample_slot().mutex);
            resolver = sample_slot().resolver;
        }
        if (resolver) found = resolver();
    }
    std::error_code ec;
    if (!found || !std::filesystem::is_regular_file(*found, ec)) return fail(ErrorCode::E_DATA_01);
    return std::move(*found);
}

std::uint64_t now_ms() { return system_clock().now_ms(); }

}  // namespace

void set_selftest_sample_resolver(SelfTestSampleResolver resolver) {
    std::lock_guard lock(sample_slot().mutex);
    sample_slot().resolver = std::move(resolver);
}

Result<AsrSelfTestReport> run_asr_self_test(const std::optional<std::filesystem::path>& path,
                                            std::string_view subject) {
    auto sample = find_sample(path);
    if (!sample) return std::unexpected(std::move(sample.error()));

    storage::DiagStepTimer step = storage::start_diag_step(subject, "selftest", "asr");
    auto close_with = [&step](AppError error) -> Result<AsrSelfTestReport> {
        storage::finish_diag_step(std::move(step), Status(std::unexpected(error)));
        return std::unexpected(std::move(error));
    };
    auto samples = decode_audio_file(*sample);
    if (!samples) return close_with(std::move(samples.error()));
    auto models = models::resolve_asr_models();
    if (!models) return close_with(std::move(models.error()));
    auto recognizer = asr::get_recognizer(*models);
    if (!recognizer) return close_with(std::move(recognizer.error()));
    recognizer->reset();  // the cache keeps it; recognition takes it from there

    // From here the recognition writes the step's "step_finished" itself.
    Result<asr::AsrTranscript> transcript = fail(ErrorCode::E_ASR_01);
    try {
        transcript = asr::recognize_selftest(subject, *samples);
    } catch (...) {
        return close_with(app_error(ErrorCode::E_ASR_01));
    }
    if (!transcript) return std::unexpected(std::move(transcript.error()));
    AsrSelfTestReport report;
    report.audio_seconds = transcript->audio_seconds;
    report.recognition_seconds = transcript->recognition_seconds;
    report.rtf = report.recognition_seconds / std::max(report.audio_seconds, 0.001);
    report.transcript = std::move(*transcript);
    return report;
}

Result<std::vector<models::EstimateRow>> run_model_benchmark() {
    auto self_test = run_asr_self_test(std::nullopt, new_uuid_v4_text());
    if (!self_test) return std::unexpected(std::move(self_test.error()));

    const auto asr_model = models::select_model_for_role("asr");
    if (asr_model) {
        models::Benchmark entry;
        entry.rtf = self_test->rtf;
        entry.measuredMs = now_ms();
        if (auto saved = models::save_benchmark(asr_model->id, entry); !saved) {
            return std::unexpected(std::move(saved.error()));
        }
    }
    for (const std::string_view role : {"llm-fast", "llm-quality"}) {
        const auto file = models::resolve_model_file(role);
        if (!file) continue;
        auto speed = llm::benchmark_llm(file->path);
        if (!speed) return std::unexpected(std::move(speed.error()));
        models::Benchmark entry;
        entry.prefillTps = speed->prefillTps;
        entry.decodeTps = speed->decodeTps;
        entry.measuredMs = now_ms();
        if (auto saved = models::save_benchmark(file->model_id, entry); !saved) {
            return std::unexpected(std::move(saved.error()));
        }
    }

    const platform::Hardware hardware = models::machine_hardware();
    if (!asr_model) return std::vector<models::EstimateRow>{};
    const auto quality = models::select_model_for_role("llm-quality");
    return models::estimate_model_speed(*asr_model, quality ? &*quality : nullptr, hardware.hardware_class);
}

Status register_model_commands(Dispatcher& d) {
    Status s = d.register_sync("models_overview", no_args, []() -> Outcome {
        return Reply::json_text(models::write_models_overview_json(models::build_models_overview(models::download_views())));
    });
    if (s) {
        s = d.register_async(
            "models_benchmark", no_args,
            []() -> asio::awaitable<Outcome> {
                auto rows = co_await run_blocking([] { return run_model_benchmark(); });
                if (!rows) co_return std::unexpected(std::move(rows.error()));
                co_return Reply::value(*rows);
            });
    }
    return s;
}

}  // namespace dovar::commands
