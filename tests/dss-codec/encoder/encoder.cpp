/*
 * Builds test input for the decoders: packs parameters into bits, lays the frames out in a payload
 * stream, cuts that into blocks with headers, and returns the file together with the frames a
 * decoder should give back. SP frames for the DSS and DS2 files first pass through store_sp, which
 * alternates full and short forms and adjusts the expected frames to what storage keeps. The
 * random functions supply parameters from a caller's generator, so a seed fixes the result.
 * encrypt_ds2 comes last and works on a finished file.
 */
#include "encoder.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace dovar::dss::encoder {

namespace {

// Writes fields most significant bit first into 16-bit little-endian words.
class WordBitWriter {
public:
    explicit WordBitWriter(std::span<std::uint8_t> out) : out_(out) {}
    // Takes the low n bits of value; higher bits are dropped silently. Stream bit 0 lands in bit 7
    // of byte 1 and stream bit 8 in bit 7 of byte 0, because the low byte of each word comes
    // first.
    void write(std::uint64_t value, unsigned n) {
        for (unsigned i = n; i-- > 0; ++bit_) {
            // Zero bits are skipped, not cleared, so the buffer must be zeroed beforehand. The
            // loop header still advances bit_.
            if (((value >> i) & 1u) == 0) continue;
            const std::size_t word = bit_ / 16;
            const unsigned in_word = 15 - static_cast<unsigned>(bit_ % 16);
            const std::size_t byte = 2 * word + (in_word >= 8 ? 1 : 0);
            out_[byte] |= static_cast<std::uint8_t>(1u << (in_word % 8));
        }
    }

private:
    std::span<std::uint8_t> out_;
    std::size_t bit_ = 0;
};

// Same interface as WordBitWriter but with bytes in stream order: bit 0 goes to bit 7 of byte 0,
// bit 8 to bit 7 of byte 1. It also only sets bits and needs a zeroed buffer.
class PlainBitWriter {
public:
    explicit PlainBitWriter(std::span<std::uint8_t> out) : out_(out) {}
    void write(std::uint64_t value, unsigned n) {
        for (unsigned i = n; i-- > 0; ++bit_)
            if (((value >> i) & 1u) != 0) out_[bit_ / 8] |= static_cast<std::uint8_t>(0x80u >> (bit_ % 8));
    }

private:
    std::span<std::uint8_t> out_;
    std::size_t bit_ = 0;
};

// The field order and widths shared by both SP packings; only the writer's bit order differs. A
// subframe takes 5 + 31 + 6 bits plus 3 per pulse, and the pitch code for the whole frame follows
// the last subframe.
template <class Writer>
void write_params(Writer& w, const SpFrameParams& p) {
    for (std::size_t i = 0; i < 14; ++i) w.write(p.filter[i], SP_FILTER_BITS[i]);
    for (const auto& s : p.subframes) {
        w.write(s.adaptive_gain, 5);
        w.write(s.pulse_index, 31);
        w.write(s.fixed_gain, 6);
        for (auto v : s.pulse) w.write(v, 3);
    }
    w.write(p.pitch_code, 24);
}

void put_block_header(Bytes& file, std::size_t at, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2,
                      std::uint8_t b3, std::uint8_t b4, std::uint8_t b5) {
    file[at] = b0;
    file[at + 1] = b1;
    file[at + 2] = b2;
    file[at + 3] = b3;
    file[at + 4] = b4;
    file[at + 5] = b5;
}

// Byte 1 of an SP block header for a first frame at payload offset `first`.
std::uint8_t sp_position_byte(std::size_t first, unsigned parity) {
    // The position counts 16-bit words from the start of the block, whose six header bytes make
    // the 3. One is taken off for a short frame: offset 42 with parity 1 gives 21 + 3 - 1 = 23.
    return static_cast<std::uint8_t>(first / 2 + 3 - parity);
}

// The tag must have at least three characters and length must be at least 4. Bytes after the tag
// stay zero.
Bytes file_header(std::uint8_t byte0, const char* tag, std::size_t length) {
    Bytes h(length, 0);
    h[0] = byte0;
    h[1] = static_cast<std::uint8_t>(tag[0]);
    h[2] = static_cast<std::uint8_t>(tag[1]);
    h[3] = static_cast<std::uint8_t>(tag[2]);
    return h;
}

}  // namespace

SpFrame pack_sp_frame(const SpFrameParams& params) {
    // The braces zero the frame, which the writer relies on since it only sets bits.
    SpFrame f{};
    WordBitWriter w(f);
    write_params(w, params);
    return f;
}

GrundigFrame pack_grundig_frame(const SpFrameParams& params) {
    GrundigFrame f{};
    PlainBitWriter w(f);
    write_params(w, params);
    return f;
}

