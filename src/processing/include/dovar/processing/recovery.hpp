#pragma once
// Turning an interrupted recording back into a recording: the sealed chunks
// of its folder under "aufnahmen" joined into audio, the processing chain run
// over it, the folder removed once the record is saved.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/audio/processing_hooks.hpp"
#include "dovar/common/error.hpp"

namespace dovar::processing {

inline constexpr std::string_view kRecoveredSource = "microphone (recovered)";

// The samples of every entry of the folder other than "meta.bin", in name
// order: each 16-bit little-endian sample / 32,767, a trailing odd byte
// ignored. An entry that cannot be read or unsealed is skipped. E-APP-02
// when the folder cannot be listed.
Result<std::vector<float>> read_recording_chunks(const std::filesystem::path& folder);

// E-DATA-01 for an id that is no UUID or whose recording is still running
// (its folder is left alone); the meta file's E-APP-02 / E-APP-03, E-APP-03
// also when it names another id. Then the chunks, "recording.recover", a
// record of kind "recording" from the app with the meta's id and start time,
// and the chain; its failure is the answer and keeps the folder. A finished
// record with that id is kept and the recording gets a new id. The id the
// recording was saved under, or the folder removal's error.
Result<std::string> recover_recording(std::string_view id, const ProcessingHooks& hooks);

}  // namespace dovar::processing
