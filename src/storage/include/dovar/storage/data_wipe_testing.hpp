#pragma once
// Test support for the removal of paths: a failure that cannot be provoked
// as root.

#include <filesystem>
#include <functional>
#include <system_error>

namespace dovar::storage::testing {

// Asked before each single removal (unlinkat or rmdir) with the entry's
// path; an error code makes that removal fail with it. Empty to remove.
void set_removal_fault(std::function<std::error_code(const std::filesystem::path&)> fault);

}  // namespace dovar::storage::testing
