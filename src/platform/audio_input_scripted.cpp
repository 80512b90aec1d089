/*
 * Plays prepared byte chunks through the audio input interface, so that capture code can run
 * without a microphone. Devices are supplied by the caller or cut from a WAV file; opening one
 * creates a unit that hands its chunks to the stream callbacks at the chosen pace, either inside
 * start or on a thread of its own. Each unit reports progress and closure back to its source,
 * which keeps the counters under a mutex and wakes wait_delivered. Units hold references into the
 * source, so the source must outlive them.
 */
#include "dovar/platform/audio_input_scripted.hpp"

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace dovar {
namespace {

AppError mic_error() { return app_error(ErrorCode::E_MIC_01); }

// Copies the samples' in-memory bytes unchanged; the format the device declares must match T for
// them to be read correctly.
template <class T>
ScriptedChunk chunk_of(const std::vector<T>& samples) {
    ScriptedChunk chunk;
    chunk.bytes.resize(samples.size() * sizeof(T));
    if (!samples.empty()) std::memcpy(chunk.bytes.data(), samples.data(), chunk.bytes.size());
    return chunk;
}

// Assembles the value byte by byte, so the host's byte order doesn't matter: 80 BB 00 00 gives
// 0xBB80, or 48000. The casts come before the shifts so that a high top byte can't overflow a
// signed int.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

ScriptedChunk ScriptedChunk::f32(const std::vector<float>& samples) { return chunk_of(samples); }
ScriptedChunk ScriptedChunk::i16(const std::vector<std::int16_t>& samples) { return chunk_of(samples); }
ScriptedChunk ScriptedChunk::i32(const std::vector<std::int32_t>& samples) { return chunk_of(samples); }
ScriptedChunk ScriptedChunk::u16(const std::vector<std::uint16_t>& samples) { return chunk_of(samples); }

// Walks the RIFF chunks, remembering the format and the sample data, then cuts the data into
// pieces of frames_per_chunk frames. The two chunks may come in either order, and if one is
// repeated the last usable one wins. An empty data chunk yields a device with no chunks.
Result<ScriptedDevice> scripted_device_from_wav(const std::string& path, std::string name,
                                                std::size_t frames_per_chunk) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::unexpected(app_error(ErrorCode::E_AUDIO_01));
    const std::vector<unsigned char> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 || std::memcmp(data.data() + 8, "WAVE", 4) != 0) {
        return std::unexpected(app_error(ErrorCode::E_AUDIO_01));
    }
    std::optional<InputFormat> format;
    const unsigned char* samples = nullptr;
    std::size_t sample_bytes = 0;
    std::size_t at = 12;
    while (at + 8 <= data.size()) {
        const unsigned char* header = data.data() + at;
        const std::size_t size = le32(header + 4);
        const std::size_t body = at + 8;
        // The declared size comes from the file and may run past its end, so reads are bounded by
        // what is really there.
        const std::size_t available = data.size() - body;
        if (std::memcmp(header, "fmt ", 4) == 0 && size >= 16 && available >= 16) {
            const unsigned char* f = data.data() + body;
            std::uint16_t tag = le16(f);
            const std::uint16_t bits = le16(f + 14);
            if (tag == 0xFFFE && size >= 26 && available >= 26) tag = le16(f + 24);  // extensible: the sub-format
            // Stays Other for any tag and bit depth not matched below, and the check after the
            // loop then rejects the file.
            InputFormat parsed{le32(f + 4), le16(f + 2), SampleFormat::Other};
            if (tag == 3 && bits == 32) parsed.format = SampleFormat::F32;
            if (tag == 1 && bits == 16) parsed.format = SampleFormat::I16;
            if (tag == 1 && bits == 32) parsed.format = SampleFormat::I32;
            if (tag == 1 && bits == 24) parsed.format = SampleFormat::I24;
            if (tag == 1 && bits == 8) parsed.format = SampleFormat::U8;
            format = parsed;
        } else if (std::memcmp(header, "data", 4) == 0) {
            samples = data.data() + body;
            // A truncated file still plays the part of its data that is present.
            sample_bytes = std::min(size, available);
        }
        // RIFF pads chunks to an even length: a 5-byte body at offset 20 puts the next header at
        // 26, not 25.
        at = body + size + (size & 1);
    }
    // Zero channels would make frame_bytes zero and break the modulo below; zero frames_per_chunk
    // would keep the cutting loop from ever advancing.
    if (!format || samples == nullptr || format->channels == 0 || format->format == SampleFormat::Other ||
        frames_per_chunk == 0) {
        return std::unexpected(app_error(ErrorCode::E_AUDIO_01));
    }
    ScriptedDevice device;
    device.name = std::move(name);
    device.format = *format;
    const std::size_t frame_bytes = sample_format_bytes(format->format) * format->channels;
    const std::size_t chunk_bytes = frame_bytes * frames_per_chunk;
    // Drops a trailing partial frame. With 4-byte frames, 100 frames per chunk and 1003 data
    // bytes, 1000 are usable and the chunks hold 400, 400 and 200 bytes.
    const std::size_t usable = sample_bytes - sample_bytes % frame_bytes;
    for (std::size_t off = 0; off < usable; off += chunk_bytes) {
        const std::size_t n = std::min(chunk_bytes, usable - off);
        ScriptedChunk chunk;
        chunk.bytes.resize(n);
        std::memcpy(chunk.bytes.data(), samples + off, n);
        device.chunks.push_back(std::move(chunk));
    }
    return device;
}

