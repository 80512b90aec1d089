#pragma once
// Builds dictation files in memory: SP, Grundig and QP frames from
// parameters, the stored SP forms with their carry byte, format-7 records,
// block and file headers, and the encrypted form of DS2 files. Shared by the
// tests, the fuzz seeds and the benchmarks.

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "internal.hpp"

namespace dovar::dss::encoder {

using Bytes = std::vector<std::uint8_t>;

// 42-byte frame as the SP decoders read it: little-endian words, fields most
// significant bit first; byte 40 stays 0.
SpFrame pack_sp_frame(const SpFrameParams& params);
// 41-byte frame of a plain bit string, most significant bit first.
GrundigFrame pack_grundig_frame(const SpFrameParams& params);

// The 40 stored bytes of a short frame (the inverse of unswap_sp_frame at
// parity 1); its byte 1 travels in byte 40 of the full frame before it.
std::array<std::uint8_t, 40> store_short_frame(const SpFrame& frame);

// Random parameters; adaptive gain indices stay at or below the limit (15
// keeps every codec's adaptive gain below 1.0).
SpFrameParams random_sp_params(std::mt19937_64& rng, unsigned max_adaptive_gain = 31);

// A file and the frames its demultiplexer has to give back.
template <class Frame>
struct Encoded {
    Bytes file;
    std::vector<Frame> frames;
};

// One SP frame as stored: 42 bytes at parity 0, 40 at parity 1, and the
// frame the demultiplexer rebuilds from it.
struct StoredSpFrame {
    Bytes bytes;
    unsigned parity = 0;
    SpFrame expected{};
};

// DSS SP. Frames run on across blocks unless a block is ended early.
class DssWriter {
public:
    // header_blocks: byte 0 of the file (2 or 3).
    explicit DssWriter(unsigned header_blocks = 2, unsigned first_parity = 0);

    void add_frame(const SpFrame& frame);
    // Pads the rest of the block; the next block starts its first frame
    // after `lead` filler bytes. Only for blocks whose frames all fit by the
    // 42-byte rule; returns false otherwise.
    bool end_block(std::size_t lead = 0);
    // Fills the rest of the block and one block without frames; the next
    // frame starts a new block at offset 0 with the carry reset. The block
    // must pass the fits rule or hold only the tail of a frame from the
    // block before; returns false otherwise.
    bool empty_block();
    // Completes the last block with zeros.
    Encoded<SpFrame> build() const;

private:
    struct Op {
        enum Kind { Frame, EndBlock, Empty } kind;
        SpFrame frame{};
        std::size_t lead = 0;
    };
    struct Start {
        std::size_t pos;
        unsigned parity;
    };
    struct Layout {
        std::vector<StoredSpFrame> stored;
        std::vector<Start> starts;
        Bytes stream;
    };
    Layout layout() const;
    bool closable(bool tail_allowed) const;