// Keeps the even bytes 0 to 38 and the odd bytes 3 to 41, interleaved: s[0] = f[3], s[1] = f[0],
// s[2] = f[5], s[3] = f[2]. Bytes 1 and 40 are left out, and store_sp deals with both.
std::array<std::uint8_t, 40> store_short_frame(const SpFrame& f) {
    std::array<std::uint8_t, 40> s{};
    for (std::size_t j = 0; j < 40; j += 2) s[j] = f[j + 3];
    for (std::size_t j = 1; j < 40; j += 2) s[j] = f[j - 1];
    return s;
}

SpFrameParams random_sp_params(std::mt19937_64& rng, unsigned max_adaptive_gain) {
    // Each call takes one draw from rng, so reordering the fields below changes the frames a given
    // seed produces. The mask needs n below 64.
    auto bits = [&](unsigned n) { return static_cast<std::uint32_t>(rng() & ((std::uint64_t{1} << n) - 1)); };
    SpFrameParams p;
    for (std::size_t i = 0; i < 14; ++i) p.filter[i] = static_cast<std::uint8_t>(bits(SP_FILTER_BITS[i]));
    for (auto& s : p.subframes) {
        // The limit is inclusive and capped at the field's largest value: 31 or more leaves the
        // full range, 0 forces gain index 0.
        s.adaptive_gain = bits(5) % (std::min(max_adaptive_gain, 31u) + 1);
        // All 31-bit values can occur; unlike the QP index, this one is not reduced to the number
        // of combinations.
        s.pulse_index = bits(31);
        s.fixed_gain = bits(6);
        for (auto& v : s.pulse) v = static_cast<std::uint8_t>(bits(3));
    }
    p.pitch_code = bits(24);
    return p;
}

std::vector<SpFrameParams> random_frames(std::mt19937_64& rng, std::size_t count, unsigned max_adaptive_gain) {
    std::vector<SpFrameParams> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(random_sp_params(rng, max_adaptive_gain));
    return out;
}

// ---------------------------------------------------------------------------
// SP storage shared by DSS and DS2: frames alternate between the full form
// and the short form, whose byte 1 rides in byte 40 of the full frame before.

namespace {

// `reset_before[i]`: the carry is cleared before frame i.
std::vector<StoredSpFrame> store_sp(std::span<const SpFrame> frames, unsigned first_parity,
                               const std::vector<bool>& reset_before) {
    // Works on the whole list at once because a short frame writes back into the full frame before
    // it. The bytes to store and the frame to expect are kept apart, as the carry shows up only in
    // the stored bytes.
    std::vector<StoredSpFrame> out(frames.size());
    unsigned parity = first_parity;
    // Index of the full frame whose byte 40 holds the carry, or -1 when there is none, as at the
    // start and after a reset.
    std::ptrdiff_t last_full = -1;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The list may be shorter than the frames; an empty one means no resets. Parity keeps
        // alternating across a reset.
        if (i < reset_before.size() && reset_before[i]) last_full = -1;
        StoredSpFrame& s = out[i];
        s.parity = parity;
        s.expected = frames[i];
        // Byte 40 is expected as zero in both forms: the full form uses it for the carry and the
        // short form has no room for it.
        s.expected[40] = 0;
        if (parity == 0) {
            s.bytes.assign(s.expected.begin(), s.expected.end());
            last_full = static_cast<std::ptrdiff_t>(i);
        } else {
            auto stored = store_short_frame(s.expected);
            s.bytes.assign(stored.begin(), stored.end());
            if (last_full >= 0) {
                // Byte 40 of a full frame is read by every short frame up to
                // the next full one; the first short frame sets it.
                std::uint8_t& carry = out[static_cast<std::size_t>(last_full)].bytes[40];
                // For a full frame A followed by a short frame B, A's stored byte 40 becomes B[1],
                // while the expected A keeps 0 there because its bytes were copied earlier.
                if (i == static_cast<std::size_t>(last_full) + 1) carry = s.expected[1];
                s.expected[1] = carry;
            } else {
                // With no full frame to carry it, byte 1 is lost and must be expected as zero.
                s.expected[1] = 0;
            }
        }
        parity ^= 1u;
    }
    return out;
}

// The stream padded to whole blocks; how many blocks that is (at least one).
std::size_t pad_to_blocks(Bytes& stream) {
    // Rounds up, so a stream that ends exactly on a border gets no extra block, while an empty
    // stream still gets one.
    const std::size_t blocks = std::max<std::size_t>(1, (stream.size() + PAYLOAD_BYTES - 1) / PAYLOAD_BYTES);
    stream.resize(blocks * PAYLOAD_BYTES, 0);
    return blocks;
}

