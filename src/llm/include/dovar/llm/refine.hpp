#pragma once
// Refinement: a recording's text rewritten by the local model into the form a
// template asks for (letter, e-mail, memo, the user's own instruction, …).
// This fixes the system prompt, the call, the cleaning of the reply, the
// closing with the user's name and the one retry when the reply names a
// calendar date that the dictation does not. Storing the result is up to the
// callers (the refine command and the automatic refinement).
//
// Everything taken from the user (template instruction, profile, participant
// names, target app) goes into the system prompt only; the dictated text is
// the fenced user turn.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/llm/refine_context.hpp"
#include "dovar/llm/templates.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/profile.hpp"

namespace dovar::llm {

inline constexpr std::uint32_t kRefineMaxNewTokens = 2048;
inline constexpr float kRefineTemperature = 0.3f;

// First name, a space, last name, trimmed. Empty switches every closing off.
std::string profile_full_name(const text::Profile& profile);
// The full name, then "jobTitle, company" (the non-empty ones) when that is
// not empty.
std::vector<std::string> signature_lines(const text::Profile& profile);

// Fills "{Vorname}", "{FirstName}", "{Datum}", … (names compared ignoring
// ASCII case, at most 15 bytes) in one pass; unknown names stay as written,
// braces included; an empty value becomes "[offen: Vorname]" / "[open: Vorname]".
std::string fill_refine_placeholders(std::string_view task, const RefineContext& context);

// The system prompt: ground rules, task, output form, reply-language rule,
// background, profile lines, closing instruction and writing preferences,
// the present ones joined by blank lines. `with_dates` false replaces the
// dates of today and of the recording by the sentence that forbids new
// calendar dates (the retry). The first form reads the current settings'
// writing preferences.
std::string build_refine_system_prompt(const Template& tmpl, const RefineContext& context, bool with_dates);
std::string build_refine_system_prompt(const Template& tmpl, const RefineContext& context, bool with_dates,
                                       const storage::Preferences& preferences);

// The reply cleaned against the input (invented facts and unsafe markup go)
// and cut at a word to 3 × the input's characters + 400.
std::string limit_model_output(std::string_view input, std::string_view reply);

// The letter closing with the user's signature lines: left as it is when the
// last six lines already hold the full name; a closing phrase among the last
// six lines is dropped with everything after it; then the closing block is
// appended. Only meaningful with a non-empty full name.
std::string apply_closing_rule(std::string_view text, const RefineContext& context);

// limit_model_output, markdown markers stripped, without `markdown` the plain
// rendering of the line markup, and with `sign` and a full name the closing
// rule. Never fails.
std::string finish_refined_text(bool markdown, bool sign, const RefineContext& context, std::string_view input,
                                std::string_view reply);

// Receives every generated piece of the first attempt, in order, on the
// generating thread while the model lock is held.
using RefineStreamHook = std::function<void(std::string_view piece)>;

// One refinement of `text` (the recording's text): a first attempt and, when
// its finished reply invents a calendar date, one retry without dates in the
// prompt, which then must pass the date guard (else E-GUARD-01). A failed
// generation is the result as it is (E-LLM-01, E-MODEL-01, E-MODEL-04), with
// no retry. Writes the diagnostics step "vorgang"/"refine" for the recording
// id with the metrics "invented_dates", "custom", "markdown" and "sign".
Result<std::string> refine_text(const std::filesystem::path& model_path, std::string_view recording_id,
                                std::string_view text, const Template& tmpl, const RefineContext& context);
// The same; the first attempt's pieces also go to the hook (the retry's do not).
Result<std::string> refine_text_streaming(const std::filesystem::path& model_path, std::string_view recording_id,
                                          std::string_view text, const Template& tmpl,
                                          const RefineContext& context, const RefineStreamHook& hook);

// {format: template id, text, createdMs: now, aiGenerated: true,
// templateName: template_display_name, so a built-in's name follows the
// interface language of now}.
Refined make_refined_entry(const Template& tmpl, std::string text, const Clock& clock = system_clock());

// Removes every entry with the new entry's format, then appends it: at most
// one refinement per template.
void put_refined_entry(std::vector<Refined>& refined, Refined entry);

}  // namespace dovar::llm
