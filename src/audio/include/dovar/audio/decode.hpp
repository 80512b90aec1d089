#pragma once
// Imported audio files to 16 kHz mono: the media decoder (FFmpeg) for common
// formats, the dictation-device library for .dss and .ds2; then the one
// loudness correction of a whole file and the sealed copy of the original.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"

namespace dovar {

// ---- limits ----

inline constexpr std::uint32_t kDecodeMinRate = 8000;
inline constexpr std::uint32_t kDecodeMaxRate = 192000;
inline constexpr int kDecodeMaxChannels = 8;
// Files above this size are not decoded.
inline constexpr std::uint64_t kDecodeMaxFileBytes = 4294967296ULL;
// Eight hours at the source rate.
inline constexpr double kDecodeCapSeconds = 28800.0;
// Input frames per step of the 16 kHz converter.
inline constexpr std::size_t kDecodeResampleStep = 1024;

// ---- dictation-device library ----

// Format codes of the dictation-device library.
inline constexpr std::uint8_t kDssFormatQp = 2;
inline constexpr std::uint8_t kDssFormatQpFormat7 = 3;
inline constexpr std::uint8_t kDssFormatUnknown = 255;

// Samples that stand in for damaged blocks of the file: silence of their length.
struct DssSampleSpan {
    std::uint64_t first_sample = 0;
    std::uint64_t samples = 0;
};

struct DssDecodedAudio {
    std::vector<double> samples;  // mono, on the 16-bit scale
    std::uint32_t sample_rate = 0;
    std::uint8_t format = kDssFormatUnknown;
    std::vector<DssSampleSpan> damaged;  // in order
};

// A failure of the library as it reports it; only its display text matters
// here (see DictationDeviceLibrary::fmt_dss_error).
struct DssFailure {
    std::uint8_t kind = 0;
    std::string text;
    std::error_code io;
    std::uint64_t number = 0;
    std::uint64_t available = 0;
};

// The three entry points the decoder uses. The program's implementation is
// the dss-codec library; tests substitute fakes.
class DictationDeviceLibrary {
public:
    virtual ~DictationDeviceLibrary() = default;
    // Format code from the first bytes of a file (255: unknown). Never fails.
    virtual std::uint8_t dss_detect_format(std::span<const std::uint8_t> bytes) const noexcept = 0;
    // An absent password and an empty one differ: only an absent one gives
    // "password required". The library copies the bytes and keeps none.
    virtual std::expected<DssDecodedAudio, DssFailure> dss_decode_file(
        const std::filesystem::path& path, std::optional<std::span<const std::uint8_t>> password) const = 0;
    virtual std::string fmt_dss_error(const DssFailure& failure) const = 0;
};

// The dss-codec library.
std::shared_ptr<const DictationDeviceLibrary> real_dictation_device_library();
// The library decode_audio_file and check_dictation_file_encrypted use by
// default: the real one unless replaced. nullptr restores the real one.
std::shared_ptr<const DictationDeviceLibrary> dictation_device_library();
void set_dictation_device_library(std::shared_ptr<const DictationDeviceLibrary> library);

// ---- decoding ----

// What a decode may be given besides path and password; the defaults are the
// program's. Tests shorten the cap and pass a fake library.
struct DecodeSetup {
    double cap_seconds = kDecodeCapSeconds;
    // nullptr: dictation_device_library().
    const DictationDeviceLibrary* device = nullptr;
};

// A stretch of decoded audio, in seconds of the file.
struct DecodedSpan {
    double start_seconds = 0;
    double seconds = 0;

    bool operator==(const DecodedSpan&) const = default;
};

class DecodeReportScope;
// The decoder's notes, into every scope that lives on the thread.
void note_ended_early(std::uint64_t ms);
void note_damaged_audio(DecodedSpan span);
void note_qp_mode();

// While one lives on a thread, the decodes of that thread note in it what
// the kept audio lacks: where a file ended early (the decoder or the reader
// stopped with an error, or the audio falls short of the duration its
// container states), which stretches stand in for damaged parts as silence,
// and whether a dictation device recorded in its QP mode, whose audio may
// sound distorted. What was decoded is kept either way.
class DecodeReportScope {
public:
    DecodeReportScope();
    ~DecodeReportScope();
    DecodeReportScope(const DecodeReportScope&) = delete;
    DecodeReportScope& operator=(const DecodeReportScope&) = delete;

    // Where the kept audio ends, in ms of the file, when it ended early.
    std::optional<std::uint64_t> ended_early_ms() const noexcept { return ended_early_ms_; }
    // In order.
    const std::vector<DecodedSpan>& damaged() const noexcept { return damaged_; }
    bool qp_mode() const noexcept { return qp_mode_; }

private:
    friend void note_ended_early(std::uint64_t ms);
    friend void note_damaged_audio(DecodedSpan span);
    friend void note_qp_mode();
    DecodeReportScope* outer_;
    std::optional<std::uint64_t> ended_early_ms_;
    std::vector<DecodedSpan> damaged_;
    bool qp_mode_ = false;
};

// 16 kHz mono samples of a file, nominally in [-1, 1]. `password` is the
// device password of an encrypted DS2 file (nullptr: none); it is only read.
// E-AUDIO-01 unusable/unsupported/damaged/too large, E-AUDIO-02 encrypted
// without password, E-AUDIO-03 password rejected, E-APP-02 file-system errors.
Result<std::vector<float>> decode_audio_file(const std::filesystem::path& path,
                                             const SecureString* password = nullptr);
Result<std::vector<float>> decode_audio_file(const std::filesystem::path& path, const SecureString* password,
                                             const DecodeSetup& setup);

// Mono samples at `rate` to 16 kHz in steps of 1024 frames, the last 0..1023
// zero-padded through resample_tail. Rate 16000 returns a copy. E-AUDIO-01
// when the converter cannot be built or fails.
Result<std::vector<float>> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

// Whether a .dss/.ds2 file is an encrypted DS2 that needs the device
// password; false for every other extension. E-AUDIO-01 when unreadable,
// unknown to the library, or an encrypted header shorter than 328 bytes.
Result<bool> check_dictation_file_encrypted(const std::filesystem::path& path);
Result<bool> check_dictation_file_encrypted(const std::filesystem::path& path, const DictationDeviceLibrary& device);

// One gain for the whole file towards -20 dBFS (from the 1600-sample frames
// above -55 dB, bounded 0.5..10), then the capture chain's soft limiter.
// Silence is left untouched.
void normalize_file_loudness(std::span<float> samples) noexcept;
// The gain normalize_file_loudness applies; 1 when it leaves the samples alone.
float file_loudness_gain(std::span<const float> samples) noexcept;

// ---- originals ----

// Copies the file into the recording's sealed original blob (8 KiB reads)
// with the mime type of its extension, then remembers its canonical path in
// imported_source_files(). E-DATA-01 for an invalid id, E-APP-02 for I/O.
Status store_original_file(std::string_view recording_id, const std::filesystem::path& source);

// Source files whose originals were stored during this run; in memory only.
class ImportedSourceFiles {
public:
    void add(const std::filesystem::path& path);
    bool contains(const std::filesystem::path& path) const;
    // Whether it was there.
    bool remove(const std::filesystem::path& path);
    std::vector<std::filesystem::path> snapshot() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::set<std::filesystem::path> paths_;
};

ImportedSourceFiles& imported_source_files();

// The path's canonical form, or the path as given when it cannot be resolved.
std::filesystem::path canonical_or_given(const std::filesystem::path& path);

}  // namespace dovar
