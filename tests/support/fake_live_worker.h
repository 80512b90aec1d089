#pragma once
// A stand-in for the live recogniser's thread: it keeps the 16 kHz samples it
// is sent and answers the finish request with them, the chunk writer it was
// given, and the segments and language `answer` decides on.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dovar/asr/live.hpp"
#include "dovar/audio/live_audio.hpp"
#include "dovar/common/channel.hpp"
#include "segments.h"

namespace dovar::test_support {

// `answer(seconds)` is called with the length of the audio heard; no reply
// drops the request unanswered.
template <class Answer>
void answer_live_finish(Receiver<LiveAudioMessage> input, LiveChunkWriter writer, Answer answer) {
    std::vector<float> samples;
    while (auto message = input.recv()) {
        if (auto* chunk = std::get_if<LiveAudioMessage::Samples>(&message->content)) {
            samples.insert(samples.end(), chunk->samples.begin(), chunk->samples.end());
            continue;
        }
        std::optional<LiveAsrResult> result = answer(static_cast<double>(samples.size()) / 16000.0);
        if (result) {
            result->samples = std::move(samples);
            result->chunk_writer = std::move(writer);
            (void)std::get<LiveAudioMessage::Finish>(message->content).reply.send(std::move(*result));
        }
        return;
    }
}

// A reply of one segment in English.
inline LiveAsrResult one_segment_reply(double start, double end, std::string text) {
    LiveAsrResult result;
    result.segments.push_back(timed_segment(start, end, std::move(text)));
    result.language = "en";
    return result;
}

}  // namespace dovar::test_support
