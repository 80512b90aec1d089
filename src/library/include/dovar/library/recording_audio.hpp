#pragma once
// A recording's audio stored from samples handed over in batches, for
// callers whose samples are not all in memory at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "dovar/common/error.hpp"

namespace dovar {

// As store_recording_audio, with `count` samples: `next` fills the span it
// is given (at most the samples still due) and says how many it wrote; none
// is E-AUDIO-01.
Status store_recording_audio(std::string_view id, std::uint64_t count,
                             const std::function<std::size_t(std::span<float>)>& next);

// The recording's stored audio removed (none stored is no error); the
// recording itself stays. Journals the audio object.
Status remove_recording_audio(std::string_view id);

}  // namespace dovar
