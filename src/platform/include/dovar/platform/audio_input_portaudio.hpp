#pragma once
// The audio-input back-end on PortAudio (ALSA host API on Linux).

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "dovar/platform/audio_input.hpp"

namespace dovar {

// Every call except the real-time callback is serialised behind one mutex.
// Only the devices of the default host API are listed, in its order.
class PortAudioBackend final : public AudioInputBackend {
public:
    // The process-wide instance; PortAudio is initialised once per process.
    static PortAudioBackend& instance();

    // PortAudio's device list is fixed between initialisations: re-initialise,
    // but only while no stream is open.
    void refresh() override;
    Result<std::vector<AudioDevice>> devices() override;
    Result<AudioDevice> default_input_device() override;
    Result<InputFormat> current_format(const AudioDevice& device) override;
    Result<std::unique_ptr<AudioInputUnit>> open_stream(const AudioDevice& device, const InputFormat& format,
                                                        AudioStreamCallbacks callbacks, bool watch_device) override;

    PortAudioBackend(const PortAudioBackend&) = delete;
    PortAudioBackend& operator=(const PortAudioBackend&) = delete;

private:
    class Unit;
    PortAudioBackend() = default;
    ~PortAudioBackend() override = default;

    bool ensure_initialized();  // with mutex_ held
    std::uint64_t handle(int index) const { return (generation_ << 32) | static_cast<std::uint32_t>(index); }
    int index_of(const AudioDevice& device) const;  // -1 when the handle is from an older initialisation

    std::mutex mutex_;
    bool initialized_ = false;
    std::uint64_t generation_ = 0;
    std::size_t open_streams_ = 0;
};

namespace testing {
// PortAudio's JACK probes answered here because no server listens, and those
// passed on to libjack.
struct JackProbes {
    std::uint64_t refused = 0;
    std::uint64_t passed = 0;
};
JackProbes jack_probes();
}  // namespace testing

}  // namespace dovar