// The file and what a decoder should give for each stored frame.
Encoded<SpFrame> encoded_sp(Bytes file, const std::vector<StoredSpFrame>& stored) {
    Encoded<SpFrame> out;
    out.file = std::move(file);
    for (const auto& st : stored) out.frames.push_back(st.expected);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// DSS

DssWriter::DssWriter(unsigned header_blocks, unsigned first_parity)
    : header_blocks_(header_blocks), first_parity_(first_parity) {}

// Operations are only recorded here; layout() replays them, because the stored form of a frame
// depends on its neighbours.
void DssWriter::add_frame(const SpFrame& frame) { ops_.push_back({Op::Frame, frame, 0}); }

// Tells whether the current block can be ended after the last operation. It replays the full
// layout on each call, so the cost grows with the number of operations.
bool DssWriter::closable(bool tail_allowed) const {
    const Layout l = layout();
    // Nothing to close: no frame was added yet, or the last operation already ended a block.
    if (l.starts.empty() || (!ops_.empty() && ops_.back().kind != Op::Frame)) return true;
    const auto& last = l.starts.back();
    const std::size_t block = last.pos / PAYLOAD_BYTES;
    const std::size_t end = last.pos + stored_sp_size(last.parity);
    // A frame that ran into the next block leaves a block that starts no
    // frame: the demultiplexer then resets the carry, as after an empty block.
    if ((end - 1) / PAYLOAD_BYTES != block) return tail_allowed;
    // Walks back over the frames that start in the last frame's block, counting them and finding
    // the earliest start.
    std::size_t n = 0;
    std::size_t first = last.pos;
    for (auto it = l.starts.rbegin(); it != l.starts.rend() && it->pos / PAYLOAD_BYTES == block; ++it, ++n)
        first = it->pos;
    // Each frame is counted with 42 bytes, although a short one stores 40, so the block must have
    // room for n full frames. Three frames from offset 2 need 2 + 126 = 128 bytes.
    return first - block * PAYLOAD_BYTES + 42 * n <= PAYLOAD_BYTES;
}

// Ends the block after a frame; the next frame then starts `lead` bytes into the following block.
// Returns false and records nothing if the last operation is not a frame, or if that frame crosses
// into the next block or fails the room check.
bool DssWriter::end_block(std::size_t lead) {
    if (ops_.empty() || ops_.back().kind != Op::Frame || !closable(false)) return false;
    ops_.push_back({Op::EndBlock, {}, lead});
    return true;
}

// Adds a whole block without frames, which also resets the carry for the next frame. Unlike
// end_block it accepts a frame that crossed the border, and it can be called first or repeatedly.
bool DssWriter::empty_block() {
    if (!closable(true)) return false;
    ops_.push_back({Op::Empty, {}, 0});
    return true;
}

// Two passes over the operations: the first gathers the frames and resets for store_sp, the second
// places the stored bytes. The second must see the same frames in the same order, as f indexes the
// result of the first.
DssWriter::Layout DssWriter::layout() const {
    Layout l;
    std::vector<SpFrame> frames;
    std::vector<bool> reset_before;
    bool reset_pending = false;
    for (const Op& op : ops_) {
        if (op.kind == Op::Frame) {
            frames.push_back(op.frame);
            reset_before.push_back(reset_pending);
            reset_pending = false;
        } else if (op.kind == Op::Empty) {
            // Held until the next frame, so several empty blocks in a row cause one reset. For
            // frame, empty, frame the flags are false, true. EndBlock leaves the carry alone.
            reset_pending = true;
        }
    }
    l.stored = store_sp(frames, first_parity_, reset_before);
    // The stream size rounded up to a block border; a size already on a border is returned as it
    // is.
    auto next_block_start = [&]() { return (l.stream.size() + PAYLOAD_BYTES - 1) / PAYLOAD_BYTES * PAYLOAD_BYTES; };
    std::size_t f = 0;
    for (const Op& op : ops_) {
        if (op.kind == Op::Frame) {
            l.starts.push_back({l.stream.size(), l.stored[f].parity});
            l.stream.insert(l.stream.end(), l.stored[f].bytes.begin(), l.stored[f].bytes.end());
            ++f;
        } else if (op.kind == Op::EndBlock) {
            // Fills the rest of the block and the lead with a nonzero pattern, so a decoder that
            // reads frames from there does not get plain zeros.
            l.stream.resize(next_block_start() + op.lead, 0xA5);
        } else {
            l.stream.resize(next_block_start() + PAYLOAD_BYTES, 0x5A);
        }
    }
    return l;
}

// Leaves the writer unchanged, so more frames can be added and build() called again.
Encoded<SpFrame> DssWriter::build() const {
    Layout l = layout();
    auto& stream = l.stream;
    const auto& starts = l.starts;
    const auto& stored = l.stored;
    const std::size_t blocks = pad_to_blocks(stream);

    // Byte 0 states the header length in 512-byte units, matching the length given here.
    Bytes file = file_header(static_cast<std::uint8_t>(header_blocks_), "dss", header_blocks_ * 512);
    const std::size_t header = file.size();
    file.resize(header + blocks * BLOCK_BYTES, 0);
    std::size_t s = 0;
    for (std::size_t k = 0; k < blocks; ++k) {
        const std::size_t begin = k * PAYLOAD_BYTES;
        const std::size_t end = begin + PAYLOAD_BYTES;
        while (s < starts.size() && starts[s].pos < begin) ++s;
        std::size_t n = 0;
        while (s + n < starts.size() && starts[s + n].pos < end) ++n;
        std::uint8_t b0 = 0;
        std::uint8_t b1 = 0;
        // Only frames that start in this block are counted; one that merely ends here belongs to
        // the block before.
        if (n > 0) {
            b0 = static_cast<std::uint8_t>(starts[s].parity << 7);
            b1 = sp_position_byte(starts[s].pos - begin, starts[s].parity);
        } else {
            // Without frames: the parity of the next frame, and `first` at
            // the end of the tail that a frame from the block before left.
            const unsigned parity = s < starts.size() ? starts[s].parity : 0;
            std::size_t tail = 0;
            if (s > 0) {
                // If a 42-byte frame starts 10 bytes before the border, the tail is 32; with a
                // short frame next, the position byte is 16 + 3 - 1 = 18.
                const std::size_t prev_end = starts[s - 1].pos + stored_sp_size(starts[s - 1].parity);
                if (prev_end > begin) tail = prev_end - begin;
            }
            b0 = static_cast<std::uint8_t>(parity << 7);
            b1 = sp_position_byte(tail, parity);
        }
        put_block_header(file, header + k * BLOCK_BYTES, b0, b1, static_cast<std::uint8_t>(n), 0, 0, 0);
        std::copy(stream.begin() + static_cast<std::ptrdiff_t>(begin), stream.begin() + static_cast<std::ptrdiff_t>(end),
                  file.begin() + static_cast<std::ptrdiff_t>(header + k * BLOCK_BYTES + BLOCK_HEADER_BYTES));
        // Moves on to the first frame starting in a later block. In blocks without frames n is 0,
        // so s keeps pointing at the next frame.
        s += n;
    }
    return encoded_sp(std::move(file), stored);
}

Encoded<SpFrame> dss_file(std::span<const SpFrameParams> frames, unsigned header_blocks, unsigned first_parity) {
    DssWriter w(header_blocks, first_parity);
    for (const auto& p : frames) w.add_frame(pack_sp_frame(p));
    return w.build();
}

// ---------------------------------------------------------------------------
// DS2

Bytes ds2_format7_header(std::size_t header_len) { return file_header(7, "ds2", header_len); }

// Lays frames back to back and lets them cross block borders. With byte0 of 7 the block header has
// no parity, so the sequence always begins with a full frame and o.first_parity is ignored;
// o.header_len counts only in that case.
Encoded<SpFrame> ds2_sp_file(std::span<const SpFrame> frames, const Ds2Options& o) {
    const bool format7 = o.byte0 == 7;
    const unsigned first_parity = format7 ? 0 : o.first_parity;
    // No resets are passed, so the carry runs through the whole file.
    std::vector<StoredSpFrame> stored = store_sp(frames, first_parity, {});
    Bytes stream;
    std::vector<std::size_t> starts;
    for (const auto& s : stored) {
        starts.push_back(stream.size());
        stream.insert(stream.end(), s.bytes.begin(), s.bytes.end());
    }
    const std::size_t blocks = pad_to_blocks(stream);

    Bytes file = format7 ? ds2_format7_header(o.header_len) : file_header(o.byte0, "ds2", DS2_HEADER_BYTES);
    const std::size_t header = file.size();
    file.resize(header + blocks * BLOCK_BYTES, 0);
    std::size_t s = 0;
    for (std::size_t k = 0; k < blocks; ++k) {
        const std::size_t begin = k * PAYLOAD_BYTES;
        std::size_t n = 0;
        while (s + n < starts.size() && starts[s + n] < begin + PAYLOAD_BYTES) ++n;
        // Parity of the first frame starting here, or of the next one if none does; 0 after the
        // last frame.
        const unsigned parity = s < stored.size() ? stored[s].parity : 0;
        // Word position including the three header words, without the parity correction that
        // sp_position_byte makes. A block in which no frame starts gets 0.
        const std::uint8_t b1 = n > 0 ? static_cast<std::uint8_t>((starts[s] - begin) / 2 + 3) : 0;
        if (format7) {
            put_block_header(file, header + k * BLOCK_BYTES, 0x0F, b1, static_cast<std::uint8_t>(n), 0xFF, o.mode, 0xFF);
        } else {
            put_block_header(file, header + k * BLOCK_BYTES, static_cast<std::uint8_t>(parity << 7), b1,
                             static_cast<std::uint8_t>(n), 0, o.mode, 0);
        }
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(begin), PAYLOAD_BYTES,
                    file.begin() + static_cast<std::ptrdiff_t>(header + k * BLOCK_BYTES + BLOCK_HEADER_BYTES));
        s += n;
    }
    return encoded_sp(std::move(file), stored);
}

