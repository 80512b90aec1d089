#pragma once
// The recovery sheet: the 24 recovery words on one A4 page, for printing.

#include <filesystem>

#include "dovar/common/error.hpp"

namespace dovar::sync {

// Writes the sheet of the stored recovery key to a path a save dialog
// granted, readable by the owner only. E-SYNC-03 when no recovery key is
// stored; E-APP-02 for a refused or uncreatable target; E-EXPORT-01 when the
// document cannot be made or saved. An existing file is replaced only when
// the new sheet is complete.
Status write_recovery_sheet(const std::filesystem::path& path);

}  // namespace dovar::sync
