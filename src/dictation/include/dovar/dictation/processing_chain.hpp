#pragma once
// The processing chain: one recording and its 16 kHz mono audio in, finished
// text and a stored record out. Recognition of the whole recording (or the
// segments live recognition already produced), learned vocabulary, rule
// cleanup, cutting the audio to the speech, the optional model polish,
// writing preferences, the optional insertion, audio, title, category, type
// detection, the save, and the hand-off of diarisation and summary to a
// follow-up thread. Runs on the caller's thread; posts no pill state.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/audio/processing_hooks.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/dictation/insertion.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/llm/summary.hpp"
#include "dovar/text/record_types.hpp"
#include "dovar/text/vocabulary.hpp"

namespace dovar::dictation {

// {targetApp, insert, polish, followUps}; shared with file intake.
using dovar::ProcessOptions;

struct ProcessOutcome {
    std::string id;
    // Success with the insertion's report when it ran and succeeded, success
    // without one when no insertion was asked for; else the error of the
    // recognition, "E-ASR-02" when nothing was recognised, or the insertion's.
    Result<std::optional<InsertionReport>> result = std::optional<InsertionReport>{};
    bool inserted = false;
};

// What tests replace; every empty member means the real thing.
struct ChainServices {
    using InsertFn = std::function<Result<InsertionReport>(std::string_view text, std::optional<std::int32_t> target)>;
    using StartFollowupFn = std::function<Status(llm::FollowupJob job)>;

    InsertFn insert;                   // empty: insert_into_focused_app
    const Clock* clock = nullptr;      // nullptr: the system clock
    llm::Generator* generator = nullptr;  // for the polish; nullptr: llm::generator()
    StartFollowupFn start_followup;    // empty: llm::start_followup_job (detached, 2 MiB stack)
};

// Runs the whole chain over the recording (status "queued" as created).
// Without live segments the recording is recognised from the samples; the
// caller stored it before (intake, reprocessing and recovery do), and the
// chain writes only its own fields into the record as it stands, from its
// start on: edits made meanwhile stay, and a recording deleted meanwhile is
// not written again (the chain ends there, diagnostics say so). With live
// segments the recording is new and first saved at the end (its audio right
// after the insertion). An empty hint lets the chain choose (the last
// language for short texts). Blocks until the chain ends; a follow-up job
// may run on after it returns. Never throws.
ProcessOutcome process_vorgang(Vorgang recording, std::vector<float> samples,
                               std::optional<std::vector<Segment>> live_segments, std::string language_hint,
                               ProcessOptions options, const ChainServices& services = {});

// ---- Steps, each testable alone ---------------------------------------------------

// Word times after vocabulary replacements, applied in the order made: from a
// replacement's start word on, at most `oldWords` times give way to
// `newWords` times, the run's own in order and its last one repeated for each
// word beyond it. A start at or past the end of the times is skipped.
void realign_word_times(std::vector<float>& words, std::span<const text::ReplacedSpan> spans);

// The samples [first, last) kept around the speech of the non-blank segments:
// 0.5 s of margin each side, clamped to the recording. None when no segment
// has text.
struct SpeechSpan {
    std::size_t first = 0;
    std::size_t last = 0;
    bool operator==(const SpeechSpan&) const = default;
};
std::optional<SpeechSpan> speech_sample_span(std::span<const Segment> segments, std::size_t sample_count,
                                             double duration_seconds);

// Cuts the samples in place to speech_sample_span; when that is less than the
// whole recording, every segment and word time moves earlier by the cut
// (floored at 0) and durationSeconds becomes the kept length. Otherwise
// nothing changes.
void trim_audio_to_speech(Vorgang& recording, std::vector<float>& samples);

// The category before the follow-ups: "dictation" when the recording is
// shorter than its origin's limit (60 s for a hotkey dictation, 30 s from the
// app or a file; without an origin "file" for a file, else "hotkey") or its
// text was inserted; none otherwise.
std::optional<RecordingCategory> category_before_followups(const Vorgang& recording);

// The category of a recording still without one when no follow-up runs:
// "meeting" from 300 s on, else "note".
RecordingCategory category_without_followups(double duration_seconds);

// The language hint for the cleanup: the caller's hint; when it is empty and
// the raw text has fewer than 8 words, the last language, else the UI
// language when none was saved; else empty (the cleanup decides).
std::string cleanup_language_hint(std::string_view hint, std::string_view raw_text,
                                  const std::optional<std::string>& last_language);

// The type-detection confidence from the top two scores is
// llm::ranking_proposal; the chain uses that.

}  // namespace dovar::dictation
