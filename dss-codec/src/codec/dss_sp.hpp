#pragma once
// DSS SP: the integer CELP decoder of DSS files, 42-byte frames into 264
// signed 16-bit samples at 11025 Hz.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace dovar::dss {

inline constexpr std::size_t DSS_SP_FRAME_SAMPLES = 264;

// Clamp to −32768 … 32767.
constexpr std::int64_t sat16(std::int64_t v) noexcept { return v > 32767 ? 32767 : v < -32768 ? -32768 : v; }
// Like sat16, but values below −32768 become −32767.
constexpr std::int64_t clip16(std::int64_t v) noexcept { return v > 32767 ? 32767 : v < -32768 ? -32767 : v; }

struct DssSpDecoder {
    std::vector<std::int64_t> excitation = std::vector<std::int64_t>(294, 0);
    std::vector<std::int64_t> history = std::vector<std::int64_t>(187, 0);
    std::array<std::int64_t, 288> work{};
    std::array<std::int64_t, 15> fir_memory{};
    std::array<std::int64_t, 15> pole_memory{};
    std::array<std::int64_t, 15> synthesis_memory{};
    std::array<std::int64_t, 14> reflection{};
    std::array<std::int64_t, 15> coeffs{};
    std::array<std::int64_t, 72> vector{};
    std::int64_t noise_state = 0;
    std::uint64_t frames_decoded = 0;
    bool halved_coefficients = false;
    bool decode_mode0_pulses = true;
    bool mode_bit_present = false;
    bool frame_mode = true;
    bool sequential_failed = false;
};

using DssSpSamples = std::array<std::int16_t, DSS_SP_FRAME_SAMPLES>;

DssSpSamples decode_dss_sp_frame(DssSpDecoder& decoder, std::span<const std::uint8_t> frame) noexcept;

// The limit of the decoder's final steps: clip16 in mode-1 frames, sat16 in
// mode-0 frames.
constexpr std::int64_t dss_sp_limit(std::int64_t v, bool frame_mode) noexcept {
    return frame_mode ? clip16(v) : sat16(v);
}

}  // namespace dovar::dss
