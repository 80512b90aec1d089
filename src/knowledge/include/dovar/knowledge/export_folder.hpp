#pragma once
// The check every export folder passes before anything is written into it:
// the text received from the front-end or from the synced state could name
// the data folder through "..", a relative path or a symbolic link.

#include <filesystem>
#include <string_view>

#include "dovar/common/error.hpp"

namespace dovar::knowledge {

enum class ExportGrant : bool { Required, NotAsked };

// The folder as it will be written to: absolute, "." and ".." folded, the
// deepest existing ancestor resolved and the rest appended. "E-BRAIN-04"
// when no folder dialog granted `path` (with Required; the grant is used
// up), when it is relative, or when the result is the data folder or lies
// inside it.
Result<std::filesystem::path> check_export_folder(std::string_view path, ExportGrant grant);

}  // namespace dovar::knowledge
