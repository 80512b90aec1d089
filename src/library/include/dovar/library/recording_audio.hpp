#pragma once
// A recording's audio stored from samples handed over in batches, for
// callers whose samples are not all in memory at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/library/record_store.hpp"

namespace dovar {

// As store_recording_audio, with `count` samples: `next` fills the span it
// is given (at most the samples still due) and says how many it wrote; none
// is E-AUDIO-01.
Status store_recording_audio(std::string_view id, std::uint64_t count,
                             const std::function<std::size_t(std::span<float>)>& next);

// The recording's stored audio removed (none stored is no error); the
// recording itself stays. Journals the audio object.
Status remove_recording_audio(std::string_view id);

// The same store and removal, made only while `unchanged` holds for the
// record as it stands under the store lock (null when there is none), and
// with the record's "hasAudio" set to match under that lock. False when it
// does not hold: nothing written, a blob built for it abandoned.
Result<bool> store_recording_audio_if(std::string_view id, std::uint64_t count,
                                      const std::function<std::size_t(std::span<float>)>& next,
                                      const VorgangCheck& unchanged);
Result<bool> store_recording_audio_if(std::string_view id, std::span<const float> samples,
                                      const VorgangCheck& unchanged);
Result<bool> remove_recording_audio_if(std::string_view id, const VorgangCheck& unchanged);

}  // namespace dovar
