#include "dovar/dictation/finish.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "dovar/common/texts.hpp"
#include "dovar/dictation/controller.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/llm/prompt.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/text/fact_guard.hpp"
#include "dovar/text/language_guess.hpp"
#include "dovar/text/markup_guard.hpp"
#include "dovar/text/prompt_pieces.hpp"
#include "dovar/text/text_shapes.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::dictation {
namespace {

constexpr double kSampleRate = 16000.0;
// Segment times are decimal seconds; a sum of them that should be exactly
// 0.4 can come out a hair below it.
constexpr double kSpeechTolerance = 1e-6;

bool has_code(const AppError& error, ErrorCode code) { return error.code == error_code_text(code); }

void remove_chunk_folder(const LiveReply& reply) {
    if (!reply.chunk_writer.folder) return;
    std::error_code ec;
    std::filesystem::remove_all(*reply.chunk_writer.folder, ec);
}

double speech_seconds(const LiveReply& reply) {
    double sum = 0;
    for (const auto& segment : reply.segments) {
        if (!text::trim_white_space(segment.text).empty()) sum += segment.end - segment.start;
    }
    return sum;
}

// Posts and schedules the pill's end state for one finish.
class FinishPill {
public:
    FinishPill(std::shared_ptr<const DictationUi> ui, std::string_view mode) : ui_(std::move(ui)), mode_(mode) {}

    void post(const PillState& state) const {
        if (ui_->shell) (void)emit_pill_state(state, *ui_);
    }
    void reset(std::chrono::milliseconds delay, bool hold) const { schedule_pill_reset(delay, hold, *ui_); }
    void hide() const { schedule_pill_hide(*ui_); }

    PillState make(std::string_view state) const { return make_pill_state(state, mode_); }
    PillState make_error(const AppError& error, std::string_view state = "error") const {
        PillState s = make(state);
        s.message = error.message;
        s.code = std::string(error.code);
        return s;
    }
    void error(const AppError& error) const {
        post(make_error(error));
        reset(kFinishErrorReset, false);
    }
    void nothing_heard() const {
        PillState s = make("hint");
        s.message = tr("native.pill.nothing_heard");
        post(std::move(s));
        reset(kPillNothingHeardReset, false);
    }

private:
    std::shared_ptr<const DictationUi> ui_;
    std::string_view mode_;
};

// Command mode, steps up to the insertion; the error is what the pill shows.
Status run_command(const ActiveRecording& recording, const LiveReply& reply, const FinishServices& services,
                   const Clock& clock) {
    std::string instruction;
    for (const auto& segment : reply.segments) {
        if (!instruction.empty()) instruction += ' ';
        instruction += segment.text;
    }
    if (text::trim_white_space(instruction).empty()) return fail(ErrorCode::E_ASR_02);

    const RecordingLanguage language = text::guess_text_language(instruction, reply.language);
    const std::string_view selection = recording.selection ? std::string_view(*recording.selection) : "";

    Result<std::filesystem::path> model_path = services.resolve_llm_model_path
                                                   ? services.resolve_llm_model_path("llm-fast")
                                                   : models::resolve_llm_model_path("llm-fast");
    if (!model_path) return std::unexpected(std::move(model_path.error()));

    storage::DiagStepTimer step = storage::start_diag_step(recording.id, "command", "llm", clock);
    const std::string truncated = llm::truncate_text_at_word(selection, kCommandSelectionMaxChars).first;

    llm::GenerationRequest request;
    request.model_path = std::move(*model_path);
    request.user_text = command_user_text(instruction, truncated, language == RecordingLanguage::De);
    request.system_prompt = llm::build_system_prompt(text::RefineFormat::Command, language, request.user_text);
    request.max_new_tokens = kCommandTokenBudget;
    request.temperature = kCommandTemperature;

    llm::Generator& generator = services.generator ? *services.generator : llm::generator();
    Result<llm::GenerationOutput> output = generator.generate(request);
    Result<std::string> answer = output ? accept_command_answer(output->text, truncated, instruction)
                                        : Result<std::string>(std::unexpected(std::move(output.error())));
    storage::finish_diag_step_for_result(std::move(step), answer);
    if (!answer) return std::unexpected(std::move(answer.error()));

    Result<InsertionReport> inserted = services.insert ? services.insert(*answer, std::nullopt)
                                                       : insert_into_focused_app(*answer, std::nullopt);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
}

Status finish_command(const ActiveRecording& recording, const LiveReply& reply, const FinishServices& services,
                      const Clock& clock, const FinishPill& pill) {
    Status result = run_command(recording, reply, services, clock);
    remove_chunk_folder(reply);
    if (result) {
        pill.post(pill.make("done"));
        pill.reset(kPillDoneReset, false);
    } else {
        pill.error(result.error());
    }
    return result;
}

Status discard(const ActiveRecording& recording, const LiveReply& reply, bool too_short,
               const FinishServices& services, const FinishPill& pill) {
    remove_chunk_folder(reply);
    (void)remove_recording_dir(recording.id);
    const storage::DiagnosticEvent event =
        storage::UiEvent{std::string(too_short ? "recording.discard_short" : "recording.discard_silent")};
    if (services.log) {
        services.log(event);
    } else {
        (void)storage::log_diagnostic_event(event);
    }
    if (too_short) {
        pill.post(pill.make("idle"));
        pill.hide();
    } else {
        pill.nothing_heard();
    }
    return {};
}

Status process(ActiveRecording& recording, LiveReply& reply, const FinishServices& services, const Clock& clock,
               const FinishPill& pill) {
    Vorgang vorgang = new_vorgang(recording.recording_kind ? VorgangKind::Recording : VorgangKind::Dictation,
                                  recording.insert ? VorgangOrigin::Hotkey : VorgangOrigin::App, "microphone", clock);
    vorgang.id = recording.id;
    vorgang.createdMs = recording.started_ms;
    vorgang.recordedMs = recording.started_ms;
    vorgang.targetApp = recording.target_app;
    vorgang.targetBundle = recording.target_app ? recording.target_bundle : std::nullopt;
    vorgang.timings.asrMs = reply.recognition_ms;

    ProcessOptions options;
    options.targetApp = recording.target_pid;
    options.insert = recording.insert;
    options.polish = true;
    options.followUps = true;

    ProcessOutcome outcome;
    if (services.process) {
        outcome = services.process(std::move(vorgang), std::move(reply.samples), std::move(reply.segments),
                                   std::move(reply.language), options);
    } else {
        ChainServices chain = services.chain;
        if (!chain.insert) chain.insert = services.insert;
        if (!chain.clock) chain.clock = services.clock;
        outcome = process_vorgang(std::move(vorgang), std::move(reply.samples), std::move(reply.segments),
                                  std::move(reply.language), options, chain);
    }

    const Result<Vorgang> loaded = services.load_vorgang ? services.load_vorgang(recording.id)
                                                         : load_vorgang(recording.id);
    const bool saved = loaded && loaded->status != VorgangStatus::Error;
    const AppError* error = outcome.result ? nullptr : &outcome.result.error();
    const bool nothing_heard = error && has_code(*error, ErrorCode::E_ASR_02);

    // A failed processing keeps the chunks so the recording can be recovered.
    if (saved || nothing_heard) remove_chunk_folder(reply);

    if (!error) {
        PillState done = pill.make("done");
        if (saved) done.vorgangId = recording.id;
        pill.post(std::move(done));
        pill.reset(saved ? kPillDoneSavedReset : kPillDoneReset, saved);
        return {};
    }
    if (saved && (has_code(*error, ErrorCode::E_INSERT_01) || has_code(*error, ErrorCode::E_INSERT_03))) {
        PillState state = pill.make_error(*error, "not-inserted");
        state.vorgangId = recording.id;
        state.action = "copy";
        pill.post(std::move(state));
        pill.reset(kPillNotInsertedReset, true);
    } else if (nothing_heard) {
        pill.nothing_heard();
    } else {
        pill.error(*error);
    }
    return std::unexpected(*error);
}

}  // namespace

