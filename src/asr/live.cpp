#include "dovar/asr/live.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <utility>

#include "dovar/storage/sealed.hpp"
#include "store_labels.h"

namespace dovar {

namespace {

using Nanos = std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;

// Worker state between messages.
struct LiveState {
    asr::AsrSession& session;
    LiveChunkWriter writer;
    std::vector<Segment> segments;
    std::vector<float> samples;
    Nanos recognition{0};
};

void buffer_and_write_chunks(LiveChunkWriter& writer, std::span<const float> samples) {
    writer.buffer.insert(writer.buffer.end(), samples.begin(), samples.end());
    std::vector<float> chunk;
    while (writer.buffer.size() >= kLiveChunkSamples) {
        const auto cut = writer.buffer.begin() + static_cast<std::ptrdiff_t>(kLiveChunkSamples);
        chunk.assign(writer.buffer.begin(), cut);
        writer.buffer.erase(writer.buffer.begin(), cut);
        // A lost chunk costs only its file; recognition goes on.
        if (!write_live_chunk(writer, chunk)) break;
    }
}

void append_segments(LiveState& state, Result<std::vector<Segment>> fresh) {
    if (!fresh) return;
    state.segments.insert(state.segments.end(), std::make_move_iterator(fresh->begin()),
                          std::make_move_iterator(fresh->end()));
}

void recognise(LiveState& state, std::span<const float> samples) {
    // A failure leaves the failing segment for the next message.
    append_segments(state, asr::feed_asr_session(state.session, samples));
}

void finish(LiveState& state, Sender<LiveAsrResult> reply, LiveAudioReceiver& input) {
    const auto started = SteadyClock::now();
    // Chunks already queued behind the request are recognised but not written.
    for (;;) {
        auto next = input.try_recv();
        if (!next) break;
        if (auto* more = std::get_if<LiveAudioMessage::Samples>(&next->content)) {
            recognise(state, more->samples);
            state.samples.insert(state.samples.end(), more->samples.begin(), more->samples.end());
            continue;
        }
        break;  // a second Finish: its reply sender goes unanswered with the message
    }
    auto rest = asr::finish_asr_session(state.session);
    // A segment failing at the end gets its second try here; a second failure skips it.
    while (!rest && state.session.detector && state.session.detector->has_segment()) {
        rest = asr::finish_asr_session(state.session);
    }
    append_segments(state, std::move(rest));
    if (state.writer.folder && !state.writer.buffer.empty()) {
        std::vector<float> last = std::move(state.writer.buffer);
        state.writer.buffer.clear();
        (void)write_live_chunk(state.writer, last);
    }
    state.recognition += std::chrono::duration_cast<Nanos>(SteadyClock::now() - started);
    const auto whole_seconds = state.recognition.count() / 1'000'000'000;
    const auto rest_nanos = state.recognition.count() % 1'000'000'000;

    LiveAsrResult result;
    result.samples = std::move(state.samples);
    result.segments = std::move(state.segments);
    result.language = state.session.language;
    result.chunk_writer = std::move(state.writer);
    result.chunk_writer.buffer.clear();
    result.recognition_ms = static_cast<std::uint64_t>(whole_seconds * 1000 + rest_nanos / 1'000'000);
    (void)reply.send(std::move(result));
}

}  // namespace

LiveChunkWriter make_live_chunk_writer(std::optional<std::filesystem::path> folder) {
    LiveChunkWriter writer;
    writer.folder = std::move(folder);
    if (writer.folder) writer.buffer.reserve(kLiveChunkSamples);
    return writer;
}

std::string live_chunk_file_name(std::uint64_t number) {
    char name[32];
    std::snprintf(name, sizeof name, "%06llu.bin", static_cast<unsigned long long>(number));
    return name;
}

std::vector<std::uint8_t> live_chunk_bytes(std::span<const float> samples) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(samples.size() * 2);
    for (const float s : samples) {
        // NaN clamps to nothing useful; treat it as silence.
        const float clamped = std::isnan(s) ? 0.0F : std::clamp(s, -1.0F, 1.0F);
        const auto value = static_cast<std::int16_t>(clamped * 32767.0F);
        const auto u = static_cast<std::uint16_t>(value);
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
}

Status write_live_chunk(LiveChunkWriter& writer, std::span<const float> samples) {
    if (!writer.folder) return {};
    const auto bytes = live_chunk_bytes(samples);
    const auto path = *writer.folder / live_chunk_file_name(writer.chunks);
    if (auto written = storage::write_sealed_file(path, bytes, storage::labels::kLiveChunk); !written) {
        return written;
    }
    ++writer.chunks;
    return {};
}

void live_asr_worker(asr::AsrSession& session, LiveChunkWriter writer, LiveAudioReceiver& input) {
    LiveState state{session, std::move(writer), {}, {}, Nanos{0}};
    for (;;) {
        auto message = input.recv();
        if (!message) return;  // every sender gone: the partial chunk is not written
        if (auto* finish_request = std::get_if<LiveAudioMessage::Finish>(&message->content)) {
            finish(state, std::move(finish_request->reply), input);
            return;
        }
        auto& samples = std::get<LiveAudioMessage::Samples>(message->content).samples;
        if (state.writer.folder) buffer_and_write_chunks(state.writer, samples);
        const auto started = SteadyClock::now();
        recognise(state, samples);
        state.recognition += std::chrono::duration_cast<Nanos>(SteadyClock::now() - started);
        state.samples.insert(state.samples.end(), samples.begin(), samples.end());
    }
}

void run_live_asr_thread(asr::AsrSession session, LiveChunkWriter writer, LiveAudioReceiver input) {
    live_asr_worker(session, std::move(writer), input);
    asr::drop_asr_session(session);
}

Result<std::thread> spawn_live_asr_thread(asr::AsrSession session, LiveChunkWriter writer,
                                          LiveAudioReceiver input) {
    try {
        return std::thread([session = std::move(session), writer = std::move(writer),
                            input = std::move(input)]() mutable {
            ::pthread_setname_np(::pthread_self(), std::string(kLiveAsrThreadName).c_str());
            run_live_asr_thread(std::move(session), std::move(writer), std::move(input));
        });
    } catch (const std::system_error& e) {
        return std::unexpected(app_error_from_io(e.code()));
    }
}

}  // namespace dovar
