#pragma once
// Live recognition of one dictation on the thread "dovar-live-asr": 16 kHz
// chunks from the live input channel feed a session, every 160,000 samples go
// into a sealed chunk file of the recording's folder, and one Finish request
// is answered with everything recognised.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dovar/asr/session.hpp"
#include "dovar/audio/live_audio.hpp"
#include "dovar/common/channel.hpp"
#include "dovar/common/error.hpp"
#include "dovar/library/vorgang.hpp"

namespace dovar {

inline constexpr std::size_t kLiveChunkSamples = 160000;  // 10 s
inline constexpr std::string_view kLiveAsrThreadName = "dovar-live-asr";

struct LiveChunkWriter {
    std::optional<std::filesystem::path> folder;  // none: no chunk files
    std::vector<float> buffer;                    // samples not yet written
    std::uint64_t chunks = 0;                     // files written; the next file's number
};

// A writer for the folder with room for one chunk.
LiveChunkWriter make_live_chunk_writer(std::optional<std::filesystem::path> folder);

struct LiveAsrResult {
    std::vector<float> samples;
    std::vector<Segment> segments;
    std::string language;
    LiveChunkWriter chunk_writer;  // its buffer is empty
    std::uint64_t recognition_ms = 0;
};

using LiveAudioReceiver = Receiver<LiveAudioMessage>;

// "000000.bin", "000001.bin", … (at least six digits).
std::string live_chunk_file_name(std::uint64_t number);
// Signed 16-bit little-endian PCM: clamped to -1..1, × 32,767, truncated.
std::vector<std::uint8_t> live_chunk_bytes(std::span<const float> samples);

// Seals the samples as the writer's next chunk file; the count moves on only
// on success.
Status write_live_chunk(LiveChunkWriter& writer, std::span<const float> samples);

// The loop: returns once the Finish request is answered or the channel closes.
void live_asr_worker(asr::AsrSession& session, LiveChunkWriter writer, LiveAudioReceiver& input);

// Thread body: the worker, then the session is dropped.
void run_live_asr_thread(asr::AsrSession session, LiveChunkWriter writer, LiveAudioReceiver input);

// Starts "dovar-live-asr" with that body; E-APP-02 when no thread can be made.
Result<std::thread> spawn_live_asr_thread(asr::AsrSession session, LiveChunkWriter writer,
                                          LiveAudioReceiver input);

}  // namespace dovar
