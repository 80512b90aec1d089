#pragma once
// In-memory reader of RIFF/WAVE files: the stored recording audio and the
// content of legacy audio blobs. It owns the bytes, which may be decrypted
// audio, and zeroes them when released.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "dovar/common/secure.hpp"

namespace dovar::storage {

enum class WavSampleFormat : std::uint8_t { Integer, Float };

struct WavFormat {
    WavSampleFormat sample_format = WavSampleFormat::Integer;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;  // container width: 8, 16 or 32
};

// Why bytes did not open as a WAV file.
enum class WavError : std::uint8_t {
    NotRiffWave,        // no "RIFF" … "WAVE" header (also: no bytes at all)
    NoFormat,           // no "fmt " chunk before "data"
    UnsupportedFormat,  // not integer PCM of 8/16/32 bits or 32-bit float, or no channels
    NoData,             // no "data" chunk
    Truncated,          // a chunk before "data" runs past the end of the bytes
};

class WavReader;

// Takes the bytes over. Unknown chunks are skipped, odd-sized chunks carry
// their pad byte, and the extensible format is read through its sub-format.
std::expected<WavReader, WavError> wav_reader_open(SecureBytes bytes);
// A plain buffer is kept as it is and wiped when the reader is released.
std::expected<WavReader, WavError> wav_reader_open(std::vector<std::uint8_t> bytes);

class WavReader {
public:
    // A moved-from reader delivers no samples.
    WavReader(WavReader&& other) noexcept;
    WavReader& operator=(WavReader&& other) noexcept;
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;
    ~WavReader();

    const WavFormat& format() const noexcept { return format_; }
    // Bytes of sample data present: the declared size, cut at the end of the file.
    std::size_t data_size() const noexcept { return end_ - begin_; }

private:
    WavReader() = default;
    const std::uint8_t* base() const noexcept { return secure_.empty() ? plain_.data() : secure_.data(); }

    friend std::expected<WavReader, WavError> wav_reader_open(SecureBytes bytes);
    friend std::expected<WavReader, WavError> wav_reader_open(std::vector<std::uint8_t> bytes);
    friend std::optional<std::int16_t> wav_next_sample_i16(WavReader& reader) noexcept;
    static std::expected<WavReader, WavError> parse(WavReader reader);

    SecureBytes secure_;               // one of the two holds the file
    std::vector<std::uint8_t> plain_;
    WavFormat format_;
    std::size_t begin_ = 0;  // first byte of the sample data
    std::size_t end_ = 0;    // one past its last byte
    std::size_t pos_ = 0;    // next sample
};

// The next sample of any channel, in file order. Only 8-bit (re-centred by
// subtracting 128) and 16-bit integer samples are delivered; other widths and
// float data give none at once, as does data that ends inside a sample.
std::optional<std::int16_t> wav_next_sample_i16(WavReader& reader) noexcept;

}  // namespace dovar::storage
