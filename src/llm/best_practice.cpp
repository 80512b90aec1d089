/*
 * Condenses several texts into one best-practice text with a single model run. The numbered,
 * joined texts serve three times: as user text, as input to the system prompt and as the reference
 * for limiting the reply. The diagnostics step starts only once the model path is resolved, and
 * both outcomes of the run finish it.
 */
#include "dovar/llm/best_practice.hpp"

#include <utility>

#include "dovar/llm/prompt.hpp"
#include "dovar/llm/refine.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/storage/diagnostics.hpp"

namespace dovar::llm {

std::string best_practice_user_text(std::span<const std::string> texts) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += "\n\n";
        // Numbers start at 1, and a blank line separates the texts, so the model can tell where
        // one ends and the next begins.
        out += "--- " + std::to_string(i + 1) + " ---\n";
        out += texts[i];
    }
    return out;
}

Result<std::string> run_best_practice(std::string_view subject, std::span<const std::string> texts,
                                      RecordingLanguage language, Generator* generator_override) {
    auto model_path = models::resolve_llm_model_path("llm-quality");
    if (!model_path) return std::unexpected(std::move(model_path.error()));
    storage::DiagStepTimer step = storage::start_diag_step(subject, "vorgang", "best_practice");

    GenerationRequest request;
    request.model_path = std::move(*model_path);
    request.user_text = best_practice_user_text(texts);
    request.system_prompt = build_system_prompt(text::RefineFormat::BestPractice, language, request.user_text);
    request.max_new_tokens = kBestPracticeMaxNewTokens;
    request.temperature = kBestPracticeTemperature;

    Result<GenerationOutput> output = fail(ErrorCode::E_LLM_01);
    try {
        // A null override selects the shared generator.
        output = (generator_override ? *generator_override : generator()).generate(request);
    } catch (...) {
        output = fail(ErrorCode::E_LLM_01);
    }
    if (!output) {
        storage::finish_diag_step_for_result(std::move(step), output);
        return std::unexpected(std::move(output.error()));
    }
    // The code fence comes off first, so its characters do not count towards the limit.
    std::string text = limit_model_output(request.user_text, strip_code_fence(output->text));
    storage::finish_diag_step(std::move(step), Status{});
    return text;
}

}  // namespace dovar::llm