Encoded<SpFrame> ds2_sp_file(std::span<const SpFrameParams> frames, const Ds2Options& options) {
    std::vector<SpFrame> packed;
    packed.reserve(frames.size());
    for (const auto& p : frames) packed.push_back(pack_sp_frame(p));
    return ds2_sp_file(std::span<const SpFrame>(packed), options);
}

// ---------------------------------------------------------------------------
// Grundig

GrundigWriter::GrundigWriter(std::size_t first_start) : pos_(first_start) {}

// Positions count bits, and bits_ holds one entry per bit, so frames need not start on a byte and
// may cross blocks. Any gap before pos_ is filled with zeros by the resize.
void GrundigWriter::add_frame(const GrundigFrame& frame) {
    starts_.push_back(pos_);
    frames_.push_back(frame);
    bits_.resize(std::max(bits_.size(), pos_ + GRUNDIG_FRAME_BITS), 0);
    for (std::size_t m = 0; m < GRUNDIG_FRAME_BITS; ++m) bits_[pos_ + m] = (frame[m / 8] >> (7 - m % 8)) & 1u;
    pos_ += GRUNDIG_FRAME_BITS;
}

// Moves to `start` bits into the next block, unless pos_ is already on a border: then that block
// is used. With P payload bits per block, pos_ = P leads to P + start, and pos_ = P + 1 to 2P +
// start.
void GrundigWriter::next_block(std::size_t start) {
    const std::size_t used = pos_ % GRUNDIG_PAYLOAD_BITS;
    const std::size_t block_begin = pos_ - used;
    const bool fresh = used == 0 && (starts_.empty() || starts_.back() + GRUNDIG_FRAME_BITS <= block_begin);
    pos_ = (fresh ? block_begin : block_begin + GRUNDIG_PAYLOAD_BITS) + start;
}

