#include "dovar/platform/audio_input_portaudio.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <jack/jack.h>
#include <portaudio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <string>

namespace dovar {
namespace {

AppError mic_error() { return app_error(ErrorCode::E_MIC_01); }

// ALSA reports every probe of an absent card on stderr.
void silent_alsa_handler(const char*, int, const char*, int, const char*, ...) {}

void silent_jack_handler(const char*) {}

// A JACK server whose socket is left but which does not answer is reported on
// stderr. Its library is already loaded with PortAudio's; nothing is loaded here.
void silence_jack() {
    using SetHandler = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (void* symbol = dlsym(RTLD_DEFAULT, name)) {
            reinterpret_cast<SetHandler>(symbol)(&silent_jack_handler);
        }
    }
}

std::atomic<std::uint64_t> g_jack_refused{0};
std::atomic<std::uint64_t> g_jack_passed{0};

// A JACK server listens on "/dev/shm/jack_<server>_<uid>_0", or without the
// uid when it serves every user.
bool jack_server_listens(const char* server) {
    if (server == nullptr || *server == '\0') server = std::getenv("JACK_DEFAULT_SERVER");
    if (server == nullptr || *server == '\0') server = "default";
    const std::string base = std::string("/dev/shm/jack_") + server + "_";
    struct stat st {};
    for (const std::string& path : {base + std::to_string(::getuid()) + "_0", base + "0"}) {
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    }
    return false;
}

std::optional<std::string> device_name(const PaDeviceInfo* info) {
    if (info == nullptr || info->name == nullptr) return std::nullopt;
    return std::string(info->name);
}

}  // namespace

// PortAudio probes for a JACK server at every initialisation. With no server,
// libjack starts a logging thread, frees it again when the thread is slow to
// start (a loaded machine) and the late thread then runs on the freed object:
// the process crashes. Only the default (ALSA) devices are used here, so the
// probe reaches libjack only when a server is there to answer it. PortAudio's
// reference binds to this definition, the executable's, before libjack's.
extern "C" jack_client_t* jack_client_open(const char* client_name, jack_options_t options,
                                           jack_status_t* status, ...) {
    // The variable arguments, in the order libjack reads them.
    const char* extra[4] = {nullptr, nullptr, nullptr, nullptr};
    std::va_list args;
    va_start(args, status);
    int taken = 0;
    for (const int flag : {JackServerName, JackLoadName, JackLoadInit, JackSessionID}) {
        if ((options & flag) != 0) extra[taken++] = va_arg(args, const char*);
    }
    va_end(args);
    const char* server = (options & JackServerName) != 0 ? extra[0] : nullptr;

    using Open = jack_client_t* (*)(const char*, jack_options_t, jack_status_t*, ...);
    static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "jack_client_open"));
    if (real == nullptr || !jack_server_listens(server)) {
        g_jack_refused.fetch_add(1, std::memory_order_relaxed);
        if (status != nullptr) *status = static_cast<jack_status_t>(JackFailure | JackServerFailed);
        return nullptr;
    }
    g_jack_passed.fetch_add(1, std::memory_order_relaxed);
    return real(client_name, options, status, extra[0], extra[1], extra[2], extra[3]);
}

namespace testing {
JackProbes jack_probes() {
    return JackProbes{g_jack_refused.load(std::memory_order_relaxed), g_jack_passed.load(std::memory_order_relaxed)};
}
}  // namespace testing

class PortAudioBackend::Unit final : public AudioInputUnit {
public:
    Unit(PortAudioBackend& owner, AudioStreamCallbacks callbacks)
        : owner_(owner), callbacks_(std::move(callbacks)) {}

    ~Unit() override {
        std::lock_guard lock(owner_.mutex_);
        if (stream_ != nullptr) {
            if (Pa_IsStreamStopped(stream_) == 0) Pa_AbortStream(stream_);
            Pa_CloseStream(stream_);
            --owner_.open_streams_;
        }
    }

    Status start() override {
        std::lock_guard lock(owner_.mutex_);
        if (stream_ == nullptr) return std::unexpected(mic_error());
        if (Pa_IsStreamActive(stream_) == 1) return {};
        const PaError err = Pa_StartStream(stream_);
        if (err != paNoError && err != paStreamIsNotStopped) return std::unexpected(mic_error());
        return {};
    }

    // Real-time thread: converts and queues, nothing else.
    static int on_audio(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags flags, void* user) {
        auto* self = static_cast<Unit*>(user);
        if ((flags & (paInputOverflow | paInputUnderflow)) && self->callbacks_.error) self->callbacks_.error();
        if (input != nullptr && frames > 0 && self->callbacks_.data) self->callbacks_.data(input, frames);
        return paContinue;
    }

    PortAudioBackend& owner_;
    AudioStreamCallbacks callbacks_;
    PaStream* stream_ = nullptr;
};

