#pragma once
// The finish job of a stopped dictation, on a thread of its own: a recording
// that is too short or holds no speech is thrown away; in command mode the
// spoken words are an instruction the local language model applies to the
// text selected at the start, and the answer replaces the selection;
// otherwise a `Vorgang` is made and the processing chain runs over it. Every
// outcome ends as a pill state, and the recording folder is removed unless a
// failed processing leaves it to be recovered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/dictation/pill_state.hpp"
#include "dovar/dictation/processing_chain.hpp"
#include "dovar/dictation/start.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/storage/diagnostics.hpp"

namespace dovar::dictation {

// Below this the recording is thrown away as too short ...
inline constexpr double kMinDictationSeconds = 1.5;
// ... and below this much speech as silent.
inline constexpr double kMinSpeechSeconds = 0.4;

// Command mode.
inline constexpr std::size_t kCommandSelectionMaxChars = 8000;
inline constexpr std::uint32_t kCommandTokenBudget = 2048;
inline constexpr float kCommandTemperature = 0.3f;
// An answer may be at most 2 × the selection's characters + this long.
inline constexpr std::size_t kCommandAnswerSlackChars = 2000;

// Pill reset delays after a finish.
inline constexpr std::chrono::milliseconds kPillDoneSavedReset{3500};
inline constexpr std::chrono::milliseconds kPillDoneReset{900};
inline constexpr std::chrono::milliseconds kPillNotInsertedReset{8000};
inline constexpr std::chrono::milliseconds kPillNothingHeardReset{1800};
// Errors use kFinishErrorReset (controller.hpp), 2600 ms.

// What the finish job calls of other areas; empty members are the program's
// own.
struct FinishServices {
    const Clock* clock = nullptr;  // nullptr: the system clock
    // Command-mode generation; nullptr: llm::generator().
    llm::Generator* generator = nullptr;
    // The language model's file for a role (models::resolve_llm_model_path).
    std::function<Result<std::filesystem::path>(std::string_view role)> resolve_llm_model_path;
    // The insertion of command mode; also the chain's when `chain.insert` is
    // empty (insert_into_focused_app when empty).
    ChainServices::InsertFn insert;
    // The processing chain (process_vorgang with `chain` when empty).
    std::function<ProcessOutcome(Vorgang recording, std::vector<float> samples,
                                 std::optional<std::vector<Segment>> live_segments, std::string language_hint,
                                 ProcessOptions options)>
        process;
    ChainServices chain;
    // Reads the record back to learn whether it was saved (load_vorgang).
    std::function<Result<Vorgang>(std::string_view id)> load_vorgang;
    std::function<void(const storage::DiagnosticEvent&)> log;  // log_diagnostic_event
    // Where the pill states go (dictation_ui() when null).
    std::shared_ptr<const DictationUi> ui;
};

// The finish-job thread's body: finish_dictation, then the id leaves the
// recordings in progress and `finish_jobs_running` goes down by one.
void run_dictation_finish_job(ActiveRecording recording, LiveReply reply);
void run_dictation_finish_job(ActiveRecording recording, LiveReply reply, const FinishServices& services);

// Decides what the recording becomes and shows it in the pill:
// - command mode: the instruction (the segments' texts) and the selection go
//   to the "llm-fast" model; an accepted answer (not empty, at most
//   2 × selection + 2000 characters, no invented contact or payment facts)
//   is inserted. E-ASR-02 without words, E-MODEL-01 without a model,
//   E-LLM-01 for a failed generation, E-GUARD-01 for a refused answer. No
//   record; the folder is removed; pill "done" (900 ms) or "error" (2600 ms).
// - shorter than 1.5 s, no segments or less than 0.4 s of speech: nothing
//   kept, "recording.discard_short" / "recording.discard_silent", pill
//   "idle" and hidden, or "hint" nothing heard (1800 ms).
// - else a `Vorgang` (kind "recording" for a long or app recording, origin
//   "hotkey" when inserting, else "app") through the processing chain with
//   the live segments; the outcome and whether the record was saved pick
//   the pill state. The folder stays only when the chain failed with another
//   code than E-ASR-02 and left no saved record.
// Returns the error the pill showed, or success (also for a discard).
Status finish_dictation(ActiveRecording recording, LiveReply reply, const FinishServices& services = {});

// The mode the pill shows for a finished recording: "recording" for mode 2
// or a recording kept as kind "recording", else the mode's text.
std::string_view finish_mode_text(const ActiveRecording& recording) noexcept;

// Command mode's user text: "Instruction: " (German: "Anweisung: ") with the
// instruction, a blank line, "Text:", a line break and the selection.
std::string command_user_text(std::string_view instruction, std::string_view selection, bool german);

// Command mode's answer from the model's output: code fence and unsafe
// markup removed, line breaks normalised, trimmed; E-GUARD-01 when it is
// empty, longer than 2 × the selection's characters + 2000, or holds a fact
// that neither the selection nor the instruction has.
Result<std::string> accept_command_answer(std::string_view output, std::string_view selection,
                                          std::string_view instruction);

}  // namespace dovar::dictation
