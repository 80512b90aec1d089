#pragma once
// Summaries of transcribed recordings: the follow-up job that runs once after
// a recording is transcribed (speaker diarisation with the people it found,
// then the summary or a plain finish), the summary step itself (one JSON
// object from the model under a grammar, read tolerantly, cleaned against
// the text the model saw, then applied to a freshly loaded record), and the
// pieces other features share: the summary input, the instruction text and
// the reply reader.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/library/type_detection.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/llm/type_detection.hpp"
#include "dovar/text/record_types.hpp"

namespace dovar::llm {

inline constexpr std::size_t kSummaryInputMaxChars = 60'000;
inline constexpr std::uint32_t kSummaryMaxNewTokens = 900;
inline constexpr float kSummaryTemperature = 0.2f;
inline constexpr std::size_t kSummaryTitleMaxChars = 120;
inline constexpr std::size_t kSummaryTextMaxChars = 4'000;
inline constexpr std::size_t kSummaryItemMaxChars = 300;
inline constexpr std::size_t kSummaryListMaxItems = 20;
inline constexpr std::size_t kTypeInstructionMaxChars = 400;
// From here on a recording without a category and one speaker is a meeting.
inline constexpr double kMeetingMinSeconds = 300.0;
// The follow-up thread's stack.
inline constexpr std::size_t kFollowupStackBytes = 2u << 20;

// The GBNF grammar of the reply (start rule "root"): any one JSON object.
extern const std::string_view kSummaryGrammar;

// ---- Follow-up job -------------------------------------------------------------------

struct FollowupJob {
    Vorgang recording;           // as the processing chain left it
    std::vector<float> samples;  // 16 kHz mono
    bool diarize = false;
    bool summarize = false;
};

// What the job and the summary step call; tests replace the generator and the clock.
struct SummaryServices {
    Generator* generator = nullptr;  // nullptr: llm::generator()
    const Clock* clock = nullptr;    // nullptr: the system clock
};

// The job's body: diarisation when asked (people counted, category set for
// several speakers, saved, "vorgang-updated"), then generate_summary, or the
// plain finish (category fallback, status done, saved, "done",
// "vorgang-updated", knowledge queue). Catches everything; returns nothing.
void run_followup_job(FollowupJob job, SummaryServices services = {});

// Runs run_followup_job on a detached thread with a 2 MiB stack; nobody
// joins it. E-APP-01 when the thread cannot be started (the job is dropped).
Status start_followup_job(FollowupJob job);

// "vorgang-progress" "speakers" 0, the diagnostics step ("vorgang",
// "speakers") with the metric "speakers", and diarize_recording with the
// count; the recording is changed in place (also on some failures, as the
// diarisation leaves it). The error of the diarisation is returned.
Status run_diarization_step(Vorgang& recording, std::span<const float> samples,
                            std::optional<std::uint32_t> known_speaker_count, const Clock& clock = system_clock());

// Hands the recording to the knowledge area, which queues it for ingest when
// "brainEnabled" and "brainAutoInclude" are on.
void enqueue_recording_if_brain_enabled(std::string_view id);

// ---- Summary input and instructions ----------------------------------------------

struct SummaryInput {
    std::string text;                       // what the model summarises
    std::vector<std::string> participants;  // known people speaking, each once, first appearance first
};

// With a known person among the transcript lines: the lines, "Name: text" for
// a known person and bare otherwise, joined by blank lines. Without one: the
// record's `text`.
SummaryInput build_summary_input(const Vorgang& recording, std::span<const Person> people);

// Note for a dictation or note, meeting for a meeting, none for none.
std::optional<RecordingCategory> summary_category_hint(std::optional<RecordingCategory> category) noexcept;

// The instruction paragraph appended to the summary's system prompt: the
// category and participants sentences, then either the types text with the
// candidates or the wish sentence. German unless `english`.
std::string build_summary_instructions(std::optional<RecordingCategory> category_hint,
                                       std::span<const std::string> participant_names, bool english,
                                       std::span<const TypeCandidate> type_candidates, std::string_view type_wish);

// ---- Reply reading ---------------------------------------------------------------

// The object text read into the reply record: known keys in exact case,
// flexible lists, tolerant category, type and confidence. E-LLM-01 for
// malformed JSON, a duplicate key, or a title or summary that is not a string.
Result<Summary> parse_summary_reply(std::string_view object_text);
// The first JSON object of the reply, parsed; E-LLM-01 when there is none.
Result<Summary> read_summary_reply(std::string_view reply);

// Every occurrence of `c` removed at both ends.
std::string trim_start_char(std::string_view text, char32_t c);

// Each item sanitised against the input and cut to 300 characters; empty
// ones dropped; at most 20 kept.
std::vector<std::string> clean_summary_list(std::span<const std::string> items, std::string_view input_text);
// Title (120), summary text (4,000), tasks, deadlines and open points
// cleaned against the input; the other fields as read.
Summary clean_summary_fields(Summary summary, std::string_view input_text);
// Participants kept only when they name a known participant (trimmed, ASCII
// case ignored); a note loses its participants and deadlines.
void restrict_summary_participants(Summary& summary, std::span<const std::string> known_names);

// The candidate the reply's type names (its name, else its id, without
// quotes and case) with the reply's confidence (0 when none); none when the
// reply names no candidate.
std::optional<TypeProposal> choose_reply_type(const Summary& reply, std::span<const TypeCandidate> candidates);

// ---- The summary step ------------------------------------------------------------

// What one summary asks the model: the text, its language, the category
// hint, the participants and the type candidates or the type's wish.
struct SummaryModelCall {
    std::string_view subject;  // op of the diagnostics step
    std::string_view text;
    RecordingLanguage language = RecordingLanguage::De;
    std::optional<RecordingCategory> category_hint;
    std::span<const std::string> participants;
    std::span<const TypeCandidate> type_candidates;
    std::string_view type_wish;
    std::function<void(std::string_view piece)> on_piece;
};

// The model call of every summary, under the step (subject, "vorgang",
// "summary") with the metrics "shortened", "type_candidates" and, on
// success, "tasks": the text cut to 60,000 characters at a word, the summary
// prompt with its instructions, the grammar, temperature 0.2, 900 tokens;
// the reply's first object read and cleaned (title, Markdown). E-LLM-01 for
// a reply without a readable object, the generator's errors otherwise.
Result<Summary> run_summary_model(const std::filesystem::path& model_path, const SummaryModelCall& call,
                                  SummaryServices services = {});

// A plain text summarised by the "llm-quality" model (or "llm-fast"): no
// events, no record. E-MODEL-01 "llm" without a model.
Result<Summary> summarize_test_text(std::string_view subject, std::string_view text, RecordingLanguage language,
                                    std::span<const TypeCandidate> type_candidates, SummaryServices services = {});

// The title; the rest of the summary is dropped.
std::string take_summary_title(Summary summary);

// Summarises the recording and finishes it: "loading" (when the model is not
// cached) and "summary" progress, the streamed reply, the summary, title,
// category and type applied to the record as freshly loaded, status done,
// saved, "done" and "vorgang-updated", then the automatic refinement and the
// knowledge queue. Failures of the model or the reply leave the summary as
// it was and are recorded in the diagnostics step only. Never throws.
void generate_summary(Vorgang recording, SummaryServices services = {});

// ---- Start-up ----------------------------------------------------------------------

// How the composition root runs detached work (the async runtime's blocking pool).
using BlockingRunner = std::function<void(std::function<void()>)>;

// Installs the two jobs a type change starts: the summary of a recording
// and the automatic-template step, both run through `run`.
void install_type_change_jobs(BlockingRunner run);

}  // namespace dovar::llm
