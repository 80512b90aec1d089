#include "shell_internal.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace dovar::shell {

namespace {

// Opened once; -1 when DOVAR_STARTUP_TRACE is unset or cannot be opened.
int trace_fd() {
    static const int fd = [] {
        const char* path = std::getenv("DOVAR_STARTUP_TRACE");
        if (path == nullptr || *path == '\0') return -1;
        return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }();
    return fd;
}

}  // namespace

bool startup_trace_enabled() { return trace_fd() >= 0; }

void startup_trace(std::string_view mark) {
    const int fd = trace_fd();
    if (fd < 0) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    char stamp[32];
    const int n = std::snprintf(stamp, sizeof stamp, "%lld ",
                                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::string line(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
    line.append(mark).push_back('\n');
    // One write per line, so marks from several threads do not interleave.
    (void)!::write(fd, line.data(), line.size());
}

}  // namespace dovar::shell
