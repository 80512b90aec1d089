#pragma once
// The token layout of a guarded prompt and the context sizing, apart from
// generate_text so their rules can be checked on their own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"

struct llama_model;

namespace dovar::llm {

// The chat template rendered around both placeholders (system first, each
// exactly once, else E-LLM-01); the template's own text tokenised with
// special-token parsing on, the system text and the fenced user text with it
// off; BOS put in front when the vocabulary asks for it and it is not there.
// A NUL in either text is E-LLM-01.
Result<std::vector<std::int32_t>> tokenize_guarded_prompt(const llama_model& model, std::string_view system_text,
                                                          std::string_view fenced_user_text);

// prompt + budget + 64, at least 2048, at most 16384.
std::uint32_t context_size_for(std::size_t prompt_tokens, std::uint32_t max_new_tokens) noexcept;
// What the prompt leaves for sampling: the budget, cut to the room left in
// the context; 0 when the prompt is too long (n + 16 ≥ n_ctx).
std::uint32_t effective_budget(std::size_t prompt_tokens, std::uint32_t max_new_tokens) noexcept;

// Whether a grammar constrains the answer: it names "root", holds no NUL and
// the library accepts it. Otherwise generation runs unconstrained.
bool grammar_usable(const llama_model& model, const std::optional<std::string>& grammar);

// Takes the whole characters off the front of the collected bytes and returns
// them; an incomplete character at the end stays for the next token. Bytes
// that can never start a character come out as U+FFFD instead of stalling
// the rest of the answer.
std::string take_complete_utf8(std::string& pending);

}  // namespace dovar::llm
