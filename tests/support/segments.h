#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dovar/text/record_types.hpp"

namespace dovar::test_support {

// A recognised segment over start..end seconds, with the words' timings if given.
inline Segment timed_segment(double start, double end, std::string text, std::vector<float> words = {}) {
    Segment s;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.words = std::move(words);
    return s;
}

// A segment of speaker `speaker`, recognised as `person`.
inline Segment said(std::string text, std::uint32_t speaker, std::string person) {
    Segment s;
    s.text = std::move(text);
    s.speaker = speaker;
    s.personId = std::move(person);
    return s;
}

}  // namespace dovar::test_support
