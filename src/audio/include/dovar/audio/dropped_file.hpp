#pragma once
// One audio file made into a recording of kind "file": the record shown as
// queued at once, the decoded 16 kHz audio, its loudness, the sealed copy of
// the original and the processing chain. File intake runs it for each queued
// file; the process_file command for a file dropped on the window.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/audio/processing_hooks.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/library/vorgang.hpp"

namespace dovar {

// What the body may be given besides the hooks; empty members are the
// program's own.
struct DroppedFileSteps {
    // Wall time of the record, monotonic time of the decode step.
    const Clock* clock = &system_clock();
    // Runs after the first save and its "vorgang-updated", before decoding.
    std::function<void(const Vorgang&)> after_first_save;
    // decode_audio_file and store_original_file when empty.
    std::function<Result<std::vector<float>>(const std::filesystem::path&, const SecureString*)> decode;
    std::function<Status(std::string_view id, const std::filesystem::path&)> store_original;
};

// The modification time in epoch milliseconds, links followed; none when it
// cannot be read or lies before 1970.
std::optional<std::uint64_t> file_modified_ms(const std::string& path);

// The model check (nothing is made when it fails), the record (source and
// originalName the display name of the path, recordedMs the file's time or
// now), its first save and "vorgang-updated", the decode step (a failure
// marks the record failed with its code and is the answer; the password is
// wiped right after decoding; what the decoded audio lacks, damaged stretches,
// a device's QP mode or an end before the file's stated length, is saved as
// the record's audioNotes), the loudness, the original (a failure only drops
// originalName) and the chain with the default options. The record's id, or
// the error of the step that failed.
Result<std::string> process_dropped_file(std::string_view path, std::optional<SecureString> password,
                                         const ProcessingHooks& hooks, const DroppedFileSteps& steps = {});

}  // namespace dovar
