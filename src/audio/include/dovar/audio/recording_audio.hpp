#pragma once
// A recording's stored audio read back, as bytes and as samples, and the
// pass that runs the processing chain again over it (on request, and at
// start-up for recordings left unfinished).

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/audio/processing_hooks.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/library/vorgang.hpp"

namespace dovar {

// The whole decrypted WAV file of the recording's audio blob. E-DATA-01 when
// there is none or the id is not a recording id; read errors as they come.
Result<SecureBytes> read_recording_audio(std::string_view id);

// The 16-bit samples of WAV bytes divided by 32767 (8-bit data re-centred),
// up to the first sample that cannot be read; rate and channels are not
// checked. E-AUDIO-01 when the bytes do not open as WAV.
Result<std::vector<float>> decode_stored_wav(SecureBytes bytes);

// Loads the recording (its error returned), reads and decodes its audio and
// runs `process` with default options on the record as stored after the
// audio was read, its "errorCode", "summary" and "summaryStale" cleared; its
// outcome is returned (E-DATA-01 when it was deleted meanwhile). Audio that cannot be read or
// holds no samples marks the recording failed with E-DATA-01 instead, which
// is also the answer.
Status reprocess_recording_audio(std::string_view id, const ProcessVorgangFn& process);

// A record left "processing" with "summaryStale": a summary refresh was
// running, not the processing chain.
bool resumes_as_summary_refresh(const Vorgang& vorgang);

// Reprocesses each recording in order, except that an interrupted summary
// refresh starts the summary job again; every outcome is dropped.
void resume_queued_recordings(std::span<const std::string> ids, const ProcessVorgangFn& process);

// The ids of the index rows in status "queued" or "processing", in index
// order; none when the index cannot be read.
std::vector<std::string> unfinished_recording_ids();

}  // namespace dovar
