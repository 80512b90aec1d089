/*
 * Reads a RIFF/WAVE file held in memory and hands out its integer samples one by one. An open
 * function moves the bytes into one of two buffers, and the parser walks the chunks until it has a
 * format and, after it, the data range. From then on the reader keeps offsets into its own buffer,
 * with begin_ <= pos_ <= end_, so it can be moved without adjusting them. The plain buffer is
 * wiped through zeroize_free_bytes before the reader drops it.
 */
#include "dovar/storage/wav_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace dovar::storage {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Bytes 2..15 of the sub-format GUID shared by every standard format code;
// bytes 0..1 carry the code itself.
constexpr std::uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Low byte first: 0x34 0x12 gives 0x1234.
std::uint16_t le16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool is_id(const std::uint8_t* p, const char (&id)[5]) noexcept { return std::memcmp(p, id, 4) == 0; }

// Needs the 16 fixed bytes of a "fmt " body and skips the byte rate and block alignment at 8 to
// 13. Accepted are integer PCM with 8, 16 or 32 bits and 32-bit float; the rest, 24-bit PCM
// included, is refused.
std::expected<WavFormat, WavError> read_format(const std::uint8_t* body, std::size_t size) {
    if (size < 16) return std::unexpected(WavError::UnsupportedFormat);
    std::uint16_t tag = le16(body);
    WavFormat format;
    format.channels = le16(body + 2);
    format.sample_rate = le32(body + 4);
    format.bits_per_sample = le16(body + 14);
    if (tag == kFormatExtensible) {
        // cbSize, valid bits and channel mask precede the 16-byte sub-format.
        if (size < 40 || std::memcmp(body + 26, kSubFormatTail, sizeof kSubFormatTail) != 0)
            return std::unexpected(WavError::UnsupportedFormat);
        // The real format code replaces the extensible marker, so the checks below treat both
        // header forms alike.
        tag = le16(body + 24);
    }
    if (format.channels == 0) return std::unexpected(WavError::UnsupportedFormat);
    const std::uint16_t bits = format.bits_per_sample;
    if (tag == kFormatPcm && (bits == 8 || bits == 16 || bits == 32)) {
        format.sample_format = WavSampleFormat::Integer;
    } else if (tag == kFormatFloat && bits == 32) {
        format.sample_format = WavSampleFormat::Float;
    } else {
        return std::unexpected(WavError::UnsupportedFormat);
    }
    return format;
}

}  // namespace

// The source is left with an empty range, so asking it for a sample gives nothing instead of
// reading from a buffer it no longer has.
WavReader::WavReader(WavReader&& other) noexcept
    : secure_(std::move(other.secure_)),
      plain_(std::move(other.plain_)),
      format_(other.format_),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)),
      pos_(std::exchange(other.pos_, 0)) {}

WavReader& WavReader::operator=(WavReader&& other) noexcept {
    if (this != &other) {
        // Done before the move, because the vector would release its old memory without clearing
        // it.
        zeroize_free_bytes(plain_);
        secure_ = std::move(other.secure_);
        plain_ = std::move(other.plain_);
        format_ = other.format_;
        begin_ = std::exchange(other.begin_, 0);
        end_ = std::exchange(other.end_, 0);
        pos_ = std::exchange(other.pos_, 0);
    }
    return *this;
}

WavReader::~WavReader() { zeroize_free_bytes(plain_); }

// Takes the reader by value, so on an error the bytes are destroyed with it. The "fmt " chunk has
// to come before "data"; chunks after "data" are not looked at.
std::expected<WavReader, WavError> WavReader::parse(WavReader reader) {
    const std::uint8_t* p = reader.base();
    const std::size_t n = reader.secure_.empty() ? reader.plain_.size() : reader.secure_.size();
    if (n < 12 || !is_id(p, "RIFF") || !is_id(p + 8, "WAVE")) return std::unexpected(WavError::NotRiffWave);

    // The RIFF size field is not trusted: writers that stream often leave it wrong.
    bool have_format = false;
    std::size_t pos = 12;
    // pos starts at 12 and grows only by lengths checked against what is left, so it stays at or
    // below n and the subtraction cannot wrap.
    while (n - pos >= 8) {
        const std::uint8_t* header = p + pos;
        const std::size_t size = le32(header + 4);
        const std::size_t body = pos + 8;
        const std::size_t available = n - body;
        if (is_id(header, "data")) {
            if (!have_format) return std::unexpected(WavError::NoFormat);
            reader.begin_ = body;
            // A data chunk may claim more than the buffer holds: a size of 0xFFFFFFFF with 1000
            // bytes left gives a range of 1000 bytes. Other chunks that run past the end are an
            // error.
            reader.end_ = body + std::min(size, available);
            reader.pos_ = body;
            return reader;
        }
        if (size > available) return std::unexpected(WavError::Truncated);
        // The first "fmt " chunk counts; a later one is skipped like an unknown chunk.
        if (is_id(header, "fmt ") && !have_format) {
            auto format = read_format(p + body, size);
            if (!format) return std::unexpected(format.error());
            reader.format_ = *format;
            have_format = true;
        }
        // Chunk bodies are padded to an even length: 17 bytes occupy 18.
        const std::size_t padded = size + (size & 1);
        if (padded > available) break;  // the pad byte of the last chunk is missing
        pos = body + padded;
    }
    return std::unexpected(have_format ? WavError::NoData : WavError::NoFormat);
}

std::expected<WavReader, WavError> wav_reader_open(SecureBytes bytes) {
    WavReader reader;
    reader.secure_ = std::move(bytes);
    return WavReader::parse(std::move(reader));
}

std::expected<WavReader, WavError> wav_reader_open(std::vector<std::uint8_t> bytes) {
    WavReader reader;
    reader.plain_ = std::move(bytes);
    return WavReader::parse(std::move(reader));
}

// Samples come in file order, so with several channels successive calls go through the channels of
// a frame. Nothing is returned for float or 32-bit data and at the end of the range; a single byte
// left over in 16-bit data also ends it, without moving pos_.
std::optional<std::int16_t> wav_next_sample_i16(WavReader& reader) noexcept {
    if (reader.format_.sample_format != WavSampleFormat::Integer) return std::nullopt;
    const std::size_t left = reader.end_ - reader.pos_;
    const std::uint8_t* at = reader.base() + reader.pos_;
    switch (reader.format_.bits_per_sample) {
        case 8:
            // 8-bit samples are unsigned with silence at 128: 0 becomes -32768, 128 becomes 0 and
            // 255 becomes 32512.
            if (left < 1) return std::nullopt;
            reader.pos_ += 1;
            // Re-centred and widened to the 16-bit range, so 8-bit audio is not near silence.
            return static_cast<std::int16_t>((static_cast<int>(at[0]) - 128) * 256);
        case 16:
            if (left < 2) return std::nullopt;
            reader.pos_ += 2;
            // The cast reinterprets the bits as two's complement, so 0xFFFF becomes -1.
            return static_cast<std::int16_t>(le16(at));
        default:
            return std::nullopt;
    }
}

}  // namespace dovar::storage
