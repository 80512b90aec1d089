#pragma once
// The language-model half of the model benchmark: one fixed, short prompt
// through a model file, greedy, at most 48 new tokens, timed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "dovar/common/error.hpp"

namespace dovar::llm {

inline constexpr std::string_view kBenchmarkSystemPrompt = "Antworte kurz.";
inline constexpr std::string_view kBenchmarkSentence = "Bitte fasse den folgenden Text in drei Sätzen zusammen. ";
inline constexpr std::size_t kBenchmarkSentenceRepeats = 24;
inline constexpr std::uint32_t kBenchmarkMaxTokens = 48;

struct LlmSpeed {
    double prefillTps = 0;
    double decodeTps = 0;
};

// The sentence 24 times (1,368 bytes).
std::string benchmark_user_text();

// Under the model lock with the activity "llm". Prompt tokens per prefill
// second, and generated tokens (at least one) per generation second, each
// time at least 1 ms. The generator's errors as they are; a fault inside
// the measurement is E-LLM-01.
Result<LlmSpeed> benchmark_llm(const std::filesystem::path& model_path);

}  // namespace dovar::llm
