#pragma once
// The speech decoder a stream owns, and the decoding of one batch of frames.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "codec/ds2_sp.hpp"
#include "codec/grundig_sp.hpp"
#include "demux/blocks.hpp"
#include "demux/grundig.hpp"

namespace dovar::dss {

struct SpeechDecoder {
    std::variant<std::monostate, Ds2SpDecoder, GrundigSpDecoder> state;
    // Frames decoded so far in the stream; errors name frames by this index.
    std::uint64_t frames_done = 0;
};

// Decodes frames in order. A frame whose output is not finite ends the
// decode with InvalidFrame. For Grundig the batch ends with the conversion
// of everything decoded so far to 16 kHz.
Result<std::vector<double>> decode_frames(SpeechDecoder& decoder, std::span<const SpFrame> frames);
Result<std::vector<double>> decode_frames(SpeechDecoder& decoder, std::span<const GrundigFrame> frames);

}  // namespace dovar::dss
