#include "password_entry.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace dovar::platform::detail {

std::optional<PasswordEntry> own_password_entry() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buf(static_cast<std::size_t>(size));
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return std::nullopt;
        PasswordEntry out;
        if (found->pw_dir != nullptr) out.home = found->pw_dir;
        if (found->pw_name != nullptr) out.name = found->pw_name;
        return out;
    }
}

}  // namespace dovar::platform::detail
