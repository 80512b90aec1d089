#include "codec/frame_batch.hpp"

#include <cmath>

namespace dovar::dss {

namespace {

DssError non_finite(std::uint64_t frame) { return DssError::invalid_frame(frame, "non-finite output"); }

template <std::size_t N>
Result<std::vector<double>> decode_batch(SpeechDecoder& decoder, std::span<const std::array<std::uint8_t, N>> frames) {
    std::vector<double> out;
    if (auto* ds2 = std::get_if<Ds2SpDecoder>(&decoder.state)) {
        out.reserve(frames.size() * SP_FRAME_SAMPLES);
        for (const auto& frame : frames) {
            SpSamples samples = decode_ds2_sp_frame(*ds2, frame);
            for (double s : samples)
                if (!std::isfinite(s)) return fail(non_finite(decoder.frames_done));
            out.insert(out.end(), samples.begin(), samples.end());
            ++decoder.frames_done;
        }
    } else if (auto* grundig = std::get_if<GrundigSpDecoder>(&decoder.state)) {
        grundig->pending.reserve(grundig->pending.size() + frames.size() * SP_FRAME_SAMPLES);
        for (const auto& frame : frames) {
            if (!decode_grundig_frame(*grundig, frame)) return fail(non_finite(decoder.frames_done));
            ++decoder.frames_done;
        }
        out = finish_grundig(*grundig);
    }
    return out;
}

}  // namespace

Result<std::vector<double>> decode_frames(SpeechDecoder& decoder, std::span<const SpFrame> frames) {
    return decode_batch(decoder, frames);
}

Result<std::vector<double>> decode_frames(SpeechDecoder& decoder, std::span<const GrundigFrame> frames) {
    return decode_batch(decoder, frames);
}

namespace {

// De-emphasises one frame's samples and appends them; false when any is not
// finite.
bool append_qp(Ds2QpDecoder& qp, QpSamples& samples, std::vector<double>& out) {
    qp_deemphasise(qp, samples);
    for (double s : samples)
        if (!std::isfinite(s)) return false;
    out.insert(out.end(), samples.begin(), samples.end());
    return true;
}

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
    std::vector<std::vector<std::span<const std::uint8_t>>> units;
    units.reserve(segments.size());
    std::size_t count = 0;
    for (const auto& segment : segments) {
        units.push_back(qp_frames(segment));
        count += units.back().size();
    }
    out.reserve(count * QP_FRAME_SAMPLES);
    for (std::size_t i = 0; i < segments.size(); ++i) {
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
            QpSamples samples = decode_format7_record(*qp, record, noise);
            if (!append_qp(*qp, samples, out)) return fail(non_finite(decoder.frames_done));
            ++decoder.frames_done;
        }
    }
    return out;
}

}  // namespace dovar::dss