    unsigned header_blocks_;
    unsigned first_parity_;
    std::vector<Op> ops_;
};

struct Ds2Options {
    std::uint8_t byte0 = 3;            // 1, 3 or 7
    std::size_t header_len = 1536;     // byte 0 = 7 only
    std::uint8_t mode = 0;             // block byte 4
    unsigned first_parity = 0;         // bit 7 of the first block's byte 0 (not for byte 0 = 7)
};

// DS2 SP: frames back to back from the first block's payload.
Encoded<SpFrame> ds2_sp_file(std::span<const SpFrame> frames, const Ds2Options& options = {});

// Grundig SP: 328-bit frames across blocks.
class GrundigWriter {
public:
    explicit GrundigWriter(std::size_t first_start = 0);
    void add_frame(const GrundigFrame& frame);
    // The next frame starts `start` bits into the next block (or this one
    // when nothing of it is used yet).
    void next_block(std::size_t start);
    Encoded<GrundigFrame> build() const;

private:
    std::vector<std::uint8_t> bits_;  // one entry per payload bit, all blocks
    std::vector<std::size_t> starts_;
    std::vector<GrundigFrame> frames_;
    std::size_t pos_ = 0;
};

// Convenience: `count` random frames in the given layout.
std::vector<SpFrameParams> random_frames(std::mt19937_64& rng, std::size_t count, unsigned max_adaptive_gain = 31);
Encoded<SpFrame> dss_file(std::span<const SpFrameParams> frames, unsigned header_blocks = 2, unsigned first_parity = 0);
Encoded<SpFrame> ds2_sp_file(std::span<const SpFrameParams> frames, const Ds2Options& options = {});
Encoded<GrundigFrame> grundig_file(std::span<const SpFrameParams> frames, std::size_t first_start = 0);

// A file of `bytes` with a byte-0 = 7 DS2 header (the remainder zero).
Bytes ds2_format7_header(std::size_t header_len);

// ---------------------------------------------------------------------------
// DS2 QP

// 56 bytes: 16 reflection indices and four subframes, 442 bits.
Bytes pack_qp_frame(const QpFrameParams& params);
// Adaptive gain indices stay at or below the limit (43 keeps them below 1.0).
QpFrameParams random_qp_params(std::mt19937_64& rng, unsigned max_adaptive_gain = 63);

// A format-7 record: the selector, 69 bits of reflection indices (the last
// one 2 bits wide), then four subframes (56 bytes) or four 5-bit noise gains
// (12 bytes).
struct Format7Record {
    bool full = false;
    std::array<std::uint8_t, 16> reflection_index{};
    std::array<QpSubframeParams, 4> subframes{};
    std::array<std::uint8_t, 4> gains{};
};
Bytes pack_format7_record(const Format7Record& record);
Format7Record random_format7_record(std::mt19937_64& rng, bool full, unsigned max_adaptive_gain = 63);

// DS2 QP files: mode 6 (56-byte frames) or mode 7 (format-7 records).
class QpWriter {
public:
    // `first`: payload offset of the first unit in block 0 (even). byte0 7
    // writes a variable-length header of `header_len` bytes.
    explicit QpWriter(std::uint8_t mode = 6, std::size_t first = 0, std::uint8_t byte0 = 3,
                      std::size_t header_len = 1536);

    // A 56-byte frame (mode 6) or a packed record (mode 7); units run on
    // across block borders.
    void add(const Bytes& unit);
    // Mode 6: the next frame starts a new segment `lead` bytes into the next
    // block no frame touches. Mode 7: the rest of the block stays unused, one
    // block without records closes the group, and the next record starts
    // `lead` bytes into the block after.
    void gap(std::size_t lead = 0);

    struct Built {
        Bytes file;
        // The units per segment (mode 6) or per group (mode 7).
        std::vector<std::vector<Bytes>> runs;
    };
    Built build() const;

private:
    std::uint8_t mode_;
    std::uint8_t byte0_;
    std::size_t header_len_;
    std::size_t pos_;
    std::vector<std::size_t> starts_;
    std::vector<Bytes> units_;
    std::vector<std::size_t> run_begins_{0};
    std::vector<std::size_t> empty_blocks_;
};

// Mode-6 file of the frames in one segment; format-7 file of the records in
// one group.
QpWriter::Built qp_file(std::span<const QpFrameParams> frames, std::size_t first = 0);
QpWriter::Built format7_file(std::span<const Format7Record> records, std::size_t first = 0);

// ---------------------------------------------------------------------------
// Password-protected DS2

struct EncryptedFile {
    Bytes file;
    // What decryption gives back: the input with the magic 0x03 "ds2" and
    // the key mode, mask and descriptor in its header.
    Bytes plain;
};

// `plain` is a DS2 file with a 1536-byte header; key_mode 1 or 2. Blocks are
// pair-swapped, their chunks encrypted under the chained chunk keys, and
// swapped back; an incomplete last block stays as it is.
EncryptedFile encrypt_ds2(const Bytes& plain, std::span<const std::uint8_t> password, unsigned key_mode,
                          const std::array<std::uint8_t, 16>& mask);

// The descriptor the header stores for a password and mask.
std::uint16_t ds2_descriptor(std::span<const std::uint8_t> password, unsigned key_mode,
                             const std::array<std::uint8_t, 16>& mask);

}  // namespace dovar::dss::encoder
