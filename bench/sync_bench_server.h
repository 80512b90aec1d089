#pragma once
// The test sync server as a process of its own for the sync benches, so
// that its copies of what they send do not count in theirs, and the
// signed-in account and vault the benches talk to it with.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../tests/support/run_task.h"
#include "dovar/account/account_state.hpp"
#include "dovar/account/session.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/sync/client/graphql.hpp"

extern char** environ;

namespace dovar::bench_support {

// Started with a pipe on its input, ended by closing it.
struct SyncServerProcess {
    pid_t pid = 0;
    int input = -1;
    int output = -1;
    std::string base;

    std::string read_line() const {
        std::string line;
        char c = 0;
        while (::read(output, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // One control line, true when the server took it.
    bool command(std::string line) const {
        line += '\n';
        return ::write(input, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
               read_line() == R"({"ok":true})";
    }

    bool start(std::string program, std::vector<std::string> options) {
        if (program.empty()) return false;
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        std::vector<char*> args{program.data()};
        for (std::string& o : options) args.push_back(o.data());
        args.push_back(nullptr);
        const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        input = to_child[1];
        output = from_child[0];
        const std::string line = rc == 0 ? read_line() : std::string();
        if (!line.starts_with("port ")) return false;
        base = "http://127.0.0.1:" + line.substr(5);
        return true;
    }
    ~SyncServerProcess() {
        if (input >= 0) ::close(input);
        if (output >= 0) ::close(output);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

// Signed in as device-1 of account-1 with the token "access-0".
inline bool sign_in(const std::string& base, std::uint64_t now_ms) {
    account::Session session;
    session.accessToken.assign("access-0");
    session.accessExpiresMs = now_ms + 3'600'000;
    session.refreshToken.assign("refresh-0");
    session.deviceId = "device-1";
    session.scope = "sync profile";
    account::AccountState state;
    state.deviceId = "device-1";
    state.lastDeviceId = "device-1";
    state.signedInMs = now_ms - 1000;
    state.cloudApp = base;
    return account::save_cloud_session(session) && account::save_account_state(state);
}

// Vault "vault-1" with device-1 as its member.
inline bool create_vault() {
    auto parsed = json::parse_value(
        R"({"input":{"vaultId":"vault-1","keyId":"k","device":{"holderKind":"device","holderId":"device-1",)"
        R"("publicKey":"p","wrapped":"w"},"recovery":{"holderKind":"recovery","holderId":"recovery",)"
        R"("publicKey":"r","wrapped":"w","salt":"s","params":"p"}}})");
    return parsed && test_support::run_task(sync::sync_graphql(
                         "mutation($input: CreateVaultInput!) { createVault(input: $input) { id } }", *parsed))
                         .has_value();
}

}  // namespace dovar::bench_support
