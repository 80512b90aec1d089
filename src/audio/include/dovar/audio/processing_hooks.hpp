#pragma once
// What file intake and the resume pass need of later areas: the model check of
// speech recognition and the processing chain of a recording. Both are passed
// in as functions at start-up (those areas link this one, not the reverse);
// until they exist the stand-ins below answer with the failures the callers
// already handle.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/library/vorgang.hpp"

namespace dovar {

// The option set of the processing chain (defined here so that intake and the
// chain share one type). Intake and reprocessing use the defaults: no target,
// no insertion, polish and follow-ups allowed.
struct ProcessOptions {
    std::optional<std::int32_t> targetApp;  // process that had the focus; passed to the insertion
    bool insert = false;                    // insert the final text into the target application
    bool polish = true;                     // allow the language-model polish
    bool followUps = true;                  // allow the summary follow-up
};

// Whether the recogniser and voice-activity models for recordings are
// installed; "E-MODEL-01" with the missing role as detail otherwise.
using ResolveAsrModelsFn = std::function<Status()>;

// Runs the processing chain over a recording and its 16 kHz mono samples
// (no live segments, no language hint); it records its own failures on the
// record. The recording is stored before the call: the chain changes the
// stored record and leaves one that is gone alone.
using ProcessVorgangFn = std::function<Status(Vorgang vorgang, std::vector<float> samples, ProcessOptions options)>;

inline Status stand_in_resolve_asr_models() { return fail(ErrorCode::E_MODEL_01, "asr"); }

inline Status stand_in_process_vorgang(Vorgang /*vorgang*/, std::vector<float> /*samples*/, ProcessOptions /*options*/) {
    return fail(ErrorCode::E_APP_01);
}

// The pair as the composition root hands it on; starts as the stand-ins.
struct ProcessingHooks {
    ResolveAsrModelsFn resolve_asr_models = stand_in_resolve_asr_models;
    ProcessVorgangFn process_vorgang = stand_in_process_vorgang;
};

}  // namespace dovar
