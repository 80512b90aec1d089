#include "dovar/platform/audio_input.hpp"

#include <algorithm>
#include <cstring>

namespace dovar {
namespace {

template <class Sample, class Convert>
void mix_down(const void* interleaved, std::size_t frames, std::uint16_t channels, std::span<float> out,
              Convert convert) noexcept {
    const auto* bytes = static_cast<const unsigned char*>(interleaved);
    const float count = static_cast<float>(channels);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::uint16_t c = 0; c < channels; ++c) {
            Sample x;
            std::memcpy(&x, bytes + (f * channels + c) * sizeof(Sample), sizeof(Sample));
            sum += convert(x);
        }
        out[f] = sum / count;
    }
}

AppError mic_error() { return app_error(ErrorCode::E_MIC_01); }

bool capturable(SampleFormat format) {
    return format == SampleFormat::F32 || format == SampleFormat::I16 || format == SampleFormat::I32 ||
           format == SampleFormat::U16;
}

}  // namespace

std::size_t sample_format_bytes(SampleFormat format) noexcept {
    switch (format) {
        case SampleFormat::F32:
        case SampleFormat::I32: return 4;
        case SampleFormat::I24: return 3;
        case SampleFormat::I16:
        case SampleFormat::U16: return 2;
        case SampleFormat::I8:
        case SampleFormat::U8: return 1;
        case SampleFormat::Other: break;
    }
    return 0;
}

void convert_to_mono(const void* interleaved, std::size_t frames, std::uint16_t channels, SampleFormat format,
                     std::span<float> out) noexcept {
    frames = std::min(frames, out.size());
    if (channels == 0 || interleaved == nullptr) {
        std::fill_n(out.begin(), frames, 0.0f);
        return;
    }
    switch (format) {
        case SampleFormat::F32:
            mix_down<float>(interleaved, frames, channels, out, [](float x) { return x; });
            return;
        case SampleFormat::I16:
            // 32767, so that -32768 lands slightly below -1.
            mix_down<std::int16_t>(interleaved, frames, channels, out,
                                   [](std::int16_t x) { return static_cast<float>(x) / 32767.0f; });
            return;
        case SampleFormat::I32:
            mix_down<std::int32_t>(interleaved, frames, channels, out,
                                   [](std::int32_t x) { return static_cast<float>(x) / 2147483648.0f; });
            return;
        case SampleFormat::U16:
            mix_down<std::uint16_t>(interleaved, frames, channels, out, [](std::uint16_t x) {
                return static_cast<float>(static_cast<int>(x) - 32768) / 32768.0f;
            });
            return;
        default: break;
    }
    std::fill_n(out.begin(), frames, 0.0f);
}

struct InputStream::Handler {
    ChunkSender chunks;
    std::uint16_t channels = 1;
    SampleFormat format = SampleFormat::F32;

    void on_data(const void* interleaved, std::size_t frames) const noexcept {
        chunks.send(frames, [&](std::span<float> out) { convert_to_mono(interleaved, frames, channels, format, out); });
    }
};

InputStream::InputStream(std::unique_ptr<Handler> handler, std::unique_ptr<AudioInputUnit> unit) noexcept
    : handler_(std::move(handler)), unit_(std::move(unit)) {}

InputStream::InputStream(InputStream&& other) noexcept
    : handler_(std::move(other.handler_)), unit_(std::move(other.unit_)) {}

InputStream& InputStream::operator=(InputStream&& other) noexcept {
    if (this != &other) {
        release();
        unit_ = std::move(other.unit_);
        handler_ = std::move(other.handler_);
    }
    return *this;
}

InputStream::~InputStream() { release(); }

void InputStream::release() noexcept {
    // The unit first: its callbacks point into the handler.
    unit_.reset();
    handler_.reset();
}

Status InputStream::play() {
    if (!unit_) return std::unexpected(mic_error());
    return unit_->start();
}

Result<OpenedInputStream> open_input_stream(AudioInputBackend& backend, const std::optional<std::string>& device_name,
                                            ChunkSender chunks) {
    std::optional<AudioDevice> chosen;
    bool is_default = false;
    if (device_name) {
        if (auto devices = backend.devices()) {
            for (auto& device : *devices) {
                if (!device.has_input || !device.name) continue;
                if (*device.name == *device_name) {  // exact bytes; no case folding or trimming
                    chosen = std::move(device);
                    break;
                }
            }
        }
    }
    if (!chosen) {
        auto fallback = backend.default_input_device();
        if (!fallback) return std::unexpected(mic_error());
        chosen = std::move(*fallback);
        is_default = true;
    }

    auto format = backend.current_format(*chosen);
    if (!format || format->sample_rate == 0 || format->channels == 0 || !capturable(format->format)) {
        return std::unexpected(mic_error());
    }

    auto handler = std::make_unique<InputStream::Handler>();
    handler->chunks = std::move(chunks);
    handler->channels = format->channels;
    handler->format = format->format;
    const InputStream::Handler* raw = handler.get();

    AudioStreamCallbacks callbacks;
    callbacks.data = [raw](const void* interleaved, std::size_t frames) { raw->on_data(interleaved, frames); };
    callbacks.error = [] {};
    callbacks.backlog = [raw] { return raw->chunks.backlog(); };

    auto unit = backend.open_stream(*chosen, *format, std::move(callbacks), !is_default);
    if (!unit || !*unit) return std::unexpected(mic_error());
    return OpenedInputStream{InputStream(std::move(handler), std::move(*unit)), format->sample_rate};
}

std::vector<InputDeviceInfo> list_input_devices(AudioInputBackend& backend) {
    backend.refresh();
    std::optional<std::string> default_name;
    if (auto device = backend.default_input_device()) default_name = device->name;

    std::vector<InputDeviceInfo> out;
    auto devices = backend.devices();
    if (!devices) return out;
    for (const auto& device : *devices) {
        if (!device.has_input || !device.name) continue;
        out.push_back(InputDeviceInfo{*device.name, default_name && *default_name == *device.name});
    }
    return out;
}

std::vector<InputDeviceInfo> list_input_devices() { return list_input_devices(default_audio_input_backend()); }

}  // namespace dovar
