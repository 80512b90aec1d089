/*
 * Runs the self-test and the speed benchmark and registers the commands that list, install,
 * activate, remove and import models. The self-test has two modes: without a path it recognizes a
 * built-in sample and tries a summary, with one it sends the file through normal processing and
 * reads the timings from the recording. The benchmark starts with the same recognition test and
 * then measures the language models. The sample's location comes from a resolver set elsewhere and
 * kept in one process-wide slot behind a mutex. Long work runs on the blocking pool.
 */
#include "dovar/commands/model_commands.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "dovar/asr/recognizer_cache.hpp"
#include "dovar/audio/decode.hpp"
#include "dovar/audio/dropped_file.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/llm/summary.hpp"
#include "dovar/text/cleanup.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/llm/benchmark.hpp"
#include "dovar/models/activation.hpp"
#include "dovar/models/install.hpp"
#include "dovar/models/overview.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/diagnostics.hpp"

namespace dovar::commands {

namespace {

// resolver may be read or replaced only while mutex is held.
struct SampleSlot {
    std::mutex mutex;
    SelfTestSampleResolver resolver;
};

// A function-local static is created on first use, exactly once even when threads race for it.
SampleSlot& sample_slot() {
    static SampleSlot slot;
    return slot;
}

// A given path wins; otherwise the resolver is asked. E_APP_01 means there is no app handle to go
// by, E_DATA_01 that no path was found or that it is not a regular file.
Result<std::filesystem::path> find_sample(const std::optional<std::filesystem::path>& path) {
    std::optional<std::filesystem::path> found = path;
    if (!found) {
        if (!platform::app_handle()) return fail(ErrorCode::E_APP_01);
        SelfTestSampleResolver resolver;
        {
            // The resolver is copied under the lock and called after it is released, so a slow
            // resolver blocks nobody and one that sets a new resolver does not deadlock.
            std::lock_guard lock(sample_slot().mutex);
            resolver = sample_slot().resolver;
        }
        if (resolver) found = resolver();
    }
    // With the error code the check reports trouble as false instead of throwing.
    std::error_code ec;
    if (!found || !std::filesystem::is_regular_file(*found, ec)) return fail(ErrorCode::E_DATA_01);
    return std::move(*found);
}

std::uint64_t now_ms() { return system_clock().now_ms(); }

// Uses the monotonic clock, so a change of the wall clock cannot distort a measured span.
double seconds_since(MonotonicTime start) {
    return std::chrono::duration<double>(system_clock().monotonic() - start).count();
}

// Seconds of recognition per second of audio: 3 s for 30 s of audio gives 0.1, and lower is
// faster. The floor of 0.001 s keeps empty audio from dividing by zero.
double rtf_of(double recognition_seconds, double audio_seconds) {
    return recognition_seconds / std::max(audio_seconds, 0.001);
}

// network_before must be read before any work starts, since networkEvents is the difference to it.
// subject ties the recognition and the summary to one id.
Result<SelfTestResult> builtin_self_test(const std::string& subject, std::uint64_t network_before) {
    auto report = run_asr_self_test(std::nullopt, subject);
    if (!report) return std::unexpected(std::move(report.error()));
    text::CleanupResult cleaned = text::clean_dictated_text(report->transcript.text, report->transcript.language);

    SelfTestResult result;
    result.source = "builtin";
    result.audioSeconds = report->audio_seconds;
    result.recognitionSeconds = report->recognition_seconds;
    result.rtf = report->rtf;
    // Without a language model the test still succeeds, and title, summarySeconds and llmModel
    // keep their defaults.
    if (models::llm_available()) {
        const MonotonicTime t1 = system_clock().monotonic();
        auto summary = llm::summarize_test_text(subject, cleaned.text, cleaned.language, {});
        result.summarySeconds = seconds_since(t1);
        // A failed summary does not fail the test: the title stays unset while the time spent is
        // still reported.
        if (summary) result.title = llm::take_summary_title(std::move(*summary));
        if (const auto model = models::select_model_for_role("llm-quality")) result.llmModel = model->id;
    }
    // Read after the summary, so the count covers recognition and summary together. The counter
    // belongs to the whole process, so events from other work in that span count as well.
    result.networkEvents = storage::network_event_count() - network_before;
    result.offlineProof = result.networkEvents == 0;
    result.words = text::count_words(cleaned.text);
    if (const auto model = models::select_model_for_role("asr")) result.asrModel = model->id;
    // The text is moved out last, because the word count above still needs it.
    result.text = std::move(cleaned.text);
    return result;
}

Result<SelfTestResult> file_self_test(const std::string& path, const ProcessingHooks& hooks,
                                      std::uint64_t network_before) {
    // Started before processing, so the total below includes the import and the loading of the
    // finished recording.
    const MonotonicTime t0 = system_clock().monotonic();
    // Unlike process_file, the path is not checked: a missing file leaves a failed recording.
    auto id = process_dropped_file(path, std::nullopt, hooks);
    if (!id) return std::unexpected(std::move(id.error()));
    auto recording = load_vorgang(*id);
    if (!recording) return std::unexpected(std::move(recording.error()));

    SelfTestResult result;
    result.networkEvents = storage::network_event_count() - network_before;
    result.offlineProof = result.networkEvents == 0;
    result.words = text::count_words(recording->text);
    const double total = seconds_since(t0);
    result.source = "file";
    result.audioSeconds = recording->durationSeconds;
    // The recording keeps milliseconds: 2500 becomes 2.5 s.
    result.recognitionSeconds = static_cast<double>(recording->timings.asrMs) / 1000.0;
    result.rtf = rtf_of(result.recognitionSeconds, result.audioSeconds);
    result.text = recording->text;
    // Everything that was not recognition falls in here, decoding and saving included: a total of
    // 30 s with 12 s of recognition gives 18.
    result.summarySeconds = total - result.recognitionSeconds;
    result.title = recording->title;
    result.asrModel = recording->asrModel;
    result.llmModel = recording->llmModel;
    result.vorgangId = std::move(*id);
    return result;
}

}  // namespace

// Replaces the resolver for later tests; a test that has already copied the old one goes on with
// it. An empty resolver makes a test without a path end in E_DATA_01.
void set_selftest_sample_resolver(SelfTestSampleResolver resolver) {
    std::lock_guard lock(sample_slot().mutex);
    sample_slot().resolver = std::move(resolver);
}

// Decodes the sample, makes sure the models and the recognizer can be had, then recognizes. A
// missing sample fails before the diagnostic step is opened, so it leaves no step behind.
Result<AsrSelfTestReport> run_asr_self_test(const std::optional<std::filesystem::path>& path,
                                            std::string_view subject) {
    auto sample = find_sample(path);
    if (!sample) return std::unexpected(std::move(sample.error()));

    storage::DiagStepTimer step = storage::start_diag_step(subject, "selftest", "asr");
    // Ends the step with the error and returns the same error. It moves step away, so it may be
    // called once, and each caller returns straight after it. The error is copied for the step
    // first and moved to the caller last.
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
    // Any exception becomes E_ASR_01 and closes the step here. An error that is returned normally
    // must not go through close_with, as its step is already finished.
    try {
        transcript = asr::recognize_selftest(subject, *samples);
    } catch (...) {
        return close_with(app_error(ErrorCode::E_ASR_01));
    }
    if (!transcript) return std::unexpected(std::move(transcript.error()));
    AsrSelfTestReport report;
    report.audio_seconds = transcript->audio_seconds;
    report.recognition_seconds = transcript->recognition_seconds;
    report.rtf = rtf_of(report.recognition_seconds, report.audio_seconds);
    // The transcript is moved last; its two times have to be read before that.
    report.transcript = std::move(*transcript);
    return report;
}

// Measures recognition, then the two language model roles, and saves each figure as soon as it is
// known. An error ends the run, but what was saved before it is not taken back here.
Result<std::vector<models::EstimateRow>> run_model_benchmark() {
    auto self_test = run_asr_self_test(std::nullopt, new_uuid_v4_text());
    if (!self_test) return std::unexpected(std::move(self_test.error()));

    const auto asr_model = models::select_model_for_role("asr");
    // Without a selected recognition model the self-test's figure has no id to be saved under and
    // is dropped.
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
        // A role with no model file is skipped and is not an error, so a machine with one language
        // model still gets its figures.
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
    // The estimate is built around the recognition model; without one the list is empty, though
    // the language model figures above have been saved.
    if (!asr_model) return std::vector<models::EstimateRow>{};
    const auto quality = models::select_model_for_role("llm-quality");
    // The quality model is optional and passed as a pointer into the local, which is valid for the
    // length of the call.
    return models::estimate_model_speed(*asr_model, quality ? &*quality : nullptr, hardware.hardware_class);
}

// The network count is taken here, ahead of both modes, so neither can start work before it. Any
// path that is present selects the file mode, even an empty one.
Result<SelfTestResult> run_self_test(const std::optional<std::string>& path, const ProcessingHooks& hooks) {
    const std::string subject = new_uuid_v4_text();
    const std::uint64_t network_before = storage::network_event_count();
    return path ? file_self_test(*path, hooks, network_before) : builtin_self_test(subject, network_before);
}

namespace {

// A free coroutine with parameters by value: hooks and path live in its own frame. Written as a
// capturing lambda, the coroutine would reach its captures through the lambda object, which need
// not outlive a suspension.
asio::awaitable<Outcome> self_test_task(ProcessingHooks hooks, std::optional<std::string> path) {
    detail::write_ui_action(path ? "test.file" : "test.self");
    auto work = run_blocking([hooks = std::move(hooks), path = std::move(path)] { return run_self_test(path, hooks); });
    auto result = co_await std::move(work);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return Reply::value(*result);
}

}  // namespace

Status register_self_test_command(Dispatcher& d, ProcessingHooks hooks) {
    // The action depends on the mode, so the body writes it.
    return d.register_async(
        "self_test", args(OptArg<std::string>{"path"}),
        [hooks = std::move(hooks)](std::optional<std::string> path) { return self_test_task(hooks, std::move(path)); });
}

// Short calls are registered as synchronous, while import and benchmark go to the blocking pool.
// As elsewhere, the first failed registration skips the rest.
Status register_model_commands(Dispatcher& d) {
    Status s = d.register_sync("models_overview", no_args, []() -> Outcome {
        // The overview is built together with the current download views, so running downloads can
        // show up in the same answer.
        return Reply::json_text(models::write_models_overview_json(models::build_models_overview(models::download_views())));
    });
    if (s) {
        s = d.register_sync(
            "model_install", args(Arg<std::string>{"id"}),
            [](const std::string& id) -> Outcome {
                // An id that is not in the catalog is refused with E_MODEL_01 and the id as
                // detail, before an install is started.
                if (!models::find_catalog_model(id)) return fail(ErrorCode::E_MODEL_01, id);
                models::start_model_install(id);
                return Reply::null();
            },
            {.ui_action = "model.install"});
    }
    if (s) {
        s = d.register_sync(
            "models_install_recommended", no_args,
            []() -> Outcome { return Reply::value(models::install_recommended_models()); },
            {.ui_action = "model.install_recommended"});
    }
    if (s) {
        s = d.register_sync(
            "model_cancel", args(Arg<std::string>{"id"}),
            [](const std::string& id) -> Outcome {
                // The answer is null whether or not a download with this id was running.
                models::cancel_model_download(id);
                return Reply::null();
            },
            {.ui_action = "model.cancel"});
    }
    if (s) {
        s = d.register_sync("downloads_list", no_args, []() -> Outcome {
            return Reply::value(models::list_downloads());
        });
    }
    if (s) {
        s = d.register_sync(
            "model_activate", args(Arg<std::string>{"role"}, Arg<std::string>{"id"}),
            [](const std::string& role, const std::string& id) -> Outcome {
                // activate_model decides whether role and id go together; its error reaches the
                // caller as it is.
                if (auto done = models::activate_model(role, id); !done) return std::unexpected(done.error());
                return Reply::null();
            },
            {.ui_action = "model.activate"});
    }
    if (s) {
        s = d.register_sync(
            "model_remove", args(Arg<std::string>{"id"}),
            [](const std::string& id) -> Outcome {
                if (auto done = models::remove_model(id); !done) return std::unexpected(done.error());
                return Reply::null();
            },
            {.ui_action = "model.remove"});
    }
    if (s) {
        s = d.register_async(
            "models_import", args(Arg<std::string>{"dir"}),
            [](std::string dir) -> asio::awaitable<Outcome> {
                // The folder path is owned by the closure while the import runs.
                auto work = run_blocking([dir = std::move(dir)] { return models::import_models_from_folder(dir); });
                auto report = co_await std::move(work);
                if (!report) co_return std::unexpected(std::move(report.error()));
                co_return Reply::json_text(models::import_report_json(*report));
            },
            {.ui_action = "model.import", .abnormal_end = ErrorCode::E_APP_01});
    }
    if (s) {
        s = d.register_async(
            "models_benchmark", no_args,
            []() -> asio::awaitable<Outcome> {
                // Takes no arguments and writes no action id; a benchmark without a recognition
                // model answers with an empty list, not an error.
                auto rows = co_await run_blocking([] { return run_model_benchmark(); });
                if (!rows) co_return std::unexpected(std::move(rows.error()));
                co_return Reply::value(*rows);
            });
    }
    return s;
}

}  // namespace dovar::commands
