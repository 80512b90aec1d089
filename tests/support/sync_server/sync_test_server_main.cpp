// sync-test-server: the test sync server as a process of its own, for tests
// with several installations. Prints "port <n>" once it listens and runs
// until its standard input closes or it gets SIGTERM.
//
//   sync-test-server [--token TOKEN=ACCOUNT,DEVICE,PUBLIC-KEY-HEX]... [--no-signatures]
//
// Without a key for a token, request and entry signatures cannot be
// checked here: pass --no-signatures.

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "dovar/common/hex.hpp"
#include "dovar/platform/secret_store.hpp"
#include "sync_server.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

bool add_token(dovar::test_support::SyncServer& server, std::string_view spec) {
    const auto eq = spec.find('=');
    const auto c1 = spec.find(',', eq);
    const auto c2 = c1 == std::string_view::npos ? c1 : spec.find(',', c1 + 1);
    if (eq == std::string_view::npos || c1 == std::string_view::npos) return false;
    dovar::test_support::SyncCaller caller;
    caller.account = std::string(spec.substr(eq + 1, c1 - eq - 1));
    caller.device = std::string(spec.substr(c1 + 1, c2 == std::string_view::npos ? c2 : c2 - c1 - 1));
    if (c2 != std::string_view::npos) {
        auto key = dovar::hex_decode(spec.substr(c2 + 1));
        if (!key || key->size() != 32) return false;
        caller.public_key = std::string(key->begin(), key->end());
    }
    server.add_token(std::string(spec.substr(0, eq)), std::move(caller));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Chunk bodies are 4 MiB each: kept in the heap and reused, rather than
    // mapped and faulted in afresh for every request.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // The fake cloud reads the installation key from the secret store; this
    // process has none of its own.
    dovar::platform::install_secret_store(std::make_shared<dovar::platform::MemorySecretStore>());
    dovar::test_support::SyncServer server;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--no-signatures") {
            server.check_signatures = false;
        } else if (arg == "--token" && i + 1 < argc && add_token(server, argv[i + 1])) {
            ++i;
        } else {
            std::fprintf(stderr, "usage: sync-test-server [--token TOKEN=ACCOUNT,DEVICE[,KEY-HEX]]... [--no-signatures]\n");
            return 2;
        }
    }
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    std::printf("port %d\n", server.cloud().server().port());
    std::fflush(stdout);
    char buffer[256];
    while (stop_requested == 0) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, 200) > 0) {
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
    }
    return 0;
}
