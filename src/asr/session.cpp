/*
 * Turns audio samples into timed text, piece by piece or for a whole recording. Samples are cut
 * into fixed windows for a speech detector; each speech segment it reports is decoded by a shared
 * recognizer, and the JSON answer is checked and cleaned into text, language and word times. The
 * first segment may also switch the session to a model that suits the spoken language better. A
 * session is created, fed any number of times and then finished; its pending, carried and
 * failed_start fields bring unfinished work from one call to the next.
 */
#include "dovar/asr/session.hpp"

#include <algorithm>
#include <mutex>

#include "dovar/asr/recognizer_cache.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::asr {

namespace {

namespace fs = std::filesystem;

// Holds at most one loaded identifier, shared by the sessions. The folder tells which model it was
// built from, and the mutex covers both fields as well as the identification itself.
struct IdentifierSlot {
    std::mutex mutex;
    fs::path folder;
    std::unique_ptr<LanguageIdentifier> identifier;
};

IdentifierSlot& identifier_slot() {
    static IdentifierSlot slot;
    return slot;
}

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The identified language of the samples, or "" when identification is not
// possible; under the identifier's lock, released before returning.
std::string identify_language(const models::CatalogModel& lid, std::span<const float> samples) {
    const fs::path folder = models::model_folder(lid.id);
    IdentifierSlot& slot = identifier_slot();
    std::lock_guard lock(slot.mutex);
    // Rebuilt only when nothing is loaded or the model folder has changed. If the new build fails,
    // the slot keeps its old identifier together with the old folder, so the pair still matches.
    if (!slot.identifier || key_path(slot.folder) != key_path(folder)) {
        const auto encoder = find_file_by_suffix(folder, "encoder.int8.onnx");
        const auto decoder = find_file_by_suffix(folder, "decoder.int8.onnx");
        if (!encoder || !decoder || !is_regular_file(*encoder) || !is_regular_file(*decoder)) return {};
        auto built = engine_factory()->create_language_identifier(*encoder, *decoder);
        if (!built) return {};
        slot.identifier = std::move(built);
        slot.folder = folder;
    }
    // Only the beginning of a long segment is used, which bounds the time spent under the lock.
    const std::string answer = slot.identifier->identify(samples.first(std::min(samples.size(), kMaxIdentifySamples)));
    return utf8_lowercase(text::trim_white_space(answer));
}

// Every failure on this path leaves the session as it was.
void switch_language(AsrSession& session, std::span<const float> segment) {
    const auto catalog = models::model_catalog();
    std::vector<models::CatalogModel> candidates;
    for (const auto& m : *catalog) {
        if (m.task == "asr" && models::is_model_installed(m.id)) candidates.push_back(m);
    }
    // With fewer than two installed recognition models there is nothing to switch to, so the
    // identifier is not even loaded.
    if (candidates.size() < 2 || segment.size() < kMinIdentifySamples) return;
    const models::CatalogModel* lid = nullptr;
    for (const auto& m : *catalog) {
        if (m.task == "lid" && models::is_model_installed(m.id)) {
            lid = &m;
            break;
        }
    }
    if (!lid) return;
    const std::string language = identify_language(*lid, segment);
    if (language.empty()) return;
    const auto chosen = catalog_model_for_language(language, candidates, session.recognizer->model_id);
    if (!chosen) return;
    // The right model is already in use; only the identified language is recorded.
    if (chosen->id == session.recognizer->model_id) {
        session.language = language;
        return;
    }
    const auto configured = models::resolve_asr_models();
    // Checked again because the identification has run since the candidates were gathered, and the
    // model may have been removed meanwhile.
    if (!configured || !models::is_model_installed(chosen->id)) return;
    auto handle = get_recognizer(AsrModels{chosen->id, models::model_folder(chosen->id), configured->vad_model_path});
    if (!handle) return;
    // Both fields change only after the new recognizer has loaded. The session's detector stays
    // the one it was created with.
    session.recognizer = std::move(*handle);
    session.language = language;
}

Result<DecodedResult> decode_segment(AsrSession& session, std::span<const float> samples) {
    std::vector<float> padded;
    // Silence is appended to a copy, so the caller's samples stay as they are. Segment times are
    // later computed from the unpadded length.
    padded.reserve(samples.size() + kDecodePaddingSamples);
    padded.assign(samples.begin(), samples.end());
    padded.resize(samples.size() + kDecodePaddingSamples, 0.0F);
    // Starts out as a failure, so a handle without a recognizer ends in the same error as a failed
    // decode.
    Result<std::string> json = fail(ErrorCode::E_ASR_01);
    {
        RecognizerHandle& handle = *session.recognizer;
        // Sessions can share one handle through the cache, so decodes on it run one at a time. The
        // lock ends before the JSON is read.
        std::lock_guard lock(handle.decode_lock);
        if (handle.recognizer) json = handle.recognizer->decode(padded);
    }
    if (!json) return fail(ErrorCode::E_ASR_01);
    return read_decoded_result(*json);
}

void append(std::vector<Segment>& to, std::vector<Segment> more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

// Each session gets a detector of its own, since a detector collects the audio of one stream,
// while the recognizer is shared.
Result<AsrSession> create_asr_session(std::shared_ptr<RecognizerHandle> recognizer) {
    if (!recognizer) return fail(ErrorCode::E_MODEL_04, "silero-vad");
    auto detector = engine_factory()->create_detector(utf8_lossy(recognizer->vad_model_path.native()));
    if (!detector) return fail(ErrorCode::E_MODEL_04, "silero-vad");
    AsrSession session;
    session.pending.reserve(kVadWindowSamples);
    session.recognizer = std::move(recognizer);
    session.detector = std::move(detector);
    return session;
}

// The detector receives whole windows only. With a window of W samples, W - 10 pending and 30 fed,
// the first 10 complete a window and the other 20 become the new remainder. The samples are
// consumed before anything is decoded, so after an error the caller must go on with new samples
// and not send the same ones again.
Result<std::vector<Segment>> feed_asr_session(AsrSession& session, std::span<const float> samples) {
    // Only the remainder below one window is ever copied.
    if (!session.pending.empty()) {
        const std::size_t take = std::min(kVadWindowSamples - session.pending.size(), samples.size());
        session.pending.insert(session.pending.end(), samples.begin(), samples.begin() + take);
        samples = samples.subspan(take);
        if (session.pending.size() == kVadWindowSamples) {
            session.detector->accept_window(session.pending);
            session.pending.clear();
        }
    }
    while (samples.size() >= kVadWindowSamples) {
        session.detector->accept_window(samples.first(kVadWindowSamples));
        samples = samples.subspan(kVadWindowSamples);
    }
    session.pending.insert(session.pending.end(), samples.begin(), samples.end());
    return transcribe_vad_segments(session);
}

// Decodes the segments waiting in the detector, oldest first. A segment is popped only after it
// decoded or failed twice. If A succeeds and B fails, A moves to carried, the error is returned
// and B stays at the front; the next call starts its output with A and tries B once more.
Result<std::vector<Segment>> transcribe_vad_segments(AsrSession& session) {
    std::vector<Segment> out = std::move(session.carried);
    session.carried.clear();
    while (session.detector->has_segment()) {
        const SpeechSegment segment = session.detector->front();
        if (!session.language_decided) {
            // Set before the attempt, so identification happens at most once per session, whether
            // or not it succeeds, and a retried segment does not repeat it.
            session.language_decided = true;
            switch_language(session, segment.samples);
        }
        auto decoded = decode_segment(session, segment.samples);
        if (!decoded) {
            if (session.failed_start == segment.start) {
                // Failed twice in a row: give up on it so later speech is not blocked.
                session.failed_start.reset();
                session.detector->pop();
                continue;
            }
            session.failed_start = segment.start;
            session.carried = std::move(out);
            return std::unexpected(std::move(decoded.error()));
        }
        session.failed_start.reset();
        session.detector->pop();

        // A language reported by the recognizer replaces the identified one, even when the
        // segment's text turns out empty; an empty answer leaves it unchanged.
        if (std::string lang = clean_result_language(decoded->lang); !lang.empty()) session.language = std::move(lang);
        std::string text = clean_result_text(decoded->text);
        if (text.empty()) continue;
        Segment s;
        // The detector counts in samples from the start of the stream: at 16000 samples per
        // second, a start of 32000 with 8000 samples would give 2.0 to 2.5 seconds.
        s.start = static_cast<double>(segment.start) / kSampleRate;
        s.end = s.start + static_cast<double>(segment.samples.size()) / kSampleRate;
        s.text = std::move(text);
        if (decoded->timestamps) s.words = word_start_times(s.start, decoded->tokens, *decoded->timestamps);
        out.push_back(std::move(s));
    }
    return out;
}

Result<std::vector<Segment>> finish_asr_session(AsrSession& session) {
    // The flag lets a caller repeat the call after an error: padding and flush happen once, and
    // the repeat only goes on with the waiting segments.
    if (!session.flushed) {
        if (!session.pending.empty()) {
            // The detector takes whole windows, so the last partial one is filled up with silence
            // instead of being lost.
            session.pending.resize(kVadWindowSamples, 0.0F);
            session.detector->accept_window(session.pending);
        }
        session.pending.clear();
        session.detector->flush();
        session.flushed = true;
    }
    return transcribe_vad_segments(session);
}

// Joins the non-empty texts with single spaces. The speech time is the sum of segment lengths
// without the pauses between them: 0 to 1.5 and 2 to 3 seconds give 2.5. Both loops must run
// before segments is moved away.
AsrTranscript build_asr_transcript(std::vector<Segment> segments, std::string language, double audio_seconds,
                                   double recognition_seconds) {
    AsrTranscript t;
    for (const auto& s : segments) {
        if (s.text.empty()) continue;
        if (!t.text.empty()) t.text += ' ';
        t.text += s.text;
    }
    for (const auto& s : segments) t.speech_seconds += s.end - s.start;
    t.segments = std::move(segments);
    t.language = std::move(language);
    t.audio_seconds = audio_seconds;
    t.recognition_seconds = recognition_seconds;
    return t;
}

// Gives up the session's share of the recognizer; the cache or other sessions may still hold
// theirs. The session cannot be fed or finished afterwards, because both need the detector.
void drop_asr_session(AsrSession& session) {
    session.detector.reset();
    session.recognizer.reset();
    session.pending = {};
    session.carried = {};
}

// Waits for a running identification, since that holds the same mutex. The next identification
// loads the model again.
void release_language_identifier() {
    std::lock_guard lock(identifier_slot().mutex);
    identifier_slot().identifier.reset();
    identifier_slot().folder.clear();
}

// ---- Reading one decoded result ---------------------------------------------------

Result<DecodedResult> read_decoded_result(std::string_view json) {
    auto parsed = json::parse_value(json, json::Repeats::LastWins);
    if (!parsed || !parsed->is_object()) return fail(ErrorCode::E_ASR_01);
    const auto* text = parsed->find("text");
    const auto* tokens = parsed->find("tokens");
    const auto* lang = parsed->find("lang");
    // All three members must be present with the right type, though they may be empty: an empty
    // "lang" passes here and is ignored later by the session.
    if (!text || !text->as_string() || !tokens || !tokens->as_array() || !lang || !lang->as_string()) {
        return fail(ErrorCode::E_ASR_01);
    }
    DecodedResult r;
    r.text = *text->as_string();
    r.lang = *lang->as_string();
    for (const auto& t : *tokens->as_array()) {
        if (!t.as_string()) return fail(ErrorCode::E_ASR_01);
        r.tokens.push_back(*t.as_string());
    }
    // Timestamps are optional: missing or null leaves them unset, and the segment then gets no
    // word times. Any other value that is not an array of numbers rejects the whole result.
    if (const auto* ts = parsed->find("timestamps"); ts && !ts->is_null()) {
        if (!ts->as_array()) return fail(ErrorCode::E_ASR_01);
        std::vector<double> times;
        for (const auto& v : *ts->as_array()) {
            if (!v.as_number()) return fail(ErrorCode::E_ASR_01);
            times.push_back(v.as_number()->f);
        }
        r.timestamps = std::move(times);
    }
    return r;
}

// Strips the marker signs and lowers the case, so "<|EN|>" becomes "en".
std::string clean_result_language(std::string_view lang) {
    std::string_view s = text::trim_white_space(lang);
    while (s.starts_with("<|")) s.remove_prefix(2);
    while (s.ends_with("|>")) s.remove_suffix(2);
    return utf8_lowercase(s);
}

// Works in two passes: first the "<|...|>" markers are cut out, then each run of white space
// becomes one space, with none at either end. "<|en|> Hello  <|x|>world" becomes "Hello world",
// but "a<|x|>b" becomes "ab", as a marker leaves no gap.
std::string clean_result_text(std::string_view text) {
    std::string unmarked;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t open = text.find("<|", pos);
        if (open == std::string_view::npos) {
            unmarked.append(text.substr(pos));
            break;
        }
        unmarked.append(text.substr(pos, open - pos));
        const std::size_t close = text.find("|>", open + 2);
        // A marker that is never closed swallows the rest of the text.
        if (close == std::string_view::npos) break;
        pos = close + 2;
    }
    std::string out;
    bool gap = false;
    for (std::size_t pos = 0; pos < unmarked.size();) {
        const Utf8Step step = utf8_decode_step(unmarked, pos);
        if (text::is_white_space(step.scalar)) {
            gap = true;
        } else {
            if (gap && !out.empty()) out += ' ';
            gap = false;
            out.append(unmarked, pos, step.length);
        }
        pos += step.length;
    }
    return out;
}

std::vector<float> word_start_times(double start, const std::vector<std::string>& tokens,
                                    const std::vector<double>& timestamps) {
    std::vector<float> words;
    const std::size_t n = std::min(tokens.size(), timestamps.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& token = tokens[i];
        if (token.empty()) continue;
        // A leading space or U+2581 marks a new word. While no word has been found, any token may
        // begin one, so for "-" followed by "Hi" the time of "Hi" is taken.
        const bool begins = i == 0 || token.starts_with(' ') || token.starts_with("\u2581") || words.empty();
        if (!begins) continue;
        bool has_letter_or_digit = false;
        for (std::size_t pos = 0; pos < token.size() && !has_letter_or_digit;) {
            const Utf8Step step = utf8_decode_step(token, pos);
            has_letter_or_digit = step.valid && text::is_letter_or_digit(step.scalar);
            pos += step.length;
        }
        if (has_letter_or_digit) words.push_back(static_cast<float>(start + timestamps[i]));
    }
    return words;
}

// ---- Whole recordings -------------------------------------------------------------

namespace {

Result<AsrTranscript> recognize(std::string_view recording_id, std::span<const float> samples, const Clock& clock,
                                bool progress, storage::DiagStepTimer& step) {
    auto models = models::resolve_asr_models();
    if (!models) return std::unexpected(std::move(models.error()));
    auto handle = get_recognizer(*models);
    if (!handle) return std::unexpected(std::move(handle.error()));
    // Taken after the recognizer is available, so its loading is not counted; building the
    // detector is, and so is a model loaded by a language switch.
    const MonotonicTime started = clock.monotonic();
    auto session = create_asr_session(std::move(*handle));
    if (!session) return std::unexpected(std::move(session.error()));

    const double audio_seconds = static_cast<double>(samples.size()) / kSampleRate;
    std::vector<Segment> segments;
    for (std::size_t pos = 0; pos < samples.size(); pos += kRecordingPieceSamples) {
        auto fresh = feed_asr_session(*session, samples.subspan(pos, std::min(kRecordingPieceSamples, samples.size() - pos)));
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        append(segments, std::move(*fresh));
        if (progress && !segments.empty()) {
            // Progress follows the end of the last recognised segment: 30 of 60 seconds gives 0.5.
            // It is capped at 0.99 because 1.0 is sent only after the session has finished. The
            // lower limit of 0.001 prevents a division by zero.
            emit_vorgang_progress(recording_id, "asr",
                                  std::min(segments.back().end / std::max(audio_seconds, 0.001), 0.99));
        }
    }
    auto rest = finish_asr_session(*session);
    if (!rest) return std::unexpected(std::move(rest.error()));
    append(segments, std::move(*rest));
    if (progress) emit_vorgang_progress(recording_id, "asr", 1.0);

    const double recognition_seconds = std::chrono::duration<double>(clock.monotonic() - started).count();
    step.add_metric("audio_s", audio_seconds);
    step.add_metric("rtf", recognition_seconds / std::max(audio_seconds, 0.001));
    return build_asr_transcript(std::move(segments), session->language, audio_seconds, recognition_seconds);
}

}  // namespace

// Reports 0.0 before the models are resolved, so a slow load already shows as started. The step is
// closed for success and failure alike.
Result<AsrTranscript> recognize_recording(std::string_view recording_id, std::span<const float> samples,
                                          const Clock& clock) {
    emit_vorgang_progress(recording_id, "asr", 0.0);
    storage::DiagStepTimer step = storage::start_diag_step(recording_id, "vorgang", "asr", clock);
    auto result = recognize(recording_id, samples, clock, true, step);
    storage::finish_diag_step_for_result(std::move(step), result);
    return result;
}

// Runs the same recognition without progress events. The step is filled by hand and keeps a
// pointer to clock, which must stay valid until the step is finished.
Result<AsrTranscript> recognize_selftest(std::string_view subject, std::span<const float> samples,
                                         const Clock& clock) {
    storage::DiagStepTimer step;
    step.op = std::string(subject);
    step.name = "selftest";
    step.step = "asr";
    step.started = clock.monotonic();
    step.clock = &clock;
    auto result = recognize(subject, samples, clock, false, step);
    storage::finish_diag_step_for_result(std::move(step), result);
    return result;
}

}  // namespace dovar::asr
