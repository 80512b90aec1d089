#pragma once
// Levelling of captured audio (automatic gain, soft limiter) and the level
// report shared by every capture thread.

#include <span>
#include <string>
#include <string_view>

namespace dovar {

struct CaptureLevel {
    float rms_dbfs = -120.0f;   // raw samples since the last report
    float peak_dbfs = -120.0f;  // raw samples since the last report
    float meter = 0.0f;         // 0..1, from the gained samples
    bool operator==(const CaptureLevel&) const = default;
};

// Moves `gain` toward the gain that brings a non-empty raw chunk to -20 dBFS:
// quickly down, slowly up; chunks of -55 dBFS and below leave it alone.
void apply_auto_gain(std::span<const float> chunk, float& gain) noexcept;

// Unchanged up to 0.89 in magnitude, then bent smoothly toward 1.0.
float soft_limit(float y) noexcept;

// Updates `gain` from the raw chunk and replaces each sample x by soft_limit(gain × x).
void level_chunk(std::span<float> chunk, float& gain) noexcept;

CaptureLevel measure_capture_level(std::span<const float> raw, std::span<const float> gained) noexcept;

// "red", "green" or "orange" for the microphone test.
std::string_view mic_level_zone(float rms_dbfs, float peak_dbfs) noexcept;

// The payload of "mic-level": {"meter","zone","rmsDbfs","peakDbfs"}.
std::string mic_level_json(const CaptureLevel& level);

// The payload of "dediv-enroll-level": the meter as one number.
std::string enroll_level_json(float meter);

}  // namespace dovar
