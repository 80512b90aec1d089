#pragma once
// The facts about one recording that a refinement prompt may use, and the
// automatic refinement with the template a recording's type names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/text/profile.hpp"
#include "dovar/text/record_types.hpp"

namespace dovar::llm {

// Members in this order. Without a recording (the template preview) only
// `language`, `nowMs` and `profile` are filled.
struct RefineContext {
    // German or not picks the text set; German, English or other decides on
    // the reply-language line.
    RecordingLanguage language = RecordingLanguage::De;
    std::uint64_t nowMs = 0;  // when the context was built; 0 when the clock failed
    std::optional<std::uint64_t> recordedMs;
    text::Profile profile;
    // Display names of the known people speaking, each once, in order of
    // first appearance.
    std::vector<std::string> participants;
    std::optional<std::string> targetApp;
    std::optional<std::string> text;  // the recording's text, for the profile lines
};

// With a recording: its language, recordedMs, targetApp and text, and the
// participants of its summary input (people that cannot be read count as
// none). Without one (nullptr): the interface language and nothing of a
// recording. Both: now from the clock and the stored profile. Never fails.
RefineContext build_refine_context(const Vorgang* recording, const Clock& clock = system_clock());

// Refines the recording with its type's template once per recording and
// template, and stores the entry in a freshly loaded copy, then sends
// "vorgang-updated". Runs only for a type set automatically or by the user
// (not a suggestion), with a language model installed, when the type names a
// template and the recording holds no entry of that template yet. Every
// failure ends it silently. True when an entry was stored.
//
// Called by the summary step after it has saved and announced the recording,
// and by the type-change hook; runs on the caller's thread (never the main one).
bool run_auto_refinement(std::string_view recording_id, const Clock& clock = system_clock());

}  // namespace dovar::llm
