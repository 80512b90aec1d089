/*
 * Decodes a recording that arrives in pieces of any size. StreamingDecoder holds the bytes in
 * `pending` until the format is certain, then hands them and all later input to State::process.
 * DS2 SP runs through SpDemuxState, which completes blocks, cuts frames and returns samples as it
 * goes. DS2 QP and Grundig input is only collected and is decoded by State::flush when finish() is
 * called. Damaged SP blocks become counted silent frames, and the first error is kept and returned
 * by later calls.
 */
#include "streaming.hpp"

#include <algorithm>
#include <optional>

#include "codec/frame_batch.hpp"
#include "demux/ds2.hpp"
#include "demux/grundig.hpp"

namespace dovar::dss {

Result<void> SpDemuxState::push(std::span<const std::uint8_t> bytes, std::vector<SpFrame>& frames,
                                std::vector<FrameGap>* gaps) {
    std::size_t i = 0;
    if (!header_done_) {
        // Header bytes are counted, not stored. If 1000 of 1536 have been seen and 600 arrive, 536
        // finish the header and 64 begin the first block.
        const std::size_t take = std::min(header_len_ - header_seen_, bytes.size());
        header_seen_ += take;
        i += take;
        header_done_ = header_seen_ == header_len_;
    }
    while (i < bytes.size()) {
        const std::size_t take = std::min(BLOCK_BYTES - block_fill_, bytes.size() - i);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i), take, block_.begin() + static_cast<std::ptrdiff_t>(block_fill_));
        block_fill_ += take;
        i += take;
        if (block_fill_ == BLOCK_BYTES) {
            // Only the fill level is reset; complete_block still reads the contents of `block_`.
            block_fill_ = 0;
            complete_block(frames, gaps);
            take_frames(frames);
        }
    }
    return {};
}

void SpDemuxState::complete_block(std::vector<SpFrame>& frames, std::vector<FrameGap>* gaps) {
    // Damaged blocks are numbered too, so k * PAYLOAD_BYTES is a position over all payloads of the
    // file.
    const std::size_t k = blocks_++;
    // Only the first block's parity bit is taken as it stands. After that, parity flips with each
    // frame cut and is set anew only after damage.
    if (first_block_) {
        parity_ = block_[0] >> 7;
        first_block_ = false;
    }
    const unsigned n = block_[2];
    const auto payload = std::span<const std::uint8_t>(block_).subspan(BLOCK_HEADER_BYTES);
    if (block_is_damaged(n)) {
        if (!in_gap_) {
            // The frames before it end in zeros where they run into it.
            drain(frames);
            in_gap_ = true;
            // drain must come first: it moves `frame_pos_` and `parity_` past the last good frame.
            // That frame may reach into this payload, and the lost frames are counted from its
            // end.
            gap_from_ = std::max(frame_pos_, k * PAYLOAD_BYTES);
            gap_parity_ = parity_;
            gap_blocks_ = 0;
        }
        // Each further damaged block moves the limit; its payload is dropped.
        gap_limit_ = (k + 1) * PAYLOAD_BYTES;
        ++gap_blocks_;
        return;
    }
    if (in_gap_) {
        // A block without frames holds at most the tail of a lost frame.
        if (n == 0) return;
        // Frames run back to back, so the good blocks ignore where their
        // first frame starts; after a damaged stretch it is the only anchor.
        const std::size_t offset = std::min(first_frame_offset(block_[1]), PAYLOAD_BYTES);
        // A header byte 1 of 10 gives an offset of 14, so frames resume 14 bytes into this
        // payload.
        const std::size_t resync = k * PAYLOAD_BYTES + offset;
        bool lands = false;
        const std::uint64_t silent = gap_frames(resync, lands);
        if (gaps != nullptr) add_gap(*gaps, frames.size(), silent);
        // The parity is known when the counted frames end right there;
        // otherwise the block's own bit is the best guess.
        parity_ = lands ? gap_parity_ ^ static_cast<unsigned>(silent & 1u) : block_[0] >> 7;
        // The frame that would have supplied the carried byte is lost.
        carry_ = 0;
        in_gap_ = false;
        // Bytes before the offset belong to a lost frame. drain emptied the stream when the gap
        // began, so nothing unread is overwritten.
        stream_.assign(payload.begin() + static_cast<std::ptrdiff_t>(offset), payload.end());
        head_ = 0;
        frame_pos_ = resync;
        remaining_ += n;
        return;
    }
    // The payload is appended even when `n` is 0, because a frame from an earlier block may
    // continue in it.
    remaining_ += n;
    stream_.insert(stream_.end(), payload.begin(), payload.end());
}

