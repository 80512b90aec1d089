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

}  // namespace dovar::dss
