// The polish step of a dictation: gate, one bounded generation, acceptance.

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "dovar/library/record_store.hpp"
#include "dovar/llm/polish.hpp"
#include "dovar/llm/prompt.hpp"
#include "dovar/models/benchmark.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/text/cleanup.hpp"
#include "dovar/text/fact_guard.hpp"
#include "dovar/text/text_shapes.hpp"

namespace dovar::llm {
namespace {

// The model whose language support decides: "llm-quality" when installed,
// else whatever "llm-fast" selects.
std::optional<models::CatalogModel> model_for_language_check() {
    // A selected model need not be installed, so the selection alone does not settle the choice.
    if (auto quality = models::select_model_for_role("llm-quality");
        quality && models::is_model_installed(quality->id)) {
        return quality;
    }
    // This can be empty too; polish_dictation then returns nothing.
    return models::select_model_for_role("llm-fast");
}

// A model without ratings per language is judged by its overall quality. Once it has any ratings,
// a language missing from them counts as not served: with de 3 and en 1, German passes while
// English and French fail.
bool serves_language(const models::CatalogModel& model, RecordingLanguage language) {
    if (model.languageQuality.empty()) return model.quality >= 2;
    const auto found = model.languageQuality.find(recording_language_code(language));
    return found != model.languageQuality.end() && found->second >= 2;
}

// None for a model that was never measured; the request then carries no prompt speed.
std::optional<double> benchmark_prompt_speed(const std::string& model_id) {
    const models::BenchmarkMap benchmarks = models::load_benchmarks();
    const auto found = benchmarks.find(model_id);
    if (found == benchmarks.end()) return std::nullopt;
    return found->second.prefillTps;
}

std::uint64_t ms_since(const Clock& clock, MonotonicTime start) {
    const auto elapsed = clock.monotonic() - start;
    // A clock that stood still or went back gives 0; the cast below would turn a negative span
    // into a huge number.
    if (elapsed.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

std::uint32_t polish_token_budget(std::size_t words) noexcept {
    // Comparing before multiplying keeps 2 * words from overflowing. Below the cap, 100 words give
    // 264 tokens.
    if (words >= (kPolishMaxBudget - 64) / 2) return kPolishMaxBudget;
    return static_cast<std::uint32_t>(2 * words + 64);
}

// No value means that a gate refused and nothing was started or reported. An outcome without an
// accepted text means that the step was tried, and the caller still has only the rules text.
std::optional<PolishOutcome> polish_dictation(const PolishRequest& request, Generator& generator,
                                              const Clock& clock) {
    const std::size_t words = text::count_words(request.rules_text);
    const std::optional<models::CatalogModel> model = model_for_language_check();
    if (!model || !serves_language(*model, request.language)) return std::nullopt;
    if (words > kPolishMaxWords || !request.polish_allowed || !models::llm_available()) return std::nullopt;

    // All gates lie above this line, so a refused dictation shows no progress. From here on each
    // return carries an outcome with its elapsed time.
    emit_vorgang_progress(request.recording_id, "polish", 0.0);
    const MonotonicTime started = clock.monotonic();
    PolishOutcome outcome;

    Result<std::filesystem::path> model_path = models::resolve_llm_model_path("llm-quality");
    if (!model_path) {
        outcome.elapsed_ms = ms_since(clock, started);
        return outcome;
    }
    // modelle/<id>/<file>: the folder names the model that was resolved.
    outcome.model_id = model_path->parent_path().filename().string();

    storage::DiagStepTimer step = storage::start_diag_step(request.recording_id, "dictation", "polish", clock);
    GenerationRequest generation;
    generation.model_path = std::move(*model_path);
    generation.system_prompt = build_system_prompt(text::RefineFormat::Polish, request.language, request.rules_text);
    generation.user_text = request.rules_text;
    generation.max_new_tokens = polish_token_budget(words);
    generation.temperature = kPolishTemperature;
    std::optional<ModelUseScope> model_use;
    // Stands as the result when the model cannot be held; the generator is then not called.
    Result<GenerationOutput> output = skipped_generation(kSkippedModelBusy);
    if (request.time_limited) {
        // The limit bounds the whole wait: a summary or a question that holds
        // the model is not waited for past it.
        const MonotonicTime deadline = started + kPolishTimeLimit;
        // Counted from "started", so resolving the path and waiting for the model use up the same
        // limit as the generation.
        generation.deadline = deadline;
        generation.bounded_wait = true;
        generation.prompt_tokens_per_second = benchmark_prompt_speed(outcome.model_id);
        // Waits only for what is left of the limit; the floor of zero keeps a passed deadline from
        // giving a negative wait.
        model_use.emplace("llm", std::max(deadline - clock.monotonic(), MonotonicTime::duration::zero()));
    } else {
        model_use.emplace("llm");
    }
    if (model_use->held()) output = generator.generate(generation);
    // Gives the model back before the answer is measured, so that other users do not wait for the
    // word comparison.
    model_use.reset();
    if (!output) {
        storage::finish_diag_step_for_result(std::move(step), output);
        outcome.elapsed_ms = ms_since(clock, started);
        return outcome;
    }

    step.add_metric("tokens", output->generated_tokens);
    step.add_metric("timed_out", output->timed_out ? 1.0 : 0.0);
    // A code fence around the answer is removed first, so its backticks do not count as added
    // markup in the acceptance check.
    std::string answer = text::normalize_line_breaks(strip_code_fence(output->text));
    const WordEditDistance distance = word_edit_distance(request.rules_text, answer);
    step.add_metric("change_ratio", std::round(distance.change_ratio * 1000.0) / 1000.0);
    step.add_metric("dropped_words", static_cast<double>(distance.dropped));
    // Metric values are numbers, so the reason for the skip goes into the metric's name.
    if (!output->skipped.empty()) step.add_metric("skipped_" + std::string(output->skipped), 1.0);
    // Has to be copied before the step is moved into finish_diag_step below.
    outcome.metrics = step.metrics;

    // A timed-out answer may stop in mid-sentence and is refused even if its words would pass. The
    // checks on similarity and invented tokens run only for a complete, non-empty answer.
    const bool accepted = !output->timed_out && !answer.empty() &&
                          accept_polish_result(request.rules_text, answer) &&
                          text::find_invented_tokens(request.rules_text, answer).empty();
    // A rejected answer still closes the step as a success.
    storage::finish_diag_step(std::move(step), Status{});
    if (accepted) outcome.text = std::move(answer);
    outcome.elapsed_ms = ms_since(clock, started);
    return outcome;
}

}  // namespace dovar::llm