Encoded<GrundigFrame> GrundigWriter::build() const {
    // At least one bit is assumed, so a writer without frames still gives one block.
    const std::size_t total_bits = std::max(bits_.size(), std::size_t{1});
    const std::size_t blocks = (total_bits + GRUNDIG_PAYLOAD_BITS - 1) / GRUNDIG_PAYLOAD_BITS;
    Bytes file = file_header(6, "dss", 3072);
    const std::size_t header = file.size();
    file.resize(header + blocks * BLOCK_BYTES, 0);
    std::size_t s = 0;
    for (std::size_t k = 0; k < blocks; ++k) {
        const std::size_t begin = k * GRUNDIG_PAYLOAD_BITS;
        std::size_t n = 0;
        while (s + n < starts_.size() && starts_[s + n] < begin + GRUNDIG_PAYLOAD_BITS) ++n;
        const std::size_t at = header + k * BLOCK_BYTES;
        if (n > 0) {
            // The position counts bits from the start of the block, 48 of them for the header. The
            // low four bits go to the upper half of byte 0 and the rest to byte 1: offset 100
            // gives 148, stored as 0x40 and 9.
            const std::size_t code = starts_[s] - begin + 48;
            put_block_header(file, at, static_cast<std::uint8_t>((code % 16) << 4), static_cast<std::uint8_t>(code / 16),
                             static_cast<std::uint8_t>(n), 0, 0, 0);
        } else {
            // A block without frame starts gets the code 48, the same as for offset 0, with a
            // count of 0.
            put_block_header(file, at, 0, 3, 0, 0, 0, 0);
        }
        for (std::size_t i = 0; i < GRUNDIG_PAYLOAD_BITS && begin + i < bits_.size(); ++i) {
            if (!bits_[begin + i]) continue;
            // The payload uses the word order of WordBitWriter even though the frames were packed
            // in plain order: bit 0 goes to bit 7 of payload byte 1.
            const std::size_t byte = at + BLOCK_HEADER_BYTES + 2 * (i / 16) + ((15 - i % 16) >= 8 ? 1 : 0);
            file[byte] |= static_cast<std::uint8_t>(1u << ((15 - i % 16) % 8));
        }
        s += n;
    }
    return {std::move(file), frames_};
}

