#include "dovar/audio/capture.hpp"

#include <algorithm>

#include "dovar/audio/resampler.hpp"

namespace dovar {
namespace {

using namespace std::chrono_literals;

constexpr auto kCycleWait = 20ms;
constexpr auto kReportInterval = 50ms;

struct OpenCapture {
    std::optional<InputStream> stream;
    ChunkReceiver chunks;
    std::uint32_t rate = 0;
};

// Opens and starts the stream and sends the one start report. None when the
// start failed (the error has been reported).
std::optional<OpenCapture> open_and_report(CaptureStart& start) {
    auto [sender, receiver] = make_chunk_channel();
    AudioInputBackend& backend = start.backend != nullptr ? *start.backend : default_audio_input_backend();
    auto opened = open_input_stream(backend, start.device, std::move(sender));
    if (!opened) {
        start.start_report.send(std::unexpected(opened.error()));
        return std::nullopt;
    }
    if (!opened->stream.play()) {
        // Released before the report, so the owner never sees the device still held.
        opened = fail(ErrorCode::E_MIC_01);
        start.start_report.send(fail(ErrorCode::E_MIC_01));
        return std::nullopt;
    }
    start.start_report.send(Status{});
    start.start_report.reset();
    OpenCapture capture;
    capture.rate = opened->sample_rate;
    capture.stream.emplace(std::move(opened->stream));
    capture.chunks = std::move(receiver);
    return capture;
}

std::expected<CaptureChunk, RecvError> next_chunk(ChunkReceiver& chunks, const CaptureTime& time,
                                                  MonotonicTime deadline) {
    if (!time.idle_until) return chunks.recv_until(deadline);
    auto chunk = chunks.try_recv();
    if (chunk || chunk.error() == RecvError::Closed) return chunk;
    time.idle_until(deadline);
    return chunks.try_recv();
}

// Converter input in steps of kCaptureStep; each finished block goes to `out`.
class StepConverter {
public:
    explicit StepConverter(std::optional<Resampler16k> resampler) : resampler_(std::move(resampler)) {
        pending_.reserve(4 * kCaptureStep);
    }

    bool converts() const { return resampler_.has_value(); }

    void append(std::span<const float> gained) { pending_.insert(pending_.end(), gained.begin(), gained.end()); }