// Counts the lost frames from the end of the last good one, with sizes alternating from
// `gap_parity_` and at most MAX_BLOCK_FRAMES for each damaged block. `lands` tells whether they
// end exactly at `resync`; without a resync point it is false.
std::uint64_t SpDemuxState::gap_frames(std::optional<std::size_t> resync, bool& lands) const {
    const unsigned parity = gap_parity_;
    const GapCount c = count_gap_frames(gap_from_, gap_limit_, resync, MAX_BLOCK_FRAMES * gap_blocks_,
                                        [parity](std::uint64_t i) { return stored_sp_size(parity ^ (i & 1u)); });
    lands = resync && c.end == *resync;
    return c.frames;
}

// Needs `remaining_` above 0, since it is counted down without a check. A frame with too few bytes
// left is filled with zeros.
SpFrame SpDemuxState::next_frame() {
    const std::size_t size = stored_sp_size(parity_);
    std::span<const std::uint8_t> unread(stream_.data() + head_, stream_.size() - head_);
    const std::size_t take = std::min(size, unread.size());
    SpFrame frame = unswap_sp_frame(unread.first(take), parity_, carry_);
    head_ += take;
    // Advances by the full stored size even when fewer bytes were there, so the position shows how
    // far the frame reaches into a damaged block.
    frame_pos_ += size;
    parity_ ^= 1u;
    --remaining_;
    return frame;
}

