/*
 * Decodes a complete recording, from a file or from memory, into samples with their format, rate
 * and damaged spans. read_file loads the bytes and dss_decode_bytes picks the route: DSS SP is
 * demultiplexed and decoded here in one go, other formats pass through a StreamingDecoder, and
 * encrypted DS2 is decrypted before that. Format detection works on the leading bytes and the
 * first block with frames, and is shared with the streaming decoder. Failures travel as DssError
 * values, built by the small factories and turned into text by fmt_dss_error.
 */
#include <cerrno>
#include <cstdio>
#include <memory>

#include "codec/dss_sp.hpp"
#include "crypto/ds2_encrypted.hpp"
#include "demux/ds2.hpp"
#include "demux/dss.hpp"
#include "dovar/dss/dss.hpp"
#include "entry.hpp"

namespace dovar::dss {

DssError DssError::io_error(std::error_code code) {
    DssError e;
    e.kind = DssErrorKind::Io;
    e.io = code;
    return e;
}

namespace {

DssError with_text(DssErrorKind kind, std::string text) {
    DssError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}

}  // namespace

DssError DssError::not_dss(std::string text) { return with_text(DssErrorKind::NotDss, std::move(text)); }
DssError DssError::not_ds2(std::string text) { return with_text(DssErrorKind::NotDs2, std::move(text)); }
DssError DssError::encrypted(std::string text) { return with_text(DssErrorKind::Encrypted, std::move(text)); }
DssError DssError::truncated(std::string text) { return with_text(DssErrorKind::Truncated, std::move(text)); }
DssError DssError::wav_write(std::string text) { return with_text(DssErrorKind::WavWrite, std::move(text)); }
DssError DssError::resample(std::string text) { return with_text(DssErrorKind::Resample, std::move(text)); }

// The meaning of `number` depends on the kind: the first byte of the input here, the bits needed
// for an exhausted bitstream, the frame index for an invalid frame.
DssError DssError::unsupported_format(std::uint8_t first_byte) {
    DssError e;
    e.kind = DssErrorKind::UnsupportedFormat;
    e.number = first_byte;
    return e;
}

DssError DssError::bitstream_exhausted(std::uint64_t needed, std::uint64_t available) {
    DssError e;
    e.kind = DssErrorKind::BitstreamExhausted;
    e.number = needed;
    e.available = available;
    return e;
}

DssError DssError::invalid_frame(std::uint64_t frame, std::string text) {
    DssError e = with_text(DssErrorKind::InvalidFrame, std::move(text));
    e.number = frame;
    return e;
}

DssError DssError::stream_finished() { DssError e;
    e.kind = DssErrorKind::StreamFinished;
    return e; }

std::string fmt_dss_error(const DssError& e) {
    switch (e.kind) {
        case DssErrorKind::Io: return "I/O error: " + e.io.message();
        case DssErrorKind::NotDss: return "not a DSS file: " + e.text;
        case DssErrorKind::NotDs2: return "not a DS2 file: " + e.text;
        case DssErrorKind::UnsupportedFormat: return "unsupported DS2 format type: " + std::to_string(e.number);
        case DssErrorKind::Encrypted: return "encrypted DS2 error: " + e.text;
        case DssErrorKind::BitstreamExhausted:
            return "bitstream exhausted: needed " + std::to_string(e.number) + " bits, " + std::to_string(e.available) +
                   " available";
        case DssErrorKind::InvalidFrame: return "invalid frame data at frame " + std::to_string(e.number) + ": " + e.text;
        case DssErrorKind::Truncated: return "truncated data: " + e.text;
        case DssErrorKind::StreamFinished: return "streaming decoder is already finished";
        case DssErrorKind::WavWrite: return "WAV write error: " + e.text;
        case DssErrorKind::Resample: return "resample error: " + e.text;
    }
    // Reached only by a kind that has no case above.
    return {};
}

DssFormat dss_detect_format(std::span<const std::uint8_t> b) noexcept {
    const std::size_t n = b.size();
    if (n < 4) return DssFormat::Unknown;
    // Any mode other than 6 and 7 counts as SP. That includes the 0 that ds2_mode_byte gives when
    // no complete block has frames yet.
    auto by_mode = [](std::uint8_t mode) {
        return mode == 7 ? DssFormat::Ds2QpFormat7 : mode == 6 ? DssFormat::Ds2Qp : DssFormat::Ds2Sp;
    };
    if (b[1] == 'd' && b[2] == 's' && b[3] == 's') {
        if (b[0] == 6) return DssFormat::GrundigSp;
        if (b[0] == 2 || b[0] == 3) return DssFormat::DssSp;
    }
    // 1540 is byte 4 of the block that follows a 1536-byte header; the size test keeps the index
    // in range.
    if (is_encrypted_magic(b)) return n > 1540 ? by_mode(b[1540]) : DssFormat::Unknown;
    if (is_ds2_magic(b) && n > 1540) {
        // A plain DS2 header can have another length, so it is looked up first. With a 1536-byte
        // header, 1541 bytes are enough to get an answer, but without a complete block that answer
        // is SP.
        const std::size_t h = ds2_header_len(b);
        if (h + 4 < n) return by_mode(ds2_mode_byte(b, h));
    }
    return DssFormat::Unknown;
}

namespace {

Result<DssDecoded> decode_dss_sp(std::span<const std::uint8_t> bytes) {
    std::vector<FrameGap> gaps;
    auto frames = demux_dss(bytes, &gaps);
    if (!frames) return fail(frames.error());
    DssDecoded out;
    out.sample_rate = sample_rate_of(DssFormat::DssSp);
    out.format = DssFormat::DssSp;
    std::uint64_t slots = 0;
    // Has to run before the reservation, because it leaves the decoded plus the silent frames in
    // `slots`: 100 frames and a gap of 5 give 105.
    note_damaged_spans(gaps, frames->size(), DSS_SP_FRAME_SAMPLES, slots, out.damaged);
    out.samples.reserve(slots * DSS_SP_FRAME_SAMPLES);
    DssSpDecoder decoder;
    (void)walk_with_gaps(
        frames->size(), gaps,
        [&](std::uint64_t n) { out.samples.insert(out.samples.end(), n * DSS_SP_FRAME_SAMPLES, 0.0); },
        [&](std::size_t i) {
            // One decoder takes the frames in file order; silent frames are written as zeros
            // without passing through it.
            DssSpSamples samples = decode_dss_sp_frame(decoder, (*frames)[i]);
            out.samples.insert(out.samples.end(), samples.begin(), samples.end());
            return true;
        });
    return out;
}

// True for a non-empty beginning of the magic, so a lone 0x03 is enough. It serves input too short
// for is_encrypted_magic.
bool starts_encrypted_magic(std::span<const std::uint8_t> b) noexcept {
    static constexpr std::uint8_t kMagic[4] = {0x03, 'e', 'n', 'c'};
    for (std::size_t i = 0; i < b.size() && i < 4; ++i)
        if (b[i] != kMagic[i]) return false;
    return !b.empty();
}

}  // namespace

namespace {

Result<void> feed_all(StreamingDecoder& decoder, std::span<const std::uint8_t> bytes, std::vector<double>& samples) {
    auto fed = decoder.feed(bytes);
    if (!fed) return fail(fed.error());
    samples.insert(samples.end(), fed->begin(), fed->end());
    return {};
}

}  // namespace

Result<DssDecoded> dss_decode_bytes(std::span<const std::uint8_t> bytes,
                                    std::optional<std::span<const std::uint8_t>> password) {
    const DssFormat detected = dss_detect_format(bytes);
    // DSS SP must leave here, since StreamingDecoder rejects it as an unsupported format.
    if (detected == DssFormat::DssSp) return decode_dss_sp(bytes);

    StreamingDecoder decoder;
    std::vector<double> samples;
    if (bytes.size() >= 4) {
        if (is_encrypted_magic(bytes)) {
            // The password matters only on this branch; for plain input it is ignored.
            if (!password) return fail(DssError::encrypted("password required for encrypted DS2 input"));
            EncryptedDs2Input input(*password);
            auto plain = feed_encrypted(input, bytes);
            if (!plain) return fail(plain.error());
            if (auto ok = feed_all(decoder, *plain, samples); !ok) return fail(ok.error());
            // Bytes still held after all input was fed mean that the input stopped inside the
            // header or, below, inside a block. A decoding error from feed_all is reported ahead
            // of either.
            if (!input.header_done() && input.header_bytes_held() > 0)
                return fail(DssError::truncated("encrypted DS2 header"));
            if (input.block_bytes_held() > 0) return fail(DssError::truncated("encrypted DS2 block"));
        } else {
            if (!is_ds2_magic(bytes) && !is_dss_magic(bytes)) return fail(DssError::unsupported_format(bytes[0]));
            if (auto ok = feed_all(decoder, bytes, samples); !ok) return fail(ok.error());
        }
    } else if (!bytes.empty()) {
        // Without this test, such a short input would be reported by finish() as an unsupported
        // format instead of a truncated one.
        if (starts_encrypted_magic(bytes)) return fail(DssError::truncated("encrypted DS2 header"));
        if (auto ok = feed_all(decoder, bytes, samples); !ok) return fail(ok.error());
    }
    // QP and Grundig recordings give all their samples here, SP only what is left over.
    auto rest = decoder.finish();
    if (!rest) return fail(rest.error());
    if (samples.empty()) {
        samples = std::move(*rest);
    } else {
        samples.insert(samples.end(), rest->begin(), rest->end());
    }

    DssFormat format = decoder.format();
    // The decoder knows no format if it was fed nothing, as with empty input. Empty input stays
    // unknown here too and ends as an unsupported format with first byte 0.
    if (format == DssFormat::Unknown) format = dss_detect_format(bytes);
    if (format == DssFormat::Unknown) return fail(DssError::unsupported_format(bytes.empty() ? 0 : bytes[0]));
    DssDecoded out;
    out.samples = std::move(samples);
    out.sample_rate = sample_rate_of(format);
    out.format = format;
    // Read after finish(), which can still add spans.
    out.damaged = decoder.damaged();
    return out;
}

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    // Cleared so that an old value is not taken for the cause of this failure; EIO stands in when
    // errno stays 0.
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return fail(DssError::io_error(std::error_code(errno ? errno : EIO, std::generic_category())));
    std::vector<std::uint8_t> bytes;
    std::error_code size_error;
    // The size only guides the reservation. If it cannot be read or the file changes, the loop
    // still reads up to the end.
    const auto size = std::filesystem::file_size(path, size_error);
    if (!size_error) bytes.reserve(static_cast<std::size_t>(size));
    std::uint8_t chunk[65536];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        bytes.insert(bytes.end(), chunk, chunk + got);
        // A short read means end of file or an error; ferror below tells them apart.
        if (got < sizeof chunk) break;
    }
    if (std::ferror(file.get())) return fail(DssError::io_error(std::error_code(errno ? errno : EIO, std::generic_category())));
    return bytes;
}

}  // namespace

Result<DssDecoded> dss_decode_file(const std::filesystem::path& path,
                                   std::optional<std::span<const std::uint8_t>> password) {
    auto bytes = read_file(path);
    if (!bytes) return fail(bytes.error());
    return dss_decode_bytes(*bytes, password);
}

}  // namespace dovar::dss