    // Converts every full step; a step that fails loses only its own output.
    template <class Out>
    void convert_steps(Out&& out) {
        std::size_t at = 0;
        while (pending_.size() - at >= kCaptureStep) {
            auto block = resample_chunk(*resampler_, std::span<const float>(pending_).subspan(at, kCaptureStep));
            at += kCaptureStep;
            if (block) out(std::move(*block));
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // The stop's flush: everything left as one block without a converter;
    // with one, the full steps and then the zero-padded rest.
    template <class Out>
    void flush(Out&& out) {
        if (pending_.empty()) return;
        if (!resampler_) {
            out(std::move(pending_));
            pending_.clear();
            return;
        }
        convert_steps(out);
        if (!pending_.empty()) {
            if (auto block = resample_tail(*resampler_, pending_)) out(std::move(*block));
            pending_.clear();
        }
    }

private:
    std::optional<Resampler16k> resampler_;
    std::vector<float> pending_;
};

std::optional<Resampler16k> converter_for(std::uint32_t rate) {
    if (rate == 16000) return std::nullopt;
    auto resampler = make_resampler_16k(rate, kCaptureStep);
    if (!resampler) return std::nullopt;
    return std::move(*resampler);
}

// The capture cycles every thread runs; `on_gained` takes each levelled chunk,
// `on_report` each level report. Returns the gain for the drain.
template <class OnGained, class OnReport>
float run_cycles(CaptureStart& start, OpenCapture& capture, bool keep_raw, OnGained&& on_gained,
                 OnReport&& on_report) {
    const Clock& clock = *start.time.clock;
    MonotonicTime last_report = clock.monotonic();
    float gain = 1.0f;
    std::vector<float> raw;
    std::vector<float> gained;

    for (;;) {
        const auto stop = start.stop.try_recv();
        const bool last_cycle = stop.has_value() || stop.error() == RecvError::Closed;

        auto chunk = next_chunk(capture.chunks, start.time, clock.monotonic() + kCycleWait);
        if (!chunk && chunk.error() == RecvError::Closed) break;
        if (chunk) {
            std::span<float> samples = chunk->samples();
            if (keep_raw) raw.insert(raw.end(), samples.begin(), samples.end());
            level_chunk(samples, gain);
            gained.insert(gained.end(), samples.begin(), samples.end());
            on_gained(samples);
        }

        const MonotonicTime now = clock.monotonic();
        if (now - last_report >= kReportInterval) {
            on_report(measure_capture_level(raw, gained));
            raw.clear();
            gained.clear();
            last_report = now;
        }
        if (last_cycle) break;
    }
    return gain;
}

// After the microphone is released: every chunk still queued, levelled with
// the same (still adapting) gain, into the converter input.
void drain(OpenCapture& capture, float& gain, StepConverter& converter) {
    capture.stream.reset();
    while (auto chunk = capture.chunks.try_recv()) {
        std::span<float> samples = chunk->samples();
        level_chunk(samples, gain);
        converter.append(samples);
    }
}

}  // namespace

CaptureTime fake_capture_time(FakeClock& clock) {
    CaptureTime time;
    time.clock = &clock;
    time.idle_until = [&clock](MonotonicTime deadline) {
        const auto now = clock.monotonic();
        if (deadline > now) clock.advance_monotonic(deadline - now);
    };
    return time;
}

void capture_dictation_audio(DictationCaptureStart start) {
    auto capture = open_and_report(start);
    if (!capture) return;

    StepConverter converter(converter_for(capture->rate));
    // A recogniser that has gone away drops the message; capture goes on.
    auto send = [&](std::vector<float> samples) {
        start.live_audio.send(LiveAudioMessage{LiveAudioMessage::Samples{std::move(samples)}});
    };

    float gain = run_cycles(
        start, *capture, true,
        [&](std::span<const float> gained) {
            if (!converter.converts()) {
                send(std::vector<float>(gained.begin(), gained.end()));
                return;
            }
            converter.append(gained);
            converter.convert_steps(send);
        },
        [&](const CaptureLevel& level) {
            if (start.level_sink) start.level_sink(level);
        });

    drain(*capture, gain, converter);
    converter.flush(send);
}

void capture_mic_test_audio(MicTestStart start) {
    auto capture = open_and_report(start);
    if (!capture) return;

    run_cycles(
        start, *capture, true, [](std::span<const float>) {},
        [&](const CaptureLevel& level) {
            if (start.emit) start.emit("mic-level", mic_level_json(level));
        });
    // Chunks still queued are dropped with the channel.
}

void capture_enrolment_audio(EnrolmentCaptureStart start) {
    auto capture = open_and_report(start);
    if (!capture) return;

    StepConverter converter(converter_for(capture->rate));
    // A block goes in whole, and only while the buffer is below the cap.
    auto keep = [&](std::span<const float> block) {
        if (!start.buffer) return;
        std::lock_guard lock(start.buffer->mutex);
        auto& samples = start.buffer->samples;
        if (samples.size() < start.cap) samples.insert(samples.end(), block.begin(), block.end());
    };
    auto keep_owned = [&](std::vector<float> block) { keep(block); };

    float gain = run_cycles(
        start, *capture, false,
        [&](std::span<const float> gained) {
            if (!converter.converts()) {
                keep(gained);
                return;
            }
            converter.append(gained);
            converter.convert_steps(keep_owned);
        },
        [&](const CaptureLevel& level) {
            if (start.emit) start.emit("dediv-enroll-level", enroll_level_json(level.meter));
        });

    drain(*capture, gain, converter);
    converter.flush(keep_owned);
}

}  // namespace dovar
