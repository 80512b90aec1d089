#pragma once
// The calling user's own entry of the password database.

#include <optional>
#include <string>

namespace dovar::platform::detail {

struct PasswordEntry {
    std::string home;  // pw_dir, empty when unset
    std::string name;  // pw_name, empty when unset
};

// getpwuid_r for the real user id with a buffer that grows up to 1 MiB;
// nothing when there is no entry or it cannot be read.
std::optional<PasswordEntry> own_password_entry();

}  // namespace dovar::platform::detail
