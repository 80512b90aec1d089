/*
 * Gives the decoding tests their input and their yardstick: files are read from the fixture folder
 * or synthesised as samples, wrapped into WAV bytes and written to a per-test folder, and results
 * are compared by RMS level. TempDir owns that folder from SetUp to TearDown, and a derived
 * fixture that overrides either has to call the base version.
 */
#pragma once
// Shared by the decoding tests: a private folder, a small PCM WAV writer and
// level helpers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>
#include "support/test_paths.h"

namespace dovar::decode_testing {

inline std::filesystem::path fixtures_dir() { return DOVAR_AUDIO_FIXTURES_DIR; }

// ffprobe's duration of each fixture, from the fixture step.
inline std::map<std::string, double> fixture_durations() {
    std::map<std::string, double> out;
    // A missing list yields an empty map, not an error, so callers have to check the size.
    std::ifstream in(fixtures_dir() / "durations.txt");
    std::string name;
    double seconds = 0;
    while (in >> name >> seconds) out[name] = seconds;
    return out;
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on file when the
    // function returns. An existing file is replaced.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// 16-bit PCM WAV; `interleaved` holds frames × channels samples.
inline std::vector<std::uint8_t> pcm16_wav(std::uint32_t rate, std::uint16_t channels,
                                           std::span<const std::int16_t> interleaved) {
    std::vector<std::uint8_t> b;
    auto u16 = [&](std::uint32_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto u32 = [&](std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
    const auto data = static_cast<std::uint32_t>(interleaved.size() * 2);
    tag("RIFF");
    // The size field leaves out its own 8-byte RIFF header: 4 bytes of WAVE, 24 of the fmt chunk
    // and 8 of the data header make 36.
    u32(36 + data);
    tag("WAVE");
    tag("fmt ");
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(channels * 2);
    u16(16);
    tag("data");
    u32(data);
    for (std::int16_t s : interleaved) u16(static_cast<std::uint16_t>(s));
    return b;
}

// A sine of `amplitude` (full scale 1) in every channel.
inline std::vector<std::int16_t> sine_frames(std::uint32_t rate, std::uint16_t channels, double seconds,
                                             double amplitude, double hz = 440.0) {
    const auto frames = static_cast<std::size_t>(rate * seconds);
    std::vector<std::int16_t> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate);
        // Scaling by 32767 keeps an amplitude of 1 inside the 16-bit range.
        for (std::uint16_t c = 0; c < channels; ++c) out[i * channels + c] = static_cast<std::int16_t>(std::lround(v * 32767.0));
    }
    return out;
}

inline double rms_db(std::span<const float> x) {
    double sum = 0;
    for (float v : x) sum += static_cast<double>(v) * v;
    // The tiny addend keeps log10 away from zero: digital silence gives -300 dB, an empty span
    // -200.
    return x.empty() ? -200.0 : 10.0 * std::log10(sum / static_cast<double>(x.size()) + 1e-30);
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dovar-decode-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the template has to be a writable string
        // and holds the real name afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // With an error code, a failing removal does not throw out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path file(const std::string& name, std::span<const std::uint8_t> bytes) {
        auto p = dir_ / name;
        write_bytes(p, bytes);
        return p;
    }
    std::filesystem::path dir_;
};

}  // namespace dovar::decode_testing
