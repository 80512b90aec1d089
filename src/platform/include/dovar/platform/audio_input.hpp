#pragma once
// Microphone input: our own audio-input interface, the device choice, the
// stream that turns every delivered buffer into one mono float chunk, and the
// device list.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/platform/audio_input_chunks.hpp"

namespace dovar {

// Sample formats a device may report; only the first four can be captured.
enum class SampleFormat : std::uint8_t { F32, I16, I32, U16, I24, I8, U8, Other };

struct InputFormat {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
    bool operator==(const InputFormat&) const = default;
};

// One device as the back-end enumerates it.
struct AudioDevice {
    std::uint64_t id = 0;             // the back-end's own handle
    std::optional<std::string> name;  // display name; none when it cannot be read
    bool has_input = false;
};

struct AudioStreamCallbacks {
    // Runs on the real-time audio thread with one buffer of interleaved samples.
    std::function<void(const void* interleaved, std::size_t frames)> data;
    // Stream errors (timing errors, a lost device); the capture ignores them.
    std::function<void()> error;
    // Chunks delivered and not yet taken by the consumer; devices ignore it,
    // a scripted source may pace itself on it.
    std::function<std::size_t()> backlog;
};

// An opened device stream. Destroying it stops and closes it; no callback
// runs after the destructor returns.
class AudioInputUnit {
public:
    virtual ~AudioInputUnit() = default;
    virtual Status start() = 0;
};

class AudioInputBackend {
public:
    virtual ~AudioInputBackend() = default;
    // Re-reads the device list where the platform keeps it fixed; the device
    // list calls it first so that a newly plugged microphone shows up.
    virtual void refresh() {}
    // All devices in platform order.
    virtual Result<std::vector<AudioDevice>> devices() = 0;
    virtual Result<AudioDevice> default_input_device() = 0;
    virtual Result<InputFormat> current_format(const AudioDevice& device) = 0;
    // `watch_device`: the device was chosen by name, so its loss should stop delivery.
    virtual Result<std::unique_ptr<AudioInputUnit>> open_stream(const AudioDevice& device, const InputFormat& format,
                                                                AudioStreamCallbacks callbacks,
                                                                bool watch_device) = 0;
};

// The process's real back-end (PortAudio).
AudioInputBackend& default_audio_input_backend();

struct InputDeviceInfo {
    std::string name;
    bool is_default = false;
    bool operator==(const InputDeviceInfo&) const = default;
};

// The running stream handle; its only user is the thread that opened it.
class InputStream {
public:
    struct Handler;

    InputStream(std::unique_ptr<Handler> handler, std::unique_ptr<AudioInputUnit> unit) noexcept;
    InputStream(InputStream&& other) noexcept;
    InputStream& operator=(InputStream&& other) noexcept;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    // Stops and releases the device, then drops the chunk sender.
    ~InputStream();

    // Starts the stream when it is not running yet.
    Status play();

private:
    void release() noexcept;

    std::unique_ptr<Handler> handler_;
    std::unique_ptr<AudioInputUnit> unit_;
};

struct OpenedInputStream {
    InputStream stream;
    std::uint32_t sample_rate = 0;
};

// Chooses the device (the named one by exact bytes, else the default), opens
// it in its current format and sends each buffer as one chunk. Every failure
// is "E-MIC-01" without detail.
Result<OpenedInputStream> open_input_stream(AudioInputBackend& backend, const std::optional<std::string>& device_name,
                                            ChunkSender chunks);

// Input devices in platform order with the default marked. Never fails.
std::vector<InputDeviceInfo> list_input_devices(AudioInputBackend& backend);
std::vector<InputDeviceInfo> list_input_devices();

// Converts `frames` interleaved frames of `channels` samples to mono floats
// (the average of the converted samples). `out` holds `frames` samples.
// Only F32, I16, I32 and U16 are converted; other formats write zeros.
void convert_to_mono(const void* interleaved, std::size_t frames, std::uint16_t channels, SampleFormat format,
                     std::span<float> out) noexcept;

// Bytes of one sample, 0 for Other.
std::size_t sample_format_bytes(SampleFormat format) noexcept;

}  // namespace dovar