// Cuts only frames whose bytes have all arrived; a partial one waits for the next block or for
// drain.
void SpDemuxState::take_frames(std::vector<SpFrame>& frames) {
    while (remaining_ > 0 && stream_.size() - head_ >= stored_sp_size(parity_)) frames.push_back(next_frame());
    // Drop consumed bytes once they are at least half of the buffer, so the
    // copying stays in proportion to the input.
    if (head_ > 0 && head_ * 2 >= stream_.size()) {
        stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

// Cuts all frames still owed, complete or not, then discards leftover bytes. Afterwards
// `remaining_` is 0 and the stream is empty.
void SpDemuxState::drain(std::vector<SpFrame>& frames) {
    frames.reserve(frames.size() + remaining_);
    while (remaining_ > 0) frames.push_back(next_frame());
    stream_.clear();
    head_ = 0;
}

// An input that ends inside the header is an error, while a partly filled last block is simply not
// decoded.
Result<void> SpDemuxState::flush(std::vector<SpFrame>& frames, std::vector<FrameGap>* gaps) {
    if (!header_done_ && header_seen_ > 0) return fail(DssError::truncated("DS2 header"));
    if (in_gap_) {
        // Nothing good follows: the damaged payloads held as many frames as
        // start in them.
        bool lands = false;
        const std::uint64_t silent = gap_frames(std::nullopt, lands);
        if (gaps != nullptr) add_gap(*gaps, frames.size(), silent);
        in_gap_ = false;
    }
    // After a gap nothing is owed, so this adds frames only when the input ended in good blocks.
    drain(frames);
    return {};
}

namespace {

struct WholeBuffer {
    std::vector<std::uint8_t> bytes;
    // Noise generator of the format-7 short records.
    std::uint16_t noise = 0;
};

}  // namespace

// While `format` is Unknown, input gathers in `pending` and `demux` is empty. init_format sets
// `demux`, `speech` and `format` together, and from then on input goes to `demux`.
struct StreamingDecoder::State {
    std::vector<std::uint8_t> pending;
    bool finished = false;
    DssFormat format = DssFormat::Unknown;
    std::optional<DssError> failed;
    // DS2 SP, or the whole file for DS2 QP and Grundig SP.
    std::variant<std::monostate, SpDemuxState, WholeBuffer> demux;
    SpeechDecoder speech;
    // Damaged spans of the output so far, and the frames (decoded or
    // silent) that it holds.
    std::vector<DamagedSpan> damaged;
    // Carried from call to call, so that spans are placed in the whole output and not in one
    // batch.
    std::uint64_t slots = 0;

    // Next block offset the search for a block with frames starts from.
    std::size_t mode_scan_next = 0;

    // Detects the format from `pending`. With `settled_only` a DS2 format is
    // taken only once further bytes cannot change it.
    Result<void> init_format(bool settled_only);
    // A settled header length followed by a complete block with frames.
    bool ds2_settled(std::span<const std::uint8_t> p);
    Result<std::vector<double>> process(std::span<const std::uint8_t> bytes);
    Result<std::vector<double>> flush();
    // Keeps a copy, so that later feed calls fail with the same error.
    Failure remember(DssError error) {
        failed = error;
        return fail(std::move(error));
    }
};

Result<void> StreamingDecoder::State::init_format(bool settled_only) {
    std::span<const std::uint8_t> p(pending);
    // With fewer than 4 bytes the magic cannot be judged yet, so this is no error.
    if (p.size() >= 4 && !is_dss_magic(p) && !is_ds2_magic(p)) return fail(DssError::unsupported_format(p[0]));
    if (settled_only && is_ds2_magic(p) && !ds2_settled(p)) return {};
    const DssFormat detected = dss_detect_format(p);
    switch (detected) {
        case DssFormat::Unknown:
            // Success with `format` still Unknown means undecided: feed waits for more, finish
            // turns it into an error.
            return {};
        case DssFormat::DssSp:
            // This format has no streaming path; dss_decode_bytes handles it before it creates a
            // decoder.
            return fail(DssError::unsupported_format(p[0]));
        case DssFormat::GrundigSp:
            demux = WholeBuffer{};
            speech.state = GrundigSpDecoder{};
            break;
        case DssFormat::Ds2Sp:
        case DssFormat::Ds2Qp:
        case DssFormat::Ds2QpFormat7:
            if (detected == DssFormat::Ds2Sp) {
                demux = SpDemuxState(ds2_header_len(p));
                speech.state = Ds2SpDecoder{};
            } else {
                demux = WholeBuffer{};
                speech.state = Ds2QpDecoder{};
            }
            break;
    }
    // Set last, so a rejected input leaves the format Unknown.
    format = detected;
    return {};
}

bool StreamingDecoder::State::ds2_settled(std::span<const std::uint8_t> p) {
    const Ds2HeaderSearch header = ds2_header_search(p);
    if (!header.final) return false;
    // The length no longer changes, so blocks already looked at need no
    // second look.
    std::size_t at = std::max(header.length, mode_scan_next);
    for (; at + BLOCK_BYTES <= p.size(); at += BLOCK_BYTES) {
        if (p[at + 2] != 0) return true;
    }
    // With a final header length of 1536 and 2560 bytes held, two 512-byte blocks are checked; if
    // both are empty, the next search starts at 2560.
    mode_scan_next = at;
    return false;
}

Result<std::vector<double>> StreamingDecoder::State::process(std::span<const std::uint8_t> bytes) {
    if (auto* whole = std::get_if<WholeBuffer>(&demux)) {
        whole->bytes.insert(whole->bytes.end(), bytes.begin(), bytes.end());
        return std::vector<double>{};
    }
    auto* sp = std::get_if<SpDemuxState>(&demux);
    if (sp == nullptr) return std::vector<double>{};
    std::vector<SpFrame> frames;
    std::vector<FrameGap> gaps;
    if (auto ok = sp->push(bytes, frames, &gaps); !ok) return fail(ok.error());
    // Gap places are relative to this call's frames, so both must come from the same push.
    note_damaged_spans(gaps, frames.size(), SP_FRAME_SAMPLES, slots, damaged);
    return decode_frames(speech, frames, gaps);
}

Result<std::vector<double>> StreamingDecoder::State::flush() {
    if (auto* sp = std::get_if<SpDemuxState>(&demux)) {
        std::vector<SpFrame> frames;
        std::vector<FrameGap> gaps;
        if (auto ok = sp->flush(frames, &gaps); !ok) return fail(ok.error());
        note_damaged_spans(gaps, frames.size(), SP_FRAME_SAMPLES, slots, damaged);
        return decode_frames(speech, frames, gaps);
    }
    auto* whole = std::get_if<WholeBuffer>(&demux);
    if (whole == nullptr) return std::vector<double>{};
    if (format != DssFormat::GrundigSp) {
        auto parsed = parse_ds2(whole->bytes);
        // The parsed segments and groups own their bytes, so the input can be released before
        // decoding.
        whole->bytes = {};
        if (!parsed) return fail(parsed.error());
        if (const auto* segments = std::get_if<QpSegments>(&*parsed))
            return decode_qp_segments(speech, whole->noise, segments->segments);
        if (const auto* groups = std::get_if<Format7Groups>(&*parsed))
            return decode_format7_groups(speech, whole->noise, groups->groups);
        return std::vector<double>{};
    }
    std::vector<FrameGap> gaps;
    auto frames = grundig_frames(whole->bytes, &gaps);
    if (!frames) return fail(frames.error());
    whole->bytes = {};
    note_damaged_spans(gaps, frames->size(), GRUNDIG_OUTPUT_FRAME_SAMPLES, slots, damaged);
    return decode_frames(speech, *frames, gaps);
}

StreamingDecoder::StreamingDecoder() : state_(std::make_unique<State>()) {}
StreamingDecoder::~StreamingDecoder() = default;
// A moved-from decoder has no state. format() and damaged() allow for that, and feed() and
// finish() create a new one.
StreamingDecoder::StreamingDecoder(StreamingDecoder&&) noexcept = default;
StreamingDecoder& StreamingDecoder::operator=(StreamingDecoder&&) noexcept = default;

DssFormat StreamingDecoder::format() const noexcept { return state_ ? state_->format : DssFormat::Unknown; }

const std::vector<DamagedSpan>& StreamingDecoder::damaged() const noexcept {
    // Gives the returned reference something lasting to refer to when there is no state.
    static const std::vector<DamagedSpan> none;
    return state_ ? state_->damaged : none;
}

Result<std::vector<double>> StreamingDecoder::feed(std::span<const std::uint8_t> bytes) {
    if (!state_) state_ = std::make_unique<State>();  // moved from: start afresh
    State& s = *state_;
    if (s.finished) return fail(DssError::stream_finished());
    if (s.failed) return fail(*s.failed);
    if (s.format != DssFormat::Unknown) {
        auto out = s.process(bytes);
        if (!out) return s.remember(out.error());
        return out;
    }
    s.pending.insert(s.pending.end(), bytes.begin(), bytes.end());
    if (auto ok = s.init_format(true); !ok) return s.remember(ok.error());
    if (s.format == DssFormat::Unknown) return std::vector<double>{};
    // The header bytes go along, because SpDemuxState counts the header from the first byte of the
    // file.
    std::vector<std::uint8_t> held = std::move(s.pending);
    s.pending = {};
    auto out = s.process(held);
    if (!out) return s.remember(out.error());
    return out;
}

Result<std::vector<double>> StreamingDecoder::finish() {
    if (!state_) state_ = std::make_unique<State>();
    State& s = *state_;
    if (s.finished) return fail(DssError::stream_finished());
    // Set before anything can fail, so a second call reports a finished stream whatever the first
    // one returned.
    s.finished = true;
    if (s.failed) return fail(*s.failed);

    std::vector<double> samples;
    if (s.format == DssFormat::Unknown) {
        if (s.pending.empty()) return samples;
        // No more bytes will come, so a DS2 format is accepted even if no complete block with
        // frames was found.
        if (auto ok = s.init_format(false); !ok) return s.remember(ok.error());
        std::span<const std::uint8_t> p(s.pending);
        if (s.format == DssFormat::Unknown) {
            // `pending` is not empty here, so p[0] exists.
            if (p.size() < 4) return s.remember(DssError::unsupported_format(p[0]));
            // The magic was right but too little followed to tell the format, hence truncated and
            // not unsupported.
            if (is_ds2_magic(p)) return s.remember(DssError::truncated("DS2 header"));
            if (is_dss_magic(p)) return s.remember(DssError::truncated("DSS header"));
            return s.remember(DssError::unsupported_format(p[0]));
        }
        std::vector<std::uint8_t> held = std::move(s.pending);
        s.pending = {};
        auto out = s.process(held);
        if (!out) return s.remember(out.error());
        samples = std::move(*out);
    }
    auto rest = s.flush();
    if (!rest) return s.remember(rest.error());
    // Samples exist already only if the held bytes were processed in this call; otherwise the
    // flushed ones are returned without a copy into another buffer.
    if (samples.empty()) return rest;
    samples.insert(samples.end(), rest->begin(), rest->end());
    return samples;
}

}  // namespace dovar::dss
