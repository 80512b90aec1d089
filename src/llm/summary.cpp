// The follow-up job of a transcribed recording and the summary step.

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "dovar/asr/diarization.hpp"
#include "dovar/library/follow_ups.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/type_actions.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/llm/polish.hpp"
#include "dovar/llm/prompt.hpp"
#include "dovar/llm/refine_context.hpp"
#include "dovar/llm/summary.hpp"
#include "dovar/llm/vorgang_token.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/plain_text.hpp"
#include "dovar/text/writing_preferences.hpp"

namespace dovar::llm {
namespace {

// Falls back to generator() when the caller supplied none, so the pointer in services may stay
// null; clock_of does the same for the clock.
Generator& generator_of(const SummaryServices& services) {
    return services.generator ? *services.generator : generator();
}
const Clock& clock_of(const SummaryServices& services) {
    return services.clock ? *services.clock : system_clock();
}

// A zero or negative interval gives 0, because a negative count cast to the unsigned type would
// become a huge number. Parts of a millisecond are cut off, so 1999 microseconds give 1.
std::uint64_t ms_since(const Clock& clock, MonotonicTime start) {
    const auto elapsed = clock.monotonic() - start;
    if (elapsed.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The category of a record that reached its end without one.
RecordingCategory fallback_category(const Vorgang& recording) {
    // Either condition is enough for Meeting: more than one distinct speaker, or a duration of at
    // least kMeetingMinSeconds. A single speaker whose recording lasts exactly that long therefore
    // still counts as a meeting.
    return count_distinct_speakers(recording.segments) > 1 || recording.durationSeconds >= kMeetingMinSeconds
               ? RecordingCategory::Meeting
               : RecordingCategory::Note;
}

// A missing category falls through to "note", as does any value other than the two tested.
std::string_view builtin_type_of(std::optional<RecordingCategory> category) {
    if (category == RecordingCategory::Dictation) return "dictation";
    if (category == RecordingCategory::Meeting) return "meeting";
    return "note";
}

// The wish of the record's settled type, or of the built-in type of its
// category while the type is not settled.
std::string type_wish_of(const Vorgang& recording, std::span<const RecordingType> types) {
    // Both the id and the state must be present. A type that is only Suggested does not count, so
    // its instruction does not shape the summary and the category's built-in type is looked up
    // instead.
    const bool settled = recording.typeId && recording.typeState && *recording.typeState != TypeState::Suggested;
    const std::string_view id = settled ? std::string_view(*recording.typeId) : builtin_type_of(recording.category);
    const auto it = std::find_if(types.begin(), types.end(), [&](const RecordingType& t) { return t.id == id; });
    // An id that is not in the list gives an empty wish, for which build_summary_instructions adds
    // no sentence.
    return it == types.end() ? std::string() : it->instruction;
}

// Any type state, even Suggested, blocks detection, so an earlier decision is not replaced.
// generate_summary asks this twice: on the record it was given and again on the one it loads after
// the model call.
bool wants_type_detection(const Vorgang& recording, bool detect_types) {
    return detect_types && !recording.typeState && !recording.inserted;
}

// The matched type travels beside the summary because generate_summary resets the summary's own
// type and confidence before storing it.
struct SummaryReply {
    Summary summary;
    std::optional<TypeProposal> chosen;
};

// Turns every exception of the generator into E_LLM_01, so run_summary_model has one failure path
// and still finishes its diagnostic step.
Result<GenerationOutput> generate_guarded(Generator& generator, const GenerationRequest& request) {
    try {
        return generator.generate(request);
    } catch (...) {
        return fail(ErrorCode::E_LLM_01);
    }
}

// A recording deleted while its job ran: nothing is written, the end of the
// job is still announced so that its progress closes.
void end_without_record(std::string_view id) {
    log_dropped_vorgang_write(id, "save");
    emit_vorgang_progress(id, "done", 1.0);
    notify_vorgang_updated(id);
}

}  // namespace

// ---- Knowledge queue ---------------------------------------------------------------------

void enqueue_recording_if_brain_enabled(std::string_view id) {
    library_follow_ups()->enqueue_recording_if_brain_enabled(id);
}

// ---- Diarisation -------------------------------------------------------------------------

Status run_diarization_step(Vorgang& recording, std::span<const float> samples,
                            std::optional<std::uint32_t> known_speaker_count, const Clock& clock) {
    // Works on the object passed in; diarize_into_store merges the speaker fields into the stored
    // record afterwards.
    emit_vorgang_progress(recording.id, "speakers", 0.0);
    storage::DiagStepTimer step = storage::start_diag_step(recording.id, "vorgang", "speakers", clock);
    const Status outcome = asr::diarize_recording(recording, samples, known_speaker_count, clock);
    // Counted after the diarisation, whether or not it succeeded, and before the timer is moved
    // into finish_diag_step.
    step.add_metric("speakers", static_cast<double>(count_distinct_speakers(recording.segments)));
    storage::finish_diag_step(std::move(step), outcome);
    return outcome;
}

// ---- The summary step ----------------------------------------------------------------------

Result<Summary> run_summary_model(const std::filesystem::path& model_path, const SummaryModelCall& call,
                                  SummaryServices services) {
    // Makes one summary call without a record: shorten the text, build the prompt, generate, read
    // the reply, clean it. The model's type and confidence stay in the result, since matching them
    // to a candidate is left to the caller.
    Generator& gen = generator_of(services);
    const Clock& clock = clock_of(services);
    storage::DiagStepTimer step = storage::start_diag_step(call.subject, "vorgang", "summary", clock);
    // From here on only the shortened text is used, both as the model's input and as the text the
    // reply is cleaned against, so the cleaning compares with what the model was really given.
    auto [cut_input, shortened] = truncate_text_at_word(call.text, kSummaryInputMaxChars);
    step.add_metric("shortened", shortened ? 1.0 : 0.0);
    step.add_metric("type_candidates", static_cast<double>(call.type_candidates.size()));

    GenerationRequest request;
    request.model_path = model_path;
    // The instruction paragraph knows two languages: every call.language other than De gets the
    // English sentences.
    request.system_prompt = build_system_prompt(text::RefineFormat::Summary, call.language, cut_input) + "\n\n" +
                            build_summary_instructions(call.category_hint, call.participants,
                                                       call.language != RecordingLanguage::De, call.type_candidates,
                                                       call.type_wish);
    request.user_text = cut_input;
    request.max_new_tokens = kSummaryMaxNewTokens;
    request.temperature = kSummaryTemperature;
    request.grammar = std::string(kSummaryGrammar);
    request.on_piece = call.on_piece;

    const Result<GenerationOutput> output = generate_guarded(gen, request);
    // A failed generation and an unreadable reply end in the same Result, so a single branch
    // finishes the diagnostic step for both.
    Result<Summary> read = output ? read_summary_reply(output->text) : std::unexpected(output.error());
    if (!read) {
        storage::finish_diag_step_for_result(std::move(step), read);
        return read;
    }
    Summary summary = clean_summary_fields(std::move(*read), cut_input);
    summary.title = text::clean_title(summary.title);
    summary.summary = text::strip_markdown_markup(summary.summary);
    step.add_metric("tasks", static_cast<double>(summary.tasks.size()));
    storage::finish_diag_step(std::move(step), Status{});
    return summary;
}

// Summarises a loose text: no category hint, participants, wish or streaming callback are set, so
// the model has to classify the text itself. The result is only returned.
Result<Summary> summarize_test_text(std::string_view subject, std::string_view text, RecordingLanguage language,
                                    std::span<const TypeCandidate> type_candidates, SummaryServices services) {
    auto model_path = models::resolve_llm_model_path("llm-quality");
    if (!model_path) return std::unexpected(std::move(model_path.error()));
    SummaryModelCall call;
    call.subject = subject;
    call.text = text;
    call.language = language;
    call.type_candidates = type_candidates;
    return run_summary_model(*model_path, call, services);
}

std::string take_summary_title(Summary summary) { return std::move(summary.title); }

// The recording passed in is a snapshot that feeds the prompt; results go into the record as
// reloaded later. A failed model call does not fail the job: reply stays empty, and category,
// timing and the Done status are still written. The whole body sits in a try because an exception
// leaving a thread's start function ends the process.
void generate_summary(Vorgang recording, SummaryServices services) {
    try {
        const Clock& clock = clock_of(services);
        // A copy, because recording is overwritten with the reloaded record while the id is still
        // needed.
        const std::string id = recording.id;

        // 1. Phases; the stream's interval starts with the step.
        if (const auto file = models::resolve_model_file("llm-quality"); file && !llm_model_cached(file->path)) {
            // Announced only if the model file resolves and is not cached yet, since only then is
            // there a load to wait for before the summary phase.
            emit_vorgang_progress(id, "loading", 0.0);
        }
        emit_vorgang_progress(id, "summary", 0.0);
        // summaryMs counts from here, so it includes preparing the input and ranking the types as
        // well as the model call.
        const MonotonicTime started = clock.monotonic();
        VorgangTokenStream stream(id, std::string(kSummaryField), clock);

        // 2.-5. Input, category hint, types.
        const std::vector<Person> people = load_people().value_or(std::vector<Person>{});
        const SummaryInput input = build_summary_input(recording, people);
        const std::optional<RecordingCategory> hint = summary_category_hint(recording.category);
        // An unreadable people or type list counts as empty. The summary is then made without
        // names or without candidates rather than not at all.
        const std::vector<RecordingType> types = list_detection_types().value_or(std::vector<RecordingType>{});
        const bool detect = wants_type_detection(recording, storage::get_current_settings().detectTypes);
        std::vector<TypeCandidate> type_candidates;
        std::string wish;
        // Detection and wish exclude each other. With detection the prompt carries the candidates
        // and their own instructions; without it, the wish of the type that already applies.
        if (detect) {
            const std::vector<RecordingType> candidates = select_detection_candidates(types, true);
            type_candidates = rank_type_candidates(input.text, candidates, get_embedder(), recording.language);
        } else {
            wish = type_wish_of(recording, types);
        }

        // 6.-10. The model call and the reply.
        std::optional<SummaryReply> reply;
        // If no model path can be resolved, reply stays empty and the job goes on to the category
        // fallback and the save.
        if (Result<std::filesystem::path> model_path = models::resolve_llm_model_path("llm-quality")) {
            SummaryModelCall call;
            call.subject = id;
            call.text = input.text;
            call.language = recording.language;
            call.category_hint = hint;
            call.participants = input.participants;
            call.type_candidates = type_candidates;
            call.type_wish = wish;
            // Captures stream by reference, which holds because the model call returns before
            // stream goes out of scope.
            call.on_piece = [&stream](std::string_view piece) { stream_summary_piece(stream, piece); };
            if (Result<Summary> read = run_summary_model(*model_path, call, services)) {
                Summary summary = std::move(*read);
                // A category already on the record beats the model's. The hint is used because it
                // knows only Meeting and Note: a Dictation keeps its category on the record while
                // its summary says Note. This must come before restrict_summary_participants,
                // which reads summary.category.
                if (recording.category) summary.category = hint;
                restrict_summary_participants(summary, input.participants);
                reply.emplace();
                // Must run before the two resets below, as it reads type and confidence from the
                // summary.
                reply->chosen = choose_reply_type(summary, type_candidates);
                summary.type.reset();
                summary.confidence.reset();
                reply->summary = std::move(summary);
            }
        }

        // 11. The results go into the record as it is stored now, so that edits
        // made while the model ran survive and a deleted recording stays deleted.
        Result<Vorgang> fresh = load_vorgang(id);
        if (!fresh) {
            end_without_record(id);
            return;
        }
        // The stored state before this step's changes. The save compares titles with it to tell
        // this step's change from an edit made meanwhile.
        const Vorgang before = *fresh;
        recording = std::move(*fresh);

        // 12. The reply.
        if (reply) {
            Summary& summary = reply->summary;
            summary.summary = text::apply_writing_preferences(summary.summary, recording.language);
            const std::string title = text::clean_title(summary.title);
            // The model's title replaces only an empty title or the automatic one made from the
            // first words of the text. Any other title is kept.
            if (!title.empty() &&
                (recording.title.empty() || recording.title == title_from_first_words(recording.text))) {
                recording.title = title;
            }
            if (!recording.category) recording.category = summary.category;
            recording.summary = std::move(summary);
            recording.summaryStale = false;
            if (const auto model = models::select_model_for_role("llm-quality")) recording.llmModel = model->id;
        }

        // 13. The type decision.
        std::optional<RecordingType> kept_type;
        std::optional<RecordingCategory> category_before_type;
        bool typed = false;
        // Asked again because the type may have been set, or the recording inserted, while the
        // model ran. detect must hold too: without it the model was offered no candidates.
        if (detect && wants_type_detection(recording, storage::get_current_settings().detectTypes)) {
            const std::vector<RecordingType> candidates = select_detection_candidates(types, true);
            // Without a reply there is no proposal, but decide_type_assignment is still asked,
            // with the record's text and the candidates alone.
            const std::optional<TypeProposal> chosen = reply ? reply->chosen : std::nullopt;
            if (const auto decision = decide_type_assignment(chosen, recording.text, candidates)) {
                log_type_detection(id, *decision);
                // Taken before set_vorgang_type gets the record, so that apply_type_targets
                // receives the category from before the typing.
                category_before_type = recording.category;
                set_vorgang_type(recording, *decision, candidates);
                typed = true;
                // Only an Auto decision is remembered for apply_type_targets. Any other state is
                // stored with the record but starts no targets.
                if (decision->state == TypeState::Auto) {
                    const auto it = std::find_if(candidates.begin(), candidates.end(),
                                                 [&](const RecordingType& t) { return t.id == decision->type_id; });
                    if (it != candidates.end()) kept_type = *it;
                }
            }
        }

        // 14.-16. Category fallback, timing, done, saved: only the step's own
        // fields, into the record as it is stored at this moment.
        if (!recording.category) recording.category = fallback_category(recording);
        recording.timings.summaryMs = ms_since(clock, started);
        recording.status = VorgangStatus::Done;
        bool type_taken = false;
        // Every condition is tested against latest, since edits may also have arrived between the
        // load above and this save.
        Result<Vorgang> saved = update_vorgang(id, [&](Vorgang& latest) -> Status {
            if (reply) {
                latest.summary = recording.summary;
                latest.summaryStale = false;
                latest.llmModel = recording.llmModel;
                // Written only if this step changed the title and the stored one is still as it
                // was. Say the title was empty and the model gave "Budget": if the user typed "Q3"
                // meanwhile, latest.title differs from before.title and "Q3" stays.
                if (recording.title != before.title && latest.title == before.title) latest.title = recording.title;
            }
            // The type fields and the category are taken over together or not at all, so the
            // record never gets a type without its matching undo data. type_taken reports the
            // outcome to the code after the save.
            if (typed && !latest.typeState && !latest.inserted) {
                latest.typeId = recording.typeId;
                latest.typeConfidence = recording.typeConfidence;
                latest.typeState = recording.typeState;
                latest.typeUndo = recording.typeUndo;
                latest.category = recording.category;
                type_taken = true;
            } else if (!latest.category) {
                latest.category = recording.category;
            }
            latest.timings.summaryMs = recording.timings.summaryMs;
            latest.status = VorgangStatus::Done;
            return {};
        });
        if (!saved && vorgang_gone(saved.error())) {
            end_without_record(id);
            return;
        }
        // If the type was refused during the save, its targets must not run either, or they would
        // act for a type the record does not have.
        if (!type_taken) kept_type.reset();

        // 17.-20.
        if (kept_type) (void)apply_type_targets(id, *kept_type, category_before_type);
        emit_vorgang_progress(id, "done", 1.0);
        notify_vorgang_updated(id);
        (void)run_auto_refinement(id, clock);
        enqueue_recording_if_brain_enabled(id);
    } catch (...) {
        // Nothing may leave a detached job.
    }
}

// ---- The follow-up job ---------------------------------------------------------------------

namespace {

// Saved means the speakers are stored. Dropped means they are not, but the job continues. Gone
// means the record no longer exists, which ends the job.
enum class Diarised : std::uint8_t { Saved, Dropped, Gone };

// Diarises the record as stored and writes back only the speakers' fields,
// and only while the segments are as they were diarised; an edit made
// meanwhile is diarised once more, a second one wins over the job.
Diarised diarize_into_store(Vorgang& recording, std::span<const float> samples, const Clock& clock) {
    const std::string id = recording.id;
    for (int attempt = 0; attempt < 2; ++attempt) {
        Result<Vorgang> copy = load_vorgang(id);
        if (!copy) return vorgang_gone(copy.error()) ? Diarised::Gone : Diarised::Dropped;
        // The caller's object gets the record before diarisation, so after Dropped it still holds
        // a stored state that the summary can work with.
        recording = *copy;
        // Copied before the diarisation changes the segments of copy; the comparison inside the
        // update needs them as they were stored.
        const std::vector<Segment> before = copy->segments;
        if (!run_diarization_step(*copy, samples, std::nullopt, clock)) return Diarised::Dropped;
        bool edited = false;
        Result<Vorgang> saved = update_vorgang(id, [&](Vorgang& latest) -> Status {
            if (latest.segments != before) {
                // Tells this refusal apart from other errors, so that the loop tries again instead
                // of returning Dropped.
                edited = true;
                return fail(ErrorCode::E_APP_01);
            }
            latest.segments = copy->segments;
            latest.speakers = copy->speakers;
            latest.speakerCount = copy->speakerCount;
            // Several speakers make a meeting only where no category is set. With one speaker it
            // stays empty, so the model or the fallback can still decide.
            if (!latest.category && count_distinct_speakers(latest.segments) > 1) {
                latest.category = RecordingCategory::Meeting;
            }
            return {};
        });
        if (edited) continue;
        if (!saved) return vorgang_gone(saved.error()) ? Diarised::Gone : Diarised::Dropped;
        recording = std::move(*saved);
        std::vector<std::string> people;
        for (const Segment& segment : recording.segments) {
            // Adds one entry per segment with a person, so someone who speaks in three segments
            // appears three times.
            if (segment.personId) people.push_back(*segment.personId);
        }
        (void)mark_people_seen(people, clock);
        notify_vorgang_updated(id);
        return Diarised::Saved;
    }
    // Reached only if the segments had been changed in both attempts.
    return Diarised::Dropped;
}

}  // namespace

void run_followup_job(FollowupJob job, SummaryServices services) {
    try {
        const Clock& clock = clock_of(services);
        Vorgang& recording = job.recording;
        const std::string id = recording.id;
        if (job.diarize && diarize_into_store(recording, job.samples, clock) == Diarised::Gone) {
            end_without_record(id);
            return;
        }
        // Swapping with an empty temporary frees the buffer at once. clear() would keep its
        // capacity allocated during the whole model call.
        std::vector<float>().swap(job.samples);  // the audio is not needed any more

        if (job.summarize) {
            // The return matters: generate_summary announces the end and queues the recording
            // itself, and recording has been moved from.
            generate_summary(std::move(recording), services);
            return;
        }
        Result<Vorgang> finished = update_vorgang(id, [](Vorgang& latest) -> Status {
            // Decides on latest rather than on the job's copy, so a category set meanwhile stays.
            if (!latest.category) latest.category = fallback_category(latest);
            latest.status = VorgangStatus::Done;
            return {};
        });
        if (!finished && vorgang_gone(finished.error())) {
            end_without_record(id);
            return;
        }
        emit_vorgang_progress(id, "done", 1.0);
        notify_vorgang_updated(id);
        enqueue_recording_if_brain_enabled(id);
    } catch (...) {
        // Nothing may leave a detached job.
    }
}

namespace {

// Takes ownership of the job first, so it is freed however the run ends. No exception may leave
// this function; run_followup_job catches them all.
void* followup_thread_main(void* arg) {
    std::unique_ptr<FollowupJob> job(static_cast<FollowupJob*>(arg));
    run_followup_job(std::move(*job));
    return nullptr;
}

}  // namespace

// The returned status says only whether the thread was started. How the job itself ends shows in
// the record and in the progress messages.
Status start_followup_job(FollowupJob job) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return fail(ErrorCode::E_APP_01);
    // The thread is detached because nobody joins it. If either attribute is refused, no thread is
    // started and the call fails.
    bool ok = ::pthread_attr_setstacksize(&attr, kFollowupStackBytes) == 0 &&
              ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
    auto owned = std::make_unique<FollowupJob>(std::move(job));
    if (ok) {
        pthread_t thread;
        // owned keeps the job until pthread_create reports success. On failure no thread has the
        // pointer and owned frees the job; after success only the new thread may touch it, hence
        // release().
        ok = ::pthread_create(&thread, &attr, followup_thread_main, owned.get()) == 0;
        if (ok) (void)owned.release();  // the thread owns it now
    }
    ::pthread_attr_destroy(&attr);
    return ok ? Status{} : fail(ErrorCode::E_APP_01);
}

// ---- Start-up ------------------------------------------------------------------------------

void install_type_change_jobs(BlockingRunner run) {
    // An empty runner installs an empty set of jobs, which takes back an earlier installation.
    if (!run) {
        set_type_change_jobs({});
        return;
    }
    TypeChangeJobs jobs;
    // run is captured by value because the stored jobs outlive this call. The inner lambda is
    // mutable so that the recording can be moved out of it.
    jobs.start_summary = [run](Vorgang recording) {
        run([recording = std::move(recording)]() mutable { generate_summary(std::move(recording)); });
    };
    jobs.start_auto_template = [run](std::string id) {
        // This job needs its own try, whereas generate_summary already catches everything itself.
        run([id = std::move(id)] {
            try {
                (void)run_auto_refinement(id);
            } catch (...) {
                // A failed refinement ends silently.
            }
        });
    };
    set_type_change_jobs(std::move(jobs));
}

}  // namespace dovar::llm
