#pragma once
// The messages of the live-recognition input channel.

#include <variant>
#include <vector>

#include "dovar/common/channel.hpp"

namespace dovar {

// The live recogniser's final answer; defined with the recogniser.
struct LiveAsrResult;

struct LiveAudioMessage {
    // 16 kHz mono samples after gain and limiter, any length; sent by the capture thread only.
    struct Samples {
        std::vector<float> samples;
    };
    // Sent by the dictation controller once the capture thread has ended; the
    // recogniser answers once on `reply`.
    struct Finish {
        Sender<LiveAsrResult> reply;
    };

    std::variant<Samples, Finish> content;
};

}  // namespace dovar