Encoded<GrundigFrame> grundig_file(std::span<const SpFrameParams> frames, std::size_t first_start) {
    GrundigWriter w(first_start);
    for (const auto& p : frames) w.add_frame(pack_grundig_frame(p));
    return w.build();
}

// ---------------------------------------------------------------------------
// DS2 QP

namespace {

// Shared by QP frames and full format 7 records. A subframe takes 8 + 6 + 40 + 6 bits plus 3 per
// pulse.
void write_qp_subframes(WordBitWriter& w, const std::array<QpSubframeParams, 4>& subframes) {
    for (const auto& s : subframes) {
        w.write(s.lag_code, 8);
        w.write(s.adaptive_gain, 6);
        w.write(s.pulse_index, 40);
        w.write(s.fixed_gain, 6);
        for (auto p : s.pulse) w.write(p, 3);
    }
}

QpSubframeParams random_qp_subframe(std::mt19937_64& rng, unsigned max_adaptive_gain) {
    auto bits = [&](unsigned n) { return rng() & ((std::uint64_t{1} << n) - 1); };
    QpSubframeParams s;
    s.lag_code = static_cast<std::uint32_t>(bits(8));
    s.adaptive_gain = static_cast<std::uint32_t>(bits(6) % (std::min(max_adaptive_gain, 63u) + 1));
    // The remainder keeps the index a valid combination number.
    s.pulse_index = bits(40) % QP_COMBINATIONS;
    s.fixed_gain = static_cast<std::uint32_t>(bits(6));
    for (auto& p : s.pulse) p = static_cast<std::uint8_t>(bits(3));
    return s;
}

}  // namespace

Bytes pack_qp_frame(const QpFrameParams& p) {
    Bytes f(QP_FRAME_BYTES, 0);
    WordBitWriter w(f);
    // Reflection indices come first, each with the width from its table entry; random_qp_params
    // masks with the same widths, so its values survive packing.
    for (std::size_t i = 0; i < 16; ++i) w.write(p.reflection_index[i], QP_REFLECTION_BITS[i]);
    write_qp_subframes(w, p.subframes);
    return f;
}

QpFrameParams random_qp_params(std::mt19937_64& rng, unsigned max_adaptive_gain) {
    QpFrameParams p;
    for (std::size_t i = 0; i < 16; ++i)
        p.reflection_index[i] = static_cast<std::uint8_t>(rng() & ((1u << QP_REFLECTION_BITS[i]) - 1));
    for (auto& s : p.subframes) s = random_qp_subframe(rng, max_adaptive_gain);
    return p;
}

// Packs either a full record with subframes or a short one with gains only; fields of the other
// kind are ignored. The leading bit tells them apart and, in word order, sits in bit 7 of byte 1.
Bytes pack_format7_record(const Format7Record& r) {
    Bytes f(r.full ? QP_FRAME_BYTES : QP_SHORT_RECORD_BYTES, 0);
    WordBitWriter w(f);
    w.write(r.full ? 1 : 0, 1);
    // The last index is written with 2 bits whatever its table entry says. random_format7_record
    // uses the same widths, and the two must change together.
    for (std::size_t i = 0; i < 16; ++i) w.write(r.reflection_index[i], i == 15 ? 2 : QP_REFLECTION_BITS[i]);
    if (r.full) {
        write_qp_subframes(w, r.subframes);
    } else {
        for (auto g : r.gains) w.write(g, 5);
    }
    return f;
}

Format7Record random_format7_record(std::mt19937_64& rng, bool full, unsigned max_adaptive_gain) {
    Format7Record r;
    r.full = full;
    for (std::size_t i = 0; i < 16; ++i) {
        const unsigned bits = i == 15 ? 2 : QP_REFLECTION_BITS[i];
        r.reflection_index[i] = static_cast<std::uint8_t>(rng() & ((1u << bits) - 1));
    }
    if (full) {
        for (auto& s : r.subframes) s = random_qp_subframe(rng, max_adaptive_gain);
    } else {
        // 31 masks to the 5 bits that a gain takes in a short record.
        for (auto& g : r.gains) g = static_cast<std::uint8_t>(rng() & 31);
    }
    return r;
}

// The given header length counts only when byte0 is 7; otherwise the fixed DS2 header size is
// used.
QpWriter::QpWriter(std::uint8_t mode, std::size_t first, std::uint8_t byte0, std::size_t header_len)
    : mode_(mode), byte0_(byte0), header_len_(byte0 == 7 ? header_len : DS2_HEADER_BYTES), pos_(first) {}

