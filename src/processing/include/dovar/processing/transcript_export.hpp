#pragma once
// A recording's transcript written to the file the user chose, in any of the
// six formats.

#include <filesystem>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/processing/transcript_render.hpp"

namespace dovar::processing {

// Loads the recording and the people (their errors are the result), renders
// and writes through "<path>.part"; every failure to build or write the file
// is E-EXPORT-01, the file at the path then as it was.
Status run_transcript_export(std::string_view id, const std::filesystem::path& path,
                             const TranscriptOptions& options);

}  // namespace dovar::processing
