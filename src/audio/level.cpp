#include "dovar/audio/level.hpp"

#include <cmath>

#include "dovar/common/json_writer.hpp"

namespace dovar {
namespace {

constexpr float kKnee = 0.89f;
constexpr float kHeadroom = 1.0f - kKnee;  // 0.110000014 in single precision
// Loud speech is turned down by at most 6 dB (the limiter takes the peaks);
// quiet speech gains at most 18 dB.
constexpr float kMinTarget = 0.5f;
constexpr float kMaxTarget = 8.0f;

// Mean square summed in sample order, single precision.
float mean_square(std::span<const float> samples) noexcept {
    float sum = 0.0f;
    for (float x : samples) sum += x * x;
    return sum / static_cast<float>(samples.size());
}

}  // namespace

// Every test below is written as "not above" so that a not-a-number level
// leaves the gain alone and reads as silence.
void apply_auto_gain(std::span<const float> chunk, float& gain) noexcept {
    if (chunk.empty()) return;
    const float m = mean_square(chunk);
    if (!(m > 0.0f)) return;
    const float level = 10.0f * log10f(m);
    if (!(level > -55.0f)) return;
    float target = powf(10.0f, (-20.0f - level) / 20.0f);
    if (target < kMinTarget) target = kMinTarget;
    if (target > kMaxTarget) target = kMaxTarget;
    const float rate = target < gain ? 0.3f : 0.03f;
    gain = gain + (target - gain) * rate;
}

float soft_limit(float y) noexcept {
    const float magnitude = std::fabs(y);
    if (!(magnitude > kKnee)) return y;
    const float bent = kKnee + kHeadroom * tanhf((magnitude - kKnee) / kHeadroom);
    return y < 0.0f ? -bent : bent;
}

void level_chunk(std::span<float> chunk, float& gain) noexcept {
    apply_auto_gain(chunk, gain);
    for (float& x : chunk) x = soft_limit(gain * x);
}

CaptureLevel measure_capture_level(std::span<const float> raw, std::span<const float> gained) noexcept {
    CaptureLevel level;
    if (!raw.empty()) {
        const float m = mean_square(raw);
        if (m > 0.0f) level.rms_dbfs = 10.0f * log10f(m);
        float peak = 0.0f;
        for (float x : raw) {
            const float a = std::fabs(x);
            if (a > peak) peak = a;  // not-a-number never compares above
        }
        if (peak > 0.0f) level.peak_dbfs = 20.0f * log10f(peak);
    }
    float d = -60.0f;
    if (!gained.empty()) {
        const float m = mean_square(gained);
        if (m > 0.0f) d = 10.0f * log10f(m) + 60.0f;
    }
    float meter = d / 50.0f;
    if (meter < 0.0f) meter = 0.0f;
    if (meter > 1.0f) meter = 1.0f;
    level.meter = meter;
    return level;
}

std::string_view mic_level_zone(float rms_dbfs, float peak_dbfs) noexcept {
    if (rms_dbfs < -70.0f || peak_dbfs > -3.0f) return "red";
    if (rms_dbfs >= -30.0f && rms_dbfs <= -12.0f) return "green";
    return "orange";
}

std::string mic_level_json(const CaptureLevel& level) {
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    writer.key("meter");
    writer.f32(level.meter);
    writer.key("zone");
    writer.string(mic_level_zone(level.rms_dbfs, level.peak_dbfs));
    writer.key("rmsDbfs");
    writer.f32(level.rms_dbfs);
    writer.key("peakDbfs");
    writer.f32(level.peak_dbfs);
    writer.end_object();
    return out;
}

std::string enroll_level_json(float meter) {
    std::string out;
    json::Writer writer(out);
    writer.f32(meter);
    return out;
}

}  // namespace dovar
