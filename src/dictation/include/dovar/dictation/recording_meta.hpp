#pragma once
// The recording folder's sealed "meta.bin" and the listing of interrupted
// recordings: folders under "aufnahmen" that outlived their recording (a
// crash, a forced quit, a failed processing) and can be recovered or
// discarded.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"

namespace dovar::dictation {

inline constexpr std::string_view kRecordingsFolder = "aufnahmen";
inline constexpr std::string_view kMetaFileName = "meta.bin";
// Nonce and tag around every sealed file of a recording folder.
inline constexpr std::uint64_t kSealOverheadBytes = 28;

// What "meta.bin" holds.
struct Meta {
    std::string id;
    std::uint64_t startedMs = 0;
    std::string kind;  // "dictation", "recording" or "file"
    bool operator==(const Meta&) const = default;
};

// Compact JSON with the keys "id", "startedMs", "kind" in this order.
std::string recording_meta_json(const Meta& meta);

// The object form (keys in any order, unknown keys ignored, each key at most
// once, all three required) or the array form [id, startedMs, kind].
// E-APP-03 with the reader's message otherwise.
Result<Meta> read_recording_meta(std::string_view json);

// Seals the record into `folder`/"meta.bin" (E-APP-02 on I/O failure).
Status write_recording_meta(const std::filesystem::path& folder, const Meta& meta);

// Reads and unseals `folder`/"meta.bin": E-APP-02 when it cannot be read,
// E-APP-03 when it cannot be unsealed or parsed, or when its id does not
// name the folder (`same_record_id`).
Result<Meta> load_recording_meta(const std::filesystem::path& folder);

// ---- Interrupted recordings -------------------------------------------------------

struct InterruptedRecording {
    std::string id;  // the folder name
    std::uint64_t startedMs = 0;
    double seconds = 0;  // estimated from the sizes of the chunk files
    bool operator==(const InterruptedRecording&) const = default;
};

// One entry per folder of `recordings_folder` (directory order) whose name is
// not in `in_progress`, whose "meta.bin" opens and parses, and whose
// startedMs lies before the clock's wall time. seconds = the sum over the
// folder's other entries of (size − 28, at least 0) / 32,000. Never fails:
// a folder that cannot be listed gives nothing, entries that cannot be read
// are skipped, a file whose size cannot be read counts 0.
std::vector<InterruptedRecording> scan_interrupted_recordings(const std::filesystem::path& recordings_folder,
                                                              std::span<const std::string> in_progress,
                                                              const Clock& clock = system_clock());

// Newest first by startedMs; equal times keep their order.
std::vector<InterruptedRecording> sort_interrupted_recordings(std::vector<InterruptedRecording> list);

// The listing the commands answer with: the data folder's "aufnahmen",
// skipping the recordings in progress now, sorted newest first.
std::vector<InterruptedRecording> list_interrupted_recordings(const Clock& clock = system_clock());

// The JSON array of {"id", "startedMs", "seconds"} objects.
std::string interrupted_recordings_json(std::span<const InterruptedRecording> list);

}  // namespace dovar::dictation
