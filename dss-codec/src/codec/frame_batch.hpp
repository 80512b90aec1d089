#pragma once
// The speech decoder a stream owns, and the decoding of one batch of frames.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "codec/ds2_qp.hpp"
#include "codec/ds2_sp.hpp"
#include "codec/grundig_sp.hpp"
#include "demux/blocks.hpp"
#include "demux/ds2.hpp"
#include "demux/grundig.hpp"

namespace dovar::dss {

struct SpeechDecoder {
    std::variant<std::monostate, Ds2SpDecoder, Ds2QpDecoder, GrundigSpDecoder> state;
    // Frames decoded so far in the stream; errors name frames by this index.
    std::uint64_t frames_done = 0;
};

// Decodes frames in order, with the silent frames of `gaps` (from the
// demultiplexer) in their places. A frame whose output is not finite ends
// the decode with InvalidFrame. For Grundig the batch ends with the
// conversion of everything decoded so far to 16 kHz.
Result<std::vector<double>> decode_frames(SpeechDecoder& decoder, std::span<const SpFrame> frames,
                                          std::span<const FrameGap> gaps = {});
Result<std::vector<double>> decode_frames(SpeechDecoder& decoder, std::span<const GrundigFrame> frames,
                                          std::span<const FrameGap> gaps = {});

// QP streams, decoded whole once the file is in. A segment or group with
// `reset` clears the decoder and the noise generator first; the output is
// de-emphasised. Frames and records are counted together for InvalidFrame.
// Anything but the Ds2Qp variant yields no samples.
Result<std::vector<double>> decode_qp_segments(SpeechDecoder& decoder, std::uint16_t& noise,
                                               std::span<const QpSegment> segments);
Result<std::vector<double>> decode_format7_groups(SpeechDecoder& decoder, std::uint16_t& noise,
                                                  std::span<const Format7Group> groups);

}  // namespace dovar::dss
