// The processing chain of one recording, run on the caller's thread.

#include "dovar/dictation/processing_chain.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "dovar/asr/session.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/recording_audio.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/library/type_actions.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/llm/polish.hpp"
#include "dovar/llm/type_detection.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/cleanup.hpp"
#include "dovar/text/profile.hpp"
#include "dovar/text/unicode.hpp"
#include "dovar/text/writing_preferences.hpp"

namespace dovar::dictation {

namespace {

constexpr double kRate = 16000.0;
constexpr double kSpeechMarginSeconds = 0.5;
constexpr std::size_t kShortTextWords = 8;

std::uint64_t ms_since(const Clock& clock, MonotonicTime started) {
    const auto elapsed = clock.monotonic() - started;
    if (elapsed.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

bool is_blank(std::string_view text) { return text::trim_white_space(text).empty(); }

double seconds_of(std::size_t samples) { return static_cast<double>(samples) / kRate; }

// Whole-recording recognition. The binding reports its failures as values;
// anything thrown from inside the recogniser still ends as E-ASR-01, with
// the diagnostics step that recognition opened closed here.
Result<asr::AsrTranscript> recognize_guarded(const std::string& id, std::span<const float> samples,
                                             const Clock& clock) {
    const MonotonicTime started = clock.monotonic();
    try {
        return asr::recognize_recording(id, samples, clock);
    } catch (...) {
    }
    storage::DiagStepTimer step;
    step.op = id;
    step.name = "vorgang";
    step.step = "asr";
    step.started = started;
    step.clock = &clock;
    Status failed = fail(ErrorCode::E_ASR_01);
    storage::finish_diag_step(std::move(step), failed);
    return std::unexpected(std::move(failed.error()));
}

// Learned vocabulary over the segments; the number of replacements made.
std::uint32_t apply_learned_vocabulary(std::vector<Segment>& segments) {
    const text::Profile profile = text::load_profile();
    const std::vector<text::VocabularyPair> pairs = text::uncommon_vocab_pairs(profile.replacements);
    if (pairs.empty()) return 0;
    const std::vector<text::VocabularyRule> rules = text::build_vocab_replacements(pairs);
    std::uint32_t learned = 0;
    for (Segment& segment : segments) {
        text::VocabularyResult replaced = text::apply_vocabulary_rules(rules, segment.text);
        if (replaced.spans.empty()) continue;
        const bool one_time_per_word = segment.words.size() == text::split_words(segment.text).size();
        segment.text = std::move(replaced.text);
        learned += static_cast<std::uint32_t>(replaced.spans.size());
        if (one_time_per_word) realign_word_times(segment.words, replaced.spans);
    }
    return learned;
}

void save_last_language(RecordingLanguage language) {
    const std::string code(recording_language_code(language));
    if (storage::get_current_settings().lastLanguage == code) return;
    (void)storage::update_settings([&](storage::Settings& s) { s.lastLanguage = code; });
}

Result<InsertionReport> run_insertion(const Vorgang& recording, const ProcessOptions& options,
                                      const ChainServices& services, const Clock& clock) {
    storage::DiagStepTimer step = storage::start_diag_step(recording.id, "dictation", "insert", clock);
    step.add_metric("chars", static_cast<double>(utf8_count_scalars(recording.text)));
    step.add_metric("seconds", std::round(recording.durationSeconds));
    Result<InsertionReport> report = services.insert ? services.insert(recording.text, options.targetApp)
                                                     : insert_into_focused_app(recording.text, options.targetApp);
    if (report) {
        step.add_metric("reactivated", report->reactivated ? 1.0 : 0.0);
        step.add_metric("verified", report->verified ? 1.0 : 0.0);
    }
    storage::finish_diag_step_for_result(std::move(step), report);
    return report;
}

struct TypeOutcome {
    bool decided = false;
    std::optional<RecordingType> kept;  // an assigned type whose label and folder follow the save
    std::optional<RecordingCategory> category_before;
};

TypeOutcome detect_recording_type(Vorgang& recording) {
    TypeOutcome out;
    std::vector<RecordingType> candidates;
    if (Result<std::vector<RecordingType>> types = llm::list_detection_types()) {
        candidates = llm::select_detection_candidates(*types, true);
    }
    std::optional<llm::TypeProposal> guess;
    if (const std::shared_ptr<TextEmbedder> embedder = get_embedder()) {
        const std::vector<TypeCandidate> ranked =
            llm::rank_type_candidates(recording.text, candidates, embedder, recording.language);
        guess = llm::ranking_proposal(ranked);
    }
    const std::optional<llm::TypeDecision> decision = llm::decide_type_assignment(guess, recording.text, candidates);
    if (!decision) return out;
    llm::log_type_detection(recording.id, *decision);
    out.decided = true;
    out.category_before = recording.category;
    llm::set_vorgang_type(recording, *decision, candidates);
    if (decision->state == TypeState::Auto) {
        const auto it = std::find_if(candidates.begin(), candidates.end(),
                                     [&](const RecordingType& t) { return t.id == decision->type_id; });
        if (it != candidates.end()) out.kept = *it;
    }
    return out;
}

// What the chain itself wrote into its copy, applied to the record as it is
// stored now: a title given or a type chosen meanwhile, the folder, the
// labels and the rest of the record stay the user's. True when the chain's
// type was taken (no type was chosen meanwhile).
bool take_chain_fields(Vorgang& latest, const Vorgang& chain) {
    latest.status = chain.status;
    latest.durationSeconds = chain.durationSeconds;
    latest.speechSeconds = chain.speechSeconds;
    latest.segments = chain.segments;
    latest.rawText = chain.rawText;
    latest.rulesText = chain.rulesText;
    latest.modelText = chain.modelText;
    latest.text = chain.text;
    latest.language = chain.language;
    latest.corrections = chain.corrections;
    latest.modelCorrections = chain.modelCorrections;
    latest.asrModel = chain.asrModel;
    latest.llmModel = chain.llmModel;
    latest.timings.asrMs = chain.timings.asrMs;
    latest.timings.rulesMs = chain.timings.rulesMs;
    latest.timings.polishMs = chain.timings.polishMs;
    latest.inserted = chain.inserted;
    latest.notInserted = chain.notInserted;
    latest.hasAudio = latest.hasAudio || chain.hasAudio;
    latest.errorCode = chain.errorCode;
    if (latest.title.empty()) latest.title = chain.title;
    if (!latest.typeState) {
        latest.category = chain.category;
        latest.typeId = chain.typeId;
        latest.typeConfidence = chain.typeConfidence;
        latest.typeState = chain.typeState;
        latest.typeUndo = chain.typeUndo;
        return true;
    }
    return false;
}

ProcessOutcome run_chain(Vorgang& recording, std::vector<float>& samples,
                         std::optional<std::vector<Segment>>& live_segments, std::string language_hint,
                         const ProcessOptions& options, const ChainServices& services, ProcessOutcome& outcome) {
    const Clock& clock = services.clock ? *services.clock : system_clock();
    const bool live = live_segments.has_value();

    // 1. Start. Without live segments the caller stored the record before
    // (and may have taken a while to decode it): every write goes into the
    // record as it stands, so what the user did to it meanwhile stays and one
    // deleted meanwhile is not brought back.
    recording.status = VorgangStatus::Processing;
    recording.durationSeconds = seconds_of(samples.size());
    const bool stored_first = !live;
    if (stored_first) {
        Result<Vorgang> started = update_vorgang(recording.id, [&](Vorgang& latest) -> Status {
            latest.status = recording.status;
            latest.durationSeconds = recording.durationSeconds;
            // What the caller cleared of an earlier run.
            latest.errorCode = recording.errorCode;
            latest.summary = recording.summary;
            latest.summaryStale = recording.summaryStale;
            return {};
        });
        if (started) {
            recording = std::move(*started);
        } else if (vorgang_gone(started.error())) {
            log_dropped_vorgang_write(recording.id, "start");
            emit_vorgang_progress(recording.id, "done", 1.0);
            return outcome;
        }
        notify_vorgang_updated(recording.id);
    }

    // 2. Recognition, or the live segments.
    std::vector<Segment> segments;
    if (live) {
        segments = std::move(*live_segments);
    } else {
        const MonotonicTime started = clock.monotonic();
        Result<asr::AsrTranscript> transcript = recognize_guarded(recording.id, samples, clock);
        recording.timings.asrMs = ms_since(clock, started);
        if (!transcript) {
            fail_vorgang(recording, transcript.error().code);
            outcome.result = std::unexpected(std::move(transcript.error()));
            return outcome;
        }
        language_hint = std::move(transcript->language);
        segments = std::move(transcript->segments);
    }

    // 3. Learned vocabulary.
    const storage::Settings settings = storage::get_current_settings();
    const std::uint32_t learned = settings.learnFromEdits ? apply_learned_vocabulary(segments) : 0;

    // 4. Assembly.
    const std::optional<models::CatalogModel> asr_model = models::select_model_for_role("asr");
    recording.asrModel = asr_model ? asr_model->id : std::string();
    double speech = 0;
    std::string raw;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        speech += segments[i].end - segments[i].start;
        if (i > 0) raw += ' ';
        raw += segments[i].text;
    }
    recording.speechSeconds = speech;
    recording.rawText = std::move(raw);
    recording.segments = std::move(segments);

    // 5. Rules.
    emit_vorgang_progress(recording.id, "rules", 0.0);
    const MonotonicTime rules_started = clock.monotonic();
    const std::string hint = cleanup_language_hint(language_hint, recording.rawText, settings.lastLanguage);
    text::CleanupResult cleaned = text::clean_dictated_text(recording.rawText, hint);
    recording.timings.rulesMs = ms_since(clock, rules_started);
    recording.language = cleaned.language;
    recording.corrections = cleaned.corrections;
    recording.corrections.learned = learned;
    recording.rulesText = cleaned.text;
    recording.text = std::move(cleaned.text);
    fill_segment_display_texts(recording.segments, recording.language);

    // 6. Nothing recognised.
    if (is_blank(recording.rawText)) {
        if (!live) {
            (void)delete_recording_data(recording.id);
            notify_vorgang_updated(recording.id);
        }
        outcome.result = fail(ErrorCode::E_ASR_02);
        return outcome;
    }

    // 7. Only the speech is kept.
    trim_audio_to_speech(recording, samples);

    // 8. Polish; its failures keep the rules text.
    llm::PolishRequest polish;
    polish.recording_id = recording.id;
    polish.rules_text = recording.rulesText;
    polish.language = recording.language;
    polish.polish_allowed = options.polish;
    polish.time_limited = options.insert;
    llm::Generator& generator = services.generator ? *services.generator : llm::generator();
    if (std::optional<llm::PolishOutcome> polished = llm::polish_dictation(polish, generator, clock)) {
        recording.timings.polishMs = polished->elapsed_ms;
        if (polished->text) {
            recording.modelCorrections =
                static_cast<std::uint32_t>(llm::count_changed_words(recording.rulesText, *polished->text));
            recording.modelText = *polished->text;
            recording.text = std::move(*polished->text);
            recording.llmModel = polished->model_id;
        }
    }

    // 9. Writing preferences.
    recording.text = text::apply_writing_preferences(recording.text, recording.language);

    // 10. Insertion. The settings write comes after it, off the path to the text.
    if (options.insert) {
        Result<InsertionReport> report = run_insertion(recording, options, services, clock);
        if (report) {
            recording.inserted = true;
            outcome.inserted = true;
            outcome.result = std::optional<InsertionReport>(*report);
        } else {
            const std::string_view code = report.error().code;
            recording.notInserted = code == error_code_text(ErrorCode::E_INSERT_01) ||
                                    code == error_code_text(ErrorCode::E_INSERT_03);
            outcome.result = std::unexpected(std::move(report.error()));
        }
    }
    save_last_language(recording.language);

    // 11. Audio. A stored recording gets it only while it is still there,
    // checked under the store's lock: one deleted meanwhile gets no blob back.
    if (!samples.empty()) {
        bool stored_audio = false;
        if (!stored_first) {
            stored_audio = store_recording_audio(recording.id, samples).has_value();
        } else {
            auto placed = store_recording_audio_if(recording.id, samples,
                                                   [](const Vorgang* stored) { return stored != nullptr; });
            stored_audio = placed && *placed;
        }
        if (stored_audio) recording.hasAudio = true;
    }

    // 12. Title.
    if (recording.title.empty()) recording.title = llm::title_from_first_words(recording.text);

    // 13. Category.
    recording.category = category_before_followups(recording);

    // 14. Follow-ups and type detection.
    const bool diarisation_requested = !samples.empty();
    llm::FollowupSteps steps = llm::plan_followup_steps(recording, diarisation_requested, options.followUps);
    TypeOutcome type;
    if (!steps.summarize && settings.detectTypes && !recording.typeState && !recording.inserted) {
        type = detect_recording_type(recording);
        if (type.decided) {
            steps = llm::plan_followup_steps(recording, diarisation_requested, options.followUps);
        }
    }

    // 15. Status and category.
    const bool followup = steps.diarize || steps.summarize;
    recording.status = followup ? VorgangStatus::Processing : VorgangStatus::Done;
    if (!recording.category && !followup) recording.category = category_without_followups(recording.durationSeconds);

    // 16. Save; a live dictation's record is new.
    if (stored_first) {
        Result<Vorgang> merged = update_vorgang(recording.id, [&](Vorgang& latest) -> Status {
            if (!take_chain_fields(latest, recording)) type.kept.reset();
            return {};
        });
        if (merged) {
            recording = std::move(*merged);
        } else if (vorgang_gone(merged.error())) {
            log_dropped_vorgang_write(recording.id, "save");
            // The audio stored before the deletion was seen goes with it.
            if (recording.hasAudio) (void)delete_recording_data(recording.id);
            emit_vorgang_progress(recording.id, "done", 1.0);
            return outcome;
        }
    } else {
        (void)save_vorgang(recording);
    }
    if (type.kept) {
        if (Result<Vorgang> applied = apply_type_targets(recording.id, *type.kept, type.category_before)) {
            recording = std::move(*applied);
        }
    }
    notify_vorgang_updated(recording.id);

    // 17. Hand-off: the chain is done with the recording and the samples, so
    // the job takes them over.
    if (followup) {
        llm::FollowupJob job{std::move(recording), std::move(samples), steps.diarize, steps.summarize};
        const Status started = services.start_followup ? services.start_followup(std::move(job))
                                                       : llm::start_followup_job(std::move(job));
        if (!started) {
            // Without its job the record would stay "processing" for ever.
            const bool finished = update_vorgang(outcome.id, [](Vorgang& stored) -> Status {
                                      if (!stored.category) {
                                          stored.category = category_without_followups(stored.durationSeconds);
                                      }
                                      stored.status = VorgangStatus::Done;
                                      return {};
                                  }).has_value();
            if (finished) notify_vorgang_updated(outcome.id);
            emit_vorgang_progress(outcome.id, "done", 1.0);
        }
    } else {
        emit_vorgang_progress(recording.id, "done", 1.0);
    }
    return outcome;
}

}  // namespace

ProcessOutcome process_vorgang(Vorgang recording, std::vector<float> samples,
                               std::optional<std::vector<Segment>> live_segments, std::string language_hint,
                               ProcessOptions options, const ChainServices& services) {
    // Raised for the whole chain, so that background work gives way to it.
    struct ChainCount {
        ChainCount() noexcept { platform::processing_chains_running.fetch_add(1, std::memory_order_acq_rel); }
        ~ChainCount() { platform::processing_chains_running.fetch_sub(1, std::memory_order_acq_rel); }
        ChainCount(const ChainCount&) = delete;
        ChainCount& operator=(const ChainCount&) = delete;
    } counted;
    ProcessOutcome outcome;
    outcome.id = recording.id;
    try {
        return run_chain(recording, samples, live_segments, std::move(language_hint), options, services, outcome);
    } catch (...) {
        // Only an allocation failure gets here; the chain must not throw.
        if (outcome.result) outcome.result = fail(ErrorCode::E_APP_01);
        return outcome;
    }
}

// ---- Steps --------------------------------------------------------------------------

void realign_word_times(std::vector<float>& words, std::span<const text::ReplacedSpan> spans) {
    for (const text::ReplacedSpan& span : spans) {
        if (span.startWord >= words.size() || span.oldWords == 0) continue;
        const auto from = words.begin() + static_cast<std::ptrdiff_t>(span.startWord);
        const std::size_t run = std::min(span.oldWords, words.size() - span.startWord);
        std::vector<float> times(from, from + static_cast<std::ptrdiff_t>(run));
        times.resize(span.newWords, times.back());
        words.erase(from, from + static_cast<std::ptrdiff_t>(run));
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(span.startWord), times.begin(), times.end());
    }
}

std::optional<SpeechSpan> speech_sample_span(std::span<const Segment> segments, std::size_t sample_count,
                                             double duration_seconds) {
    std::optional<double> s;
    std::optional<double> e;
    for (const Segment& segment : segments) {
        if (is_blank(segment.text)) continue;
        s = s ? std::min(*s, segment.start) : segment.start;
        e = e ? std::max(*e, segment.end) : segment.end;
    }
    if (!s) return std::nullopt;
    const auto count = static_cast<double>(sample_count);
    const double first = std::min(std::floor(std::max(*s - kSpeechMarginSeconds, 0.0) * kRate), count);
    const double last = std::clamp(std::ceil(std::min(*e + kSpeechMarginSeconds, duration_seconds) * kRate), first, count);
    return SpeechSpan{static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
}

void trim_audio_to_speech(Vorgang& recording, std::vector<float>& samples) {
    const std::optional<SpeechSpan> span =
        speech_sample_span(recording.segments, samples.size(), recording.durationSeconds);
    if (!span || (span->first == 0 && span->last == samples.size())) return;
    samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(span->last), samples.end());
    // Erased in place: no second buffer of a long recording.
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(span->first));
    const double shift = seconds_of(span->first);
    for (Segment& segment : recording.segments) {
        segment.start = std::max(segment.start - shift, 0.0);
        segment.end = std::max(segment.end - shift, 0.0);
        for (float& word : segment.words) word = std::max(static_cast<float>(word - shift), 0.0F);
    }
    recording.durationSeconds = seconds_of(samples.size());
}

std::optional<RecordingCategory> category_before_followups(const Vorgang& recording) {
    VorgangOrigin origin = recording.kind == VorgangKind::File ? VorgangOrigin::File : VorgangOrigin::Hotkey;
    if (recording.origin) origin = *recording.origin;
    const double limit = origin == VorgangOrigin::Hotkey ? 60.0 : 30.0;
    if (recording.durationSeconds < limit || recording.inserted) return RecordingCategory::Dictation;
    return std::nullopt;
}

RecordingCategory category_without_followups(double duration_seconds) {
    return duration_seconds >= llm::kMeetingMinSeconds ? RecordingCategory::Meeting : RecordingCategory::Note;
}

std::string cleanup_language_hint(std::string_view hint, std::string_view raw_text,
                                  const std::optional<std::string>& last_language) {
    if (!hint.empty() || text::count_words(raw_text) >= kShortTextWords) return std::string(hint);
    if (last_language && !last_language->empty()) return *last_language;
    return detect_ui_language();
}

}  // namespace dovar::dictation
