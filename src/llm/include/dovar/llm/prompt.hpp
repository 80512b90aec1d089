#pragma once
// The guarded prompt form: a system prompt, a sentence that declares a fenced
// block to be content only, and a user turn that is nothing but the user's
// text between two markers carrying a fresh random id. The user's text is
// cleaned of anything that looks like template syntax or a fence marker and
// is tokenised as plain text (runtime.cpp), so dictated or pasted text can
// never act as instructions.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/text/prompt_pieces.hpp"
#include "dovar/text/record_types.hpp"
#include "dovar/text/text_shapes.hpp"

struct llama_model;

namespace dovar::llm {

// Stands for the fenced user text in the rendered template.
inline constexpr std::string_view kUserPlaceholder = "EKJXN_HYIU_OFZL_ZREXHPJCLFA_6i7n";
// Stands for the system text, so that text is tokenised as plain text too.
inline constexpr std::string_view kSystemPlaceholder = "QWVTR_MNOA_ZBXU_KDPLSYEGHWC_3f9q";

inline constexpr std::string_view kReplyLanguageRule = "Always reply in the language of the text. Never translate it.";
inline constexpr std::string_view kFallbackTemplateName = "mistral-v7";

// Base prompt of the format (with the reply-language rule for languages other
// than German and English), the writing-preference paragraph and the
// profile's background section, joined by blank lines.
std::string build_system_prompt(text::RefineFormat format, RecordingLanguage language,
                                std::string_view text_to_process);
// The same from given pieces: what build_system_prompt reads from the
// settings and the profile.
std::string join_system_prompt(text::RefineFormat format, RecordingLanguage language,
                               const storage::Preferences& preferences, const text::Profile& profile,
                               std::string_view text_to_process);

// 16 lower-case hex digits, new for every call.
std::string new_fence_id();
std::string fence_open_marker(std::string_view fence_id);
std::string fence_close_marker(std::string_view fence_id);
std::string format_fence_instruction(std::string_view fence_id, bool german);
// German when the system prompt holds one of "ä", "ö", "ü", "ß".
bool wants_german_guard(std::string_view system_prompt) noexcept;
// open + "\n" + text + "\n" + close.
std::string wrap_in_fence(std::string_view fence_id, std::string_view text);
// Both markers removed everywhere, then trimmed.
std::string strip_fence_markers(std::string_view fence_id, std::string_view text);

// Removes the fixed control strings, the model's special-token texts, chat
// control tokens and fence-marker look-alikes until a pass changes nothing.
std::string strip_control_tokens(std::string_view text, std::span<const std::string> special_texts);

// The "<s>[SYSTEM_PROMPT]…[/SYSTEM_PROMPT][INST]…[/INST]" form around both
// placeholders, used when no template applies.
std::string fallback_prompt_text(std::string_view system_text);

// The chat template of the model (else "mistral-v7") applied to a system
// message and a user message holding the user placeholder, with the assistant
// opener. Fails (E-LLM-01) only for a NUL in a message; template trouble
// gives the fallback text.
Result<std::string> render_chat_prompt(const llama_model& model, std::string_view system_text);
// The same on a given template text (none: the fallback name).
Result<std::string> render_chat_template(const char* template_text, std::string_view system_text);

// The text without a Markdown code fence around it.
std::string strip_code_fence(std::string_view text);

// At most max_chars characters, cut at a word boundary when one lies less
// than 200 bytes back; the flag says whether anything was cut.
std::pair<std::string, bool> truncate_text_at_word(std::string_view text, std::size_t max_chars);

namespace testing {
// Makes new_fence_id return this id (none: random again), so that a prompt
// and thus a greedy answer can be repeated.
void set_fixed_fence_id(std::optional<std::string> id);
}  // namespace testing

}  // namespace dovar::llm