// One open stream on a scripted device. Its start, deliver and destructor share stopping_ and
// wake_, through which closing interrupts a delivery that is waiting for its time.
class ScriptedAudioSource::Unit final : public AudioInputUnit {
public:
    Unit(ScriptedAudioSource& source, const ScriptedDevice& device, InputFormat format, AudioStreamCallbacks callbacks)
        : source_(source), device_(device), format_(format), callbacks_(std::move(callbacks)) {}

    ~Unit() override {
        {
            // The flag changes under the mutex so that the change can't fall between a waiter's
            // check and its sleep, which would lose the wake-up.
            std::lock_guard lock(mutex_);
            stopping_.store(true, std::memory_order_release);
        }
        wake_.notify_all();
        // Joined before the members go away, since the thread uses the callbacks and the device.
        // The delivery thread therefore must not destroy its own unit.
        if (thread_.joinable()) thread_.join();
        source_.note_closed();
    }

    Status start() override {
        if (device_.fail_start) return std::unexpected(mic_error());
        // A repeated start succeeds without playing the chunks again.
        if (started_) return {};
        started_ = true;
        if (source_.pace_ == ScriptedPace::AtOnce) {
            // Runs on the caller's thread, so the callbacks have all returned by the time start
            // does.
            deliver();
        } else {
            thread_ = std::thread([this] { deliver(); });
        }
        return {};
    }

private:
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }

    // False when the stream is being closed.
    bool wait_until(std::chrono::steady_clock::time_point when) {
        std::unique_lock lock(mutex_);
        // The wait returns the predicate's value, so reaching the time without a stop gives true.
        // A time already past returns at once.
        return !wake_.wait_until(lock, when, [&] { return stopping(); });
    }

    void deliver() {
        const std::size_t frame_bytes = sample_format_bytes(format_.format) * format_.channels;
        const auto begin = std::chrono::steady_clock::now();
        std::chrono::nanoseconds elapsed{0};
        for (std::size_t i = 0; i < device_.chunks.size(); ++i) {
            // With lost_after at 2, chunks 0 and 1 are delivered and then the error is raised. A
            // value equal to or above the number of chunks raises none.
            if (device_.lost_after && i >= *device_.lost_after) {
                if (callbacks_.error) callbacks_.error();
                break;
            }
            if (source_.pace_ == ScriptedPace::AsConsumed) {
                // Holds the next chunk back until the backlog is empty; without a backlog callback
                // there is no waiting.
                while (callbacks_.backlog && callbacks_.backlog() > 0) {
                    if (stopping()) return;
                    std::this_thread::yield();
                }
            } else if (source_.pace_ == ScriptedPace::RealTime) {
                // Measured from begin rather than from the previous chunk, so delays in the
                // callbacks don't add up.
                if (!wait_until(begin + elapsed)) return;
            } else if (stopping()) {
                return;
            }
            const auto& bytes = device_.chunks[i].bytes;
            const std::size_t frames = frame_bytes == 0 ? 0 : bytes.size() / frame_bytes;
            if (callbacks_.data) callbacks_.data(bytes.data(), frames);
            // 480 frames at 48000 Hz add 10,000,000 ns, so the next chunk is due 10 ms later. The
            // lower bound of 1 avoids dividing by a zero rate.
            elapsed += std::chrono::nanoseconds(static_cast<std::int64_t>(frames) * 1'000'000'000 /
                                                std::max<std::uint32_t>(format_.sample_rate, 1));
            source_.note_delivered(false);
        }
        // Reached after the last chunk or a simulated loss, but not when closing ends delivery
        // early. It means the chunks were handed over, not that a receiver has consumed them.
        source_.note_delivered(true);
    }

    ScriptedAudioSource& source_;
    const ScriptedDevice& device_;
    InputFormat format_;
    AudioStreamCallbacks callbacks_;
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

