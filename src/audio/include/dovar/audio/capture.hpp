#pragma once
// The bodies of the three capture threads: dictation, microphone test and
// voice enrolment. Each opens its own input stream, levels every chunk and
// reports its level every 50 ms; they differ in where the audio goes.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/audio/capture_session.hpp"
#include "dovar/audio/level.hpp"
#include "dovar/audio/live_audio.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/platform/audio_input.hpp"

namespace dovar {

// Input frames per converter step of every capture thread.
inline constexpr std::size_t kCaptureStep = 480;
inline constexpr std::size_t kEnrolmentCap = 480'000;

// Time as a capture thread sees it.
struct CaptureTime {
    // The 50 ms report interval is measured on it. Without `idle_until` it
    // must be a steady clock, since the chunk wait then really blocks.
    const Clock* clock = &system_clock();
    // When set, called instead of a blocking wait whenever no chunk is
    // queued; tests move a FakeClock to the deadline here.
    std::function<void(MonotonicTime deadline)> idle_until;
};

// A CaptureTime that never sleeps: each empty wait moves `clock` to its deadline.
CaptureTime fake_capture_time(FakeClock& clock);

// Sends one front-end event with its JSON payload; the shell's emitter drops
// events while there is no application handle yet.
using EventSink = std::function<void(std::string_view event, std::string_view payload_json)>;

// What every capture thread starts with besides its two channel ends.
struct CaptureStart : CaptureControl {
    std::optional<std::string> device;     // display name; none: the default device
    AudioInputBackend* backend = nullptr;  // none: the process's PortAudio back-end
    CaptureTime time;
};

struct DictationCaptureStart : CaptureStart {
    Sender<LiveAudioMessage> live_audio;
    // The controller passes post_dictation_message with its level variant.
    std::function<void(const CaptureLevel&)> level_sink;
};

struct MicTestStart : CaptureStart {
    EventSink emit;  // "mic-level"
};

// Shared between the enrolment thread, which appends, and the enrolment stop,
// which takes the samples after the join.
struct EnrolmentBuffer {
    std::mutex mutex;
    std::vector<float> samples;  // 16 kHz, gained and limited
};

struct EnrolmentCaptureStart : CaptureStart {
    std::shared_ptr<EnrolmentBuffer> buffer;
    std::size_t cap = kEnrolmentCap;
    EventSink emit;  // "dediv-enroll-level"
};

// Levels and converts to 16 kHz, sends `Samples` to the live recogniser,
// reports levels every 50 ms; at stop drains the queued chunks and flushes the
// converter tail. Never sends `Finish`.
void capture_dictation_audio(DictationCaptureStart start);
// Levels and emits "mic-level" every 50 ms; keeps no audio.
void capture_mic_test_audio(MicTestStart start);
// Levels and converts to 16 kHz into the shared buffer up to the cap, emitting
// "dediv-enroll-level" every 50 ms.
void capture_enrolment_audio(EnrolmentCaptureStart start);

}  // namespace dovar
