#pragma once
// A recognition session: 16 kHz mono samples in, timed segments and a
// spoken-language code out. Samples go to the session's own voice-activity
// detector in 512-sample windows; each closed speech segment is decoded by
// the session's recogniser. On the first speech segment the session may
// identify the language and move to an installed model that suits it better.
// A session belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/asr/engine.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/library/vorgang.hpp"

namespace dovar::asr {

inline constexpr std::size_t kDecodePaddingSamples = 4800;  // 0.3 s of silence after each segment
inline constexpr std::size_t kMinIdentifySamples = 16000;   // 1 s
inline constexpr std::size_t kMaxIdentifySamples = 80000;   // 5 s

struct AsrSession {
    std::vector<float> pending;  // fewer than 512 between calls
    std::string language;
    std::shared_ptr<RecognizerHandle> recognizer;
    std::unique_ptr<VoiceDetector> detector;
    bool language_decided = false;
    // Segments decoded by a call that then failed; they come out first next time.
    std::vector<Segment> carried;
    // Start of the front segment when its last decode failed; a second
    // failure in a row skips it.
    std::optional<std::int64_t> failed_start;
    bool flushed = false;
};

struct AsrTranscript {
    std::vector<Segment> segments;
    std::string text;
    std::string language;
    double audio_seconds = 0;
    double speech_seconds = 0;
    double recognition_seconds = 0;
};

// E-MODEL-04 "silero-vad" when the detector cannot be created (the reference
// is released then).
Result<AsrSession> create_asr_session(std::shared_ptr<RecognizerHandle> recognizer);

// Appends the samples, hands every whole window to the detector and keeps the
// rest pending; then transcribe_vad_segments.
Result<std::vector<Segment>> feed_asr_session(AsrSession& session, std::span<const float> samples);

// The new segments of every speech segment the detector has closed, or
// E-ASR-01. After a failure the segments decoded before it stay in the session
// and lead the next result; a segment that fails twice in a row is dropped.
Result<std::vector<Segment>> transcribe_vad_segments(AsrSession& session);

// Pads the pending samples to one window, flushes the detector (once) and
// transcribes the rest. After an E-ASR-01 it may be called again: the retry
// only transcribes.
Result<std::vector<Segment>> finish_asr_session(AsrSession& session);

AsrTranscript build_asr_transcript(std::vector<Segment> segments, std::string language, double audio_seconds,
                                   double recognition_seconds);

// Releases the recogniser, destroys the detector, frees the buffers.
void drop_asr_session(AsrSession& session);

// Destroys the process-wide language identifier under its lock.
void release_language_identifier();

// ---- Reading one decoded result ---------------------------------------------------

struct DecodedResult {
    std::string text;
    std::vector<std::string> tokens;
    std::optional<std::vector<double>> timestamps;
    std::string lang;
};

// The library's result JSON: "text", "tokens" and "lang" required,
// "timestamps" optional, other keys ignored. E-ASR-01 when unreadable.
Result<DecodedResult> read_decoded_result(std::string_view json);

// "lang" trimmed, with leading "<|" and trailing "|>" repeats removed, lower-cased.
std::string clean_result_language(std::string_view lang);
// Every "<|…|>" marker removed (an unclosed "<|" ends the text), white space
// collapsed to single spaces.
std::string clean_result_text(std::string_view text);
// Word start times: start + timestamps[i] for each token that begins a word
// and holds a letter or digit.
std::vector<float> word_start_times(double start, const std::vector<std::string>& tokens,
                                    const std::vector<double>& timestamps);

// ---- Whole recordings -------------------------------------------------------------

inline constexpr std::size_t kRecordingPieceSamples = 16000;

// The processing chain's recognition of a recording's 16 kHz samples:
// "vorgang-progress" "asr" events for the recording id and the diagnostics
// step (recording id, "vorgang", "asr") with "audio_s" and "rtf". Ends at the
// first error.
Result<AsrTranscript> recognize_recording(std::string_view recording_id, std::span<const float> samples,
                                          const Clock& clock = system_clock());

// The same for the self-test: no progress events and no "step_started";
// "step_finished" for (subject, "selftest", "asr").
Result<AsrTranscript> recognize_selftest(std::string_view subject, std::span<const float> samples,
                                         const Clock& clock = system_clock());

}  // namespace dovar::asr