std::string_view finish_mode_text(const ActiveRecording& recording) noexcept {
    if (recording.mode == DictationMode::Recording || recording.recording_kind) return "recording";
    return dictation_mode_text(recording.mode);
}

std::string command_user_text(std::string_view instruction, std::string_view selection, bool german) {
    std::string out(german ? "Anweisung: " : "Instruction: ");
    out += instruction;
    out += "\n\nText:\n";
    out += selection;
    return out;
}

Result<std::string> accept_command_answer(std::string_view output, std::string_view selection,
                                          std::string_view instruction) {
    const std::string cleaned = text::strip_unsafe_markup(text::normalize_line_breaks(llm::strip_code_fence(output)));
    std::string answer(text::trim_white_space(cleaned));
    if (answer.empty()) return fail(ErrorCode::E_GUARD_01);
    if (text::count_chars(answer) > 2 * text::count_chars(selection) + kCommandAnswerSlackChars) {
        return fail(ErrorCode::E_GUARD_01);
    }
    std::string reference(selection);
    reference += '\n';
    reference += instruction;
    if (!text::find_invented_tokens(reference, answer).empty()) return fail(ErrorCode::E_GUARD_01);
    return answer;
}

Status finish_dictation(ActiveRecording recording, LiveReply reply, const FinishServices& services) {
    const Clock& clock = services.clock ? *services.clock : system_clock();
    const FinishPill pill(services.ui ? services.ui : dictation_ui(), finish_mode_text(recording));

    if (recording.mode == DictationMode::Command) return finish_command(recording, reply, services, clock, pill);

    const double duration = static_cast<double>(reply.samples.size()) / kSampleRate;
    const bool too_short = duration < kMinDictationSeconds;
    if (too_short || reply.segments.empty() || speech_seconds(reply) + kSpeechTolerance < kMinSpeechSeconds) {
        return discard(recording, reply, too_short, services, pill);
    }
    return process(recording, reply, services, clock, pill);
}

void run_dictation_finish_job(ActiveRecording recording, LiveReply reply, const FinishServices& services) {
    const std::string id = recording.id;
    (void)finish_dictation(std::move(recording), std::move(reply), services);
    forget_active_recording(id);
    platform::finish_jobs_running.fetch_sub(1);
}

void run_dictation_finish_job(ActiveRecording recording, LiveReply reply) {
    run_dictation_finish_job(std::move(recording), std::move(reply), FinishServices{});
}

}  // namespace dovar::dictation