ScriptedAudioSource::ScriptedAudioSource(std::vector<ScriptedDevice> devices, std::optional<std::size_t> default_index,
                                         ScriptedPace pace)
    : devices_(std::move(devices)), default_index_(default_index), pace_(pace) {}

ScriptedAudioSource::~ScriptedAudioSource() = default;

void ScriptedAudioSource::set_enumeration_fails(bool fails) {
    std::lock_guard lock(mutex_);
    enumeration_fails_ = fails;
}

Result<std::vector<AudioDevice>> ScriptedAudioSource::devices() {
    std::lock_guard lock(mutex_);
    if (enumeration_fails_) return std::unexpected(mic_error());
    std::vector<AudioDevice> out;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        // The id is the position in devices_, which current_format and open_stream use directly as
        // an index.
        out.push_back(AudioDevice{i, devices_[i].name, devices_[i].has_input});
    }
    return out;
}

Result<AudioDevice> ScriptedAudioSource::default_input_device() {
    // The default index is checked here on use, so a source built with an index out of range
    // reports no default device.
    if (!default_index_ || *default_index_ >= devices_.size()) return std::unexpected(mic_error());
    const auto& device = devices_[*default_index_];
    return AudioDevice{*default_index_, device.name, device.has_input};
}

Result<InputFormat> ScriptedAudioSource::current_format(const AudioDevice& device) {
    if (device.id >= devices_.size() || !devices_[device.id].format) return std::unexpected(mic_error());
    return *devices_[device.id].format;
}

Result<std::unique_ptr<AudioInputUnit>> ScriptedAudioSource::open_stream(const AudioDevice& device,
                                                                         const InputFormat& format,
                                                                         AudioStreamCallbacks callbacks,
                                                                         bool watch_device) {
    // Refused before the counters change, so a failed open is not counted as a stream.
    if (device.id >= devices_.size() || devices_[device.id].fail_open) return std::unexpected(mic_error());
    {
        std::lock_guard lock(mutex_);
        ++opened_;
        ++open_;
        last_watched_ = watch_device;
        // Progress restarts with each open, so delivered_ and finished_ describe the latest stream
        // only as long as no earlier one is still delivering.
        delivered_ = 0;
        finished_ = false;
    }
    return std::unique_ptr<AudioInputUnit>(
        std::make_unique<Unit>(*this, devices_[device.id], format, std::move(callbacks)));
}

void ScriptedAudioSource::note_delivered(bool finished) {
    {
        std::lock_guard lock(mutex_);
        if (finished) {
            finished_ = true;
        } else {
            ++delivered_;
        }
    }
    changed_.notify_all();
}

void ScriptedAudioSource::note_closed() {
    {
        std::lock_guard lock(mutex_);
        --open_;
    }
    changed_.notify_all();
}

std::size_t ScriptedAudioSource::streams_opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::size_t ScriptedAudioSource::streams_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

bool ScriptedAudioSource::last_stream_watched() const {
    std::lock_guard lock(mutex_);
    return last_watched_;
}

std::size_t ScriptedAudioSource::chunks_delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

// Returns false on timeout. A stream closed early, or one whose start failed, never sets
// finished_, so the wait then lasts the full timeout.
bool ScriptedAudioSource::wait_delivered(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return finished_; });
}

}  // namespace dovar