// Units follow each other without padding and may cross a block border.
void QpWriter::add(const Bytes& unit) {
    starts_.push_back(pos_);
    units_.push_back(unit);
    pos_ += unit.size();
}

// Breaks the stream so that the next unit starts a new run, `lead` bytes into a block. With P
// payload bytes per block and pos_ = P, mode 6 goes to 2P for lead 0 but to P + 4 for lead 4.
// Other modes leave block 1 empty and go to 2P + lead.
void QpWriter::gap(std::size_t lead) {
    // The first block no byte of a unit lies in.
    std::size_t block = (pos_ + PAYLOAD_BYTES - 1) / PAYLOAD_BYTES;
    if (mode_ == 6) {
        // A frame right at the border would look contiguous: skip a block.
        if (pos_ % PAYLOAD_BYTES == 0 && lead == 0) ++block;
    } else {
        empty_blocks_.push_back(block);
        ++block;
    }
    pos_ = PAYLOAD_BYTES * block + lead;
    // Index of the first unit after the gap; build() cuts the units into runs at these points.
    run_begins_.push_back(units_.size());
}

QpWriter::Built QpWriter::build() const {
    const std::size_t end = std::max<std::size_t>(pos_, 1);
    std::size_t blocks = (end + PAYLOAD_BYTES - 1) / PAYLOAD_BYTES;
    // A gap at the end has no unit after it, so its empty block has to be counted explicitly.
    for (std::size_t b : empty_blocks_) blocks = std::max(blocks, b + 1);
    Bytes stream(blocks * PAYLOAD_BYTES, 0);
    for (std::size_t i = 0; i < units_.size(); ++i)
        std::copy(units_[i].begin(), units_[i].end(), stream.begin() + static_cast<std::ptrdiff_t>(starts_[i]));

    Bytes file = byte0_ == 7 ? ds2_format7_header(header_len_) : file_header(byte0_, "ds2", DS2_HEADER_BYTES);
    const std::size_t header = file.size();
    file.resize(header + blocks * BLOCK_BYTES, 0);
    std::size_t s = 0;
    for (std::size_t k = 0; k < blocks; ++k) {
        const std::size_t begin = k * PAYLOAD_BYTES;
        std::size_t n = 0;
        while (s + n < starts_.size() && starts_[s + n] < begin + PAYLOAD_BYTES) ++n;
        std::uint8_t b1 = 0;
        if (n > 0) {
            const std::size_t offset = starts_[s] - begin;
            // In format 7 a record that follows one running over the border
            // is found from the end of that one, not from the position byte.
            const bool after_crossing = mode_ == 7 && s > 0 && starts_[s] == starts_[s - 1] + units_[s - 1].size() &&
                                        starts_[s - 1] < begin;
            b1 = after_crossing ? 0 : static_cast<std::uint8_t>(offset / 2 + 3);
        }
        put_block_header(file, header + k * BLOCK_BYTES, 0x0F, b1, static_cast<std::uint8_t>(n), 0xFF, mode_, 0xFF);
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(begin), PAYLOAD_BYTES,
                    file.begin() + static_cast<std::ptrdiff_t>(header + k * BLOCK_BYTES + BLOCK_HEADER_BYTES));
        s += n;
    }

    Built out;
    out.file = std::move(file);
    for (std::size_t r = 0; r < run_begins_.size(); ++r) {
        const std::size_t from = run_begins_[r];
        const std::size_t to = r + 1 < run_begins_.size() ? run_begins_[r + 1] : units_.size();
        // Runs without units, as from two gaps in a row, are dropped.
        if (from < to) out.runs.emplace_back(units_.begin() + static_cast<std::ptrdiff_t>(from),
                                             units_.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return out;
}

QpWriter::Built qp_file(std::span<const QpFrameParams> frames, std::size_t first) {
    QpWriter w(6, first);
    for (const auto& p : frames) w.add(pack_qp_frame(p));
    return w.build();
}

QpWriter::Built format7_file(std::span<const Format7Record> records, std::size_t first) {
    QpWriter w(7, first);
    for (const auto& r : records) w.add(pack_format7_record(r));
    return w.build();
}

// ---------------------------------------------------------------------------
// Password-protected DS2

namespace {

// Unwraps a result or aborts. Unlike assert, this check also stays active in builds with NDEBUG.
template <class T>
T checked(Result<T> r) {
    if (!r) std::abort();
    return std::move(*r);
}

// Hashes the 16-byte block derived from password and mask: SHA-1 for key mode 1, giving 20 bytes,
// and SHA-384 for other modes, giving 48. The rest of the array stays zero. Callers take both the
// key and the descriptor from it.
std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest_of(std::span<const std::uint8_t> password, unsigned key_mode,
                                                     const std::array<std::uint8_t, 16>& mask) {
    const auto block = checked(ds2_password_block(password, mask));
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
    unsigned len = 0;
    if (EVP_Digest(block.bytes.data(), 16, md.data(), &len, key_mode == 1 ? EVP_sha1() : EVP_sha384(), nullptr) != 1)
        std::abort();
    return md;
}

}  // namespace

std::uint16_t ds2_descriptor(std::span<const std::uint8_t> password, unsigned key_mode,
                             const std::array<std::uint8_t, 16>& mask) {
    const auto md = digest_of(password, key_mode, mask);
    // The descriptor is the two digest bytes right after the key, which is 16 bytes long in mode 1
    // and 32 otherwise. Low byte first: 0x34, 0x12 gives 0x1234.
    const std::size_t at = key_mode == 1 ? 16 : 32;
    return static_cast<std::uint16_t>(md[at] | (md[at + 1] << 8));
}

// Returns the encrypted file together with its plain counterpart. Both carry the same key mode,
// mask and descriptor, so they differ only in the three tag bytes and the encrypted payload parts.
// Input shorter than the encrypted header aborts.
EncryptedFile encrypt_ds2(const Bytes& plain, std::span<const std::uint8_t> password, unsigned key_mode,
                          const std::array<std::uint8_t, 16>& mask) {
    EncryptedFile out;
    out.plain = plain;
    Bytes& p = out.plain;
    if (p.size() < ENCRYPTED_HEADER_BYTES) std::abort();
    p[0] = 0x03;
    p[1] = 'd';
    p[2] = 's';
    p[3] = '2';
    p[ENCRYPTED_KEY_MODE_AT] = static_cast<std::uint8_t>(key_mode);
    p[ENCRYPTED_KEY_MODE_AT + 1] = 0;
    std::copy(mask.begin(), mask.end(), p.begin() + ENCRYPTED_MASK_AT);
    const std::uint16_t descriptor = ds2_descriptor(password, key_mode, mask);
    p[ENCRYPTED_DESCRIPTOR_AT] = static_cast<std::uint8_t>(descriptor & 0xFF);
    p[ENCRYPTED_DESCRIPTOR_AT + 1] = static_cast<std::uint8_t>(descriptor >> 8);

    // Copied after the header fields are filled in, so that both versions contain them.
    out.file = p;
    Bytes& e = out.file;
    e[1] = 'e';
    e[2] = 'n';
    e[3] = 'c';
    const auto md = digest_of(password, key_mode, mask);
    const std::size_t key_len = key_mode == 1 ? 16 : 32;
    const AesSchedule header_schedule = checked(aes_expand_key(std::span<const std::uint8_t>(md).first(key_len)));

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher = key_len == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    // Only whole blocks are encrypted; a shorter rest at the end stays as it was.
    for (std::size_t at = ENCRYPTED_HEADER_BYTES; at + BLOCK_BYTES <= e.size(); at += BLOCK_BYTES) {
        std::span<std::uint8_t> payload = std::span<std::uint8_t>(e).subspan(at + ENCRYPTED_FIRST_BYTE, 16 * ENCRYPTED_CHUNKS);
        // The cipher works on the payload with its byte pairs swapped; the second call after the
        // chunks restores the file's byte order.
        swap_byte_pairs(payload);
        ChunkKey key;
        // Each block starts again from the digest key, so a block can be decrypted without the
        // ones before it.
        std::copy_n(md.begin(), key_len, key.key.bytes.begin());
        key.length = key_len;
        key.schedule = header_schedule;
        for (std::size_t c = 0; c < ENCRYPTED_CHUNKS; ++c) {
            int len = 0;
            auto chunk = payload.subspan(16 * c, 16);
            // The key differs for each chunk, so the cipher is set up anew every time. Padding is
            // off and chunks are exactly 16 bytes, so each is replaced in place by output of equal
            // size.
            if (EVP_EncryptInit_ex(ctx, cipher, nullptr, key.key.bytes.data(), nullptr) != 1 ||
                EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 || EVP_EncryptUpdate(ctx, chunk.data(), &len, chunk.data(), 16) != 1 ||
                len != 16)
                std::abort();
            // The next key comes from the current key's schedule, not from the data, and replaces
            // the current one only after its chunk is encrypted.
            key = checked(next_chunk_key(key.schedule));
        }
        swap_byte_pairs(payload);
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

}  // namespace dovar::dss::encoder
