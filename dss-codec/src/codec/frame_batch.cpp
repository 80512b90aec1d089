/*
 * Runs batches of frames through whichever decoder the variant holds and collects the samples as
 * doubles. SP and Grundig batches weave silent frames in between decoded ones, while the two QP
 * paths walk segments or groups that may reset the decoder first. The paths share frames_done,
 * which rises only after a frame has succeeded and so gives the failing frame's index in an error.
 * An error returns no samples, but the decoder keeps the state it had reached.
 */
#include "codec/frame_batch.hpp"

#include <cmath>

namespace dovar::dss {

namespace {

// Expects the zero-based count of frames decoded before the failing one; silent frames do not add
// to it.
DssError non_finite(std::uint64_t frame) { return DssError::invalid_frame(frame, "non-finite output"); }

// Silent frames come out as zeros of a frame's length; they leave the
// decoder's state alone and are not counted as decoded.
template <std::size_t N>
Result<std::vector<double>> decode_batch(SpeechDecoder& decoder, std::span<const std::array<std::uint8_t, N>> frames,
                                         std::span<const FrameGap> gaps) {
    std::vector<double> out;
    const std::size_t slots = frames.size() + silent_frames(gaps);
    // The variant picks the branch, not the frame size N. A decoder that is neither SP nor Grundig
    // gives an empty result without an error.
    if (auto* ds2 = std::get_if<Ds2SpDecoder>(&decoder.state)) {
        out.reserve(slots * SP_FRAME_SAMPLES);
        const bool ok = walk_with_gaps(
            frames.size(), gaps, [&](std::uint64_t n) { out.insert(out.end(), n * SP_FRAME_SAMPLES, 0.0); },
            [&](std::size_t i) {
                SpSamples samples = decode_ds2_sp_frame(*ds2, frames[i]);
                // The whole frame is checked before any of it is appended or counted.
                for (double s : samples)
                    if (!std::isfinite(s)) return false;
                out.insert(out.end(), samples.begin(), samples.end());
                ++decoder.frames_done;
                return true;
            });
        if (!ok) return fail(non_finite(decoder.frames_done));
    } else if (auto* grundig = std::get_if<GrundigSpDecoder>(&decoder.state)) {
        // Grundig samples collect at 12 kHz in the decoder itself, silence included, because the
        // final conversion filters across frame and gap borders.
        auto& pending = grundig->pending;
        pending.reserve(pending.size() + slots * SP_FRAME_SAMPLES);
        const bool ok = walk_with_gaps(
            frames.size(), gaps, [&](std::uint64_t n) { pending.insert(pending.end(), n * SP_FRAME_SAMPLES, 0.0); },
            [&](std::size_t i) {
                if (!decode_grundig_frame(*grundig, frames[i])) return false;
                ++decoder.frames_done;
                return true;
            });
        if (!ok) return fail(non_finite(decoder.frames_done));
        // The conversion leaves pending untouched, so a later batch on the same decoder returns
        // the earlier samples again, followed by the new ones.
        out = finish_grundig(*grundig);
    }
    return out;
}

}  // namespace

Result<std::vector<double>> decode_frames(SpeechDecoder& decoder, std::span<const SpFrame> frames,
                                          std::span<const FrameGap> gaps) {
    return decode_batch(decoder, frames, gaps);
}

Result<std::vector<double>> decode_frames(SpeechDecoder& decoder, std::span<const GrundigFrame> frames,
                                          std::span<const FrameGap> gaps) {
    return decode_batch(decoder, frames, gaps);
}

namespace {

// De-emphasises one frame's samples and appends them; false when any is not
// finite.
bool append_qp(Ds2QpDecoder& qp, QpSamples& samples, std::vector<double>& out) {
    // Changes the samples in place and comes before the check, so the check sees the values that
    // are really output.
    qp_deemphasise(qp, samples);
    for (double s : samples)
        if (!std::isfinite(s)) return false;
    out.insert(out.end(), samples.begin(), samples.end());
    return true;
}

// Clears decoder and noise generator together; frames_done is left alone so that error indices
// keep counting across resets.
void reset_qp(Ds2QpDecoder& qp, std::uint16_t& noise) {
    qp.clear_state();
    noise = 0;
}

}  // namespace

Result<std::vector<double>> decode_qp_segments(SpeechDecoder& decoder, std::uint16_t& noise,
                                               std::span<const QpSegment> segments) {
    std::vector<double> out;
    auto* qp = std::get_if<Ds2QpDecoder>(&decoder.state);
    if (qp == nullptr) return out;
    // The frames of all segments are split off first, so the output can be reserved in one go. The
    // spans do not own their bytes, which must stay valid until the decoding loop ends.
    std::vector<std::vector<std::span<const std::uint8_t>>> units;
    units.reserve(segments.size());
    std::size_t count = 0;
    for (const auto& segment : segments) {
        units.push_back(qp_frames(segment));
        count += units.back().size();
    }
    out.reserve(count * QP_FRAME_SAMPLES);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // The reset precedes the segment's first frame; without it, state runs on from the
        // previous segment.
        if (segments[i].reset) reset_qp(*qp, noise);
        for (auto frame : units[i]) {
            QpSamples samples = decode_qp_frame(*qp, frame);
            if (!append_qp(*qp, samples, out)) return fail(non_finite(decoder.frames_done));
            ++decoder.frames_done;
        }
    }
    return out;
}

Result<std::vector<double>> decode_format7_groups(SpeechDecoder& decoder, std::uint16_t& noise,
                                                  std::span<const Format7Group> groups) {
    std::vector<double> out;
    auto* qp = std::get_if<Ds2QpDecoder>(&decoder.state);
    if (qp == nullptr) return out;
    std::size_t count = 0;
    for (const auto& group : groups) count += group.records.size();
    out.reserve(count * QP_FRAME_SAMPLES);
    for (const auto& group : groups) {
        if (group.reset) reset_qp(*qp, noise);
        for (const auto& record : group.records) {
            // Unlike decode_qp_frame, this call receives the noise state, which therefore carries
            // over from record to record until a group resets it.
            QpSamples samples = decode_format7_record(*qp, record, noise);
            if (!append_qp(*qp, samples, out)) return fail(non_finite(decoder.frames_done));
            ++decoder.frames_done;
        }
    }
    return out;
}

}  // namespace dovar::dss