PortAudioBackend& PortAudioBackend::instance() {
    // Never destroyed: terminating PortAudio during static destruction races
    // with streams still owned by detached threads.
    static PortAudioBackend* backend = new PortAudioBackend();
    return *backend;
}

bool PortAudioBackend::ensure_initialized() {
    if (initialized_) return true;
    snd_lib_error_set_handler(&silent_alsa_handler);
    silence_jack();
    if (Pa_Initialize() != paNoError) return false;
    initialized_ = true;
    ++generation_;
    return true;
}

int PortAudioBackend::index_of(const AudioDevice& device) const {
    if ((device.id >> 32) != generation_) return -1;
    return static_cast<int>(static_cast<std::uint32_t>(device.id));
}

void PortAudioBackend::refresh() {
    std::lock_guard lock(mutex_);
    if (open_streams_ > 0) return;
    if (initialized_) {
        Pa_Terminate();
        initialized_ = false;
    }
    ensure_initialized();
}

Result<std::vector<AudioDevice>> PortAudioBackend::devices() {
    std::lock_guard lock(mutex_);
    if (!ensure_initialized()) return std::unexpected(mic_error());
    const PaHostApiIndex api = Pa_GetDefaultHostApi();
    const PaHostApiInfo* api_info = api >= 0 ? Pa_GetHostApiInfo(api) : nullptr;
    if (api_info == nullptr) return std::unexpected(mic_error());
    std::vector<AudioDevice> out;
    for (int i = 0; i < api_info->deviceCount; ++i) {
        const PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(api, i);
        if (index < 0) continue;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (info == nullptr) continue;
        out.push_back(AudioDevice{handle(index), device_name(info), info->maxInputChannels > 0});
    }
    return out;
}

Result<AudioDevice> PortAudioBackend::default_input_device() {
    std::lock_guard lock(mutex_);
    if (!ensure_initialized()) return std::unexpected(mic_error());
    const PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice || index < 0) return std::unexpected(mic_error());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (info == nullptr) return std::unexpected(mic_error());
    return AudioDevice{handle(index), device_name(info), info->maxInputChannels > 0};
}

Result<InputFormat> PortAudioBackend::current_format(const AudioDevice& device) {
    std::lock_guard lock(mutex_);
    const int index = initialized_ ? index_of(device) : -1;
    const PaDeviceInfo* info = index >= 0 ? Pa_GetDeviceInfo(index) : nullptr;
    if (info == nullptr || info->maxInputChannels <= 0 || !(info->defaultSampleRate >= 1.0)) {
        return std::unexpected(mic_error());
    }
    InputFormat format;
    format.sample_rate = static_cast<std::uint32_t>(info->defaultSampleRate);
    // "default" and "pulse" report dozens of channels; stereo is all a voice needs.
    format.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2));
    format.format = SampleFormat::F32;  // PortAudio converts to it
    return format;
}

Result<std::unique_ptr<AudioInputUnit>> PortAudioBackend::open_stream(const AudioDevice& device,
                                                                      const InputFormat& format,
                                                                      AudioStreamCallbacks callbacks, bool) {
    if (format.format != SampleFormat::F32 || format.channels == 0) return std::unexpected(mic_error());
    auto unit = std::make_unique<Unit>(*this, std::move(callbacks));
    std::lock_guard lock(mutex_);
    const int index = initialized_ ? index_of(device) : -1;
    const PaDeviceInfo* info = index >= 0 ? Pa_GetDeviceInfo(index) : nullptr;
    if (info == nullptr) return std::unexpected(mic_error());

    PaStreamParameters input{};
    input.device = index;
    input.channelCount = format.channels;
    input.sampleFormat = paFloat32;
    input.suggestedLatency = info->defaultLowInputLatency;
    input.hostApiSpecificStreamInfo = nullptr;

    PaStream* stream = nullptr;
    const PaError err = Pa_OpenStream(&stream, &input, nullptr, static_cast<double>(format.sample_rate),
                                      paFramesPerBufferUnspecified, paNoFlag, &Unit::on_audio, unit.get());
    if (err != paNoError || stream == nullptr) return std::unexpected(mic_error());
    unit->stream_ = stream;
    ++open_streams_;
    // A lost device ends PortAudio's callbacks by itself: delivery just stops.
    return std::unique_ptr<AudioInputUnit>(std::move(unit));
}

namespace {
std::atomic<AudioInputBackend*> g_backend_override{nullptr};
}  // namespace

AudioInputBackend& default_audio_input_backend() {
    if (AudioInputBackend* chosen = g_backend_override.load(std::memory_order_acquire)) return *chosen;
    return PortAudioBackend::instance();
}

namespace testing {
void use_audio_input_backend(AudioInputBackend* backend) { g_backend_override.store(backend, std::memory_order_release); }
}  // namespace testing

}  // namespace dovar
