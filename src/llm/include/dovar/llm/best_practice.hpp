#pragma once
// A reusable guideline drawn from several dictations: their texts numbered
// one after the other in one prompt with the best-practice task prompt, and
// the model's text, cleaned and cut.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/library/vorgang.hpp"

namespace dovar::llm {

class Generator;

inline constexpr std::size_t kBestPracticeMaxRecordings = 20;
inline constexpr std::uint32_t kBestPracticeMaxNewTokens = 2048;
inline constexpr float kBestPracticeTemperature = 0.3f;

// "--- 1 ---\n<text>", "--- 2 ---\n<text>", … joined with "\n\n".
std::string best_practice_user_text(std::span<const std::string> texts);

// The "llm-quality" model (or "llm-fast") under the step (subject,
// "vorgang", "best_practice"); the reply without a code fence around it,
// cleaned and cut to 3 × the user text + 400 characters. E-MODEL-01 "llm"
// without a model, E-LLM-01 when the model fails. Blocking.
Result<std::string> run_best_practice(std::string_view subject, std::span<const std::string> texts,
                                      RecordingLanguage language, Generator* generator = nullptr);

}  // namespace dovar::llm
