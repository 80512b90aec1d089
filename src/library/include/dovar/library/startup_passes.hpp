#pragma once
// The library's clean-up passes of the start-up sequence. Each is skipped
// when the index (or the scratch folder) cannot be read, and a pass of
// deletions ends at the first one that fails.

#include <cstddef>
#include <cstdint>

#include "dovar/common/clock.hpp"

namespace dovar {

// Recordings are kept this long after their creation.
inline constexpr std::uint64_t kRecordingMaxAgeMs = 7'776'000'000;  // 90 days

// Deletes every recording created more than 90 days ago; the number deleted.
std::size_t delete_expired_recordings(const Clock& clock = system_clock());

// Deletes every recording in status "error" with "E-ASR-02" and no words.
std::size_t delete_failed_recognitions();

// Removes the "aufnahmen" scratch folder entries whose recording loads and
// is not in status "error"; the others stay for recovery. Symbolic links are
// removed, never followed. The number removed.
std::size_t clean_recording_scratch_folders();

}  // namespace dovar
