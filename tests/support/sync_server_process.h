#pragma once
// The test sync server as a process of its own (sync-test-server on
// 127.0.0.1), so that its copies of what a client sends do not count in the
// client's memory, and this installation signed in to a test server as a
// device. Used by the sync tests and the sync benches.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "run_task.h"
#include "dovar/account/account_state.hpp"
#include "dovar/account/session.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/sync/client/graphql.hpp"

extern char** environ;

namespace dovar::test_support {

// Started with pipes on its input and output, ended by closing its input.
class SyncServerProcess {
public:
    SyncServerProcess() = default;
    ~SyncServerProcess() { (void)finish(); }
    SyncServerProcess(const SyncServerProcess&) = delete;
    SyncServerProcess& operator=(const SyncServerProcess&) = delete;

    // Starts the program with its options; true once it printed its port.
    bool start(std::string program, std::vector<std::string> options) {
        if (program.empty() || pid_ > 0) return false;
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0) return false;
        if (::pipe(from_child) != 0) {
            ::close(to_child[0]);
            ::close(to_child[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        std::vector<char*> args{program.data()};
        for (std::string& o : options) args.push_back(o.data());
        args.push_back(nullptr);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = to_child[1];
        output_ = from_child[0];
        if (rc != 0) pid_ = 0;
        const std::string line = rc == 0 ? read_line() : std::string();
        if (!line.starts_with("port ")) return false;
        base_url_ = "http://127.0.0.1:" + line.substr(5);
        return true;
    }

    const std::string& base_url() const { return base_url_; }

    // One control line, true when the server took it.
    bool command(std::string line) const {
        line += '\n';
        return ::write(input_, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
               read_line() == R"({"ok":true})";
    }

    // Closes its input and waits for it to end; the wait status, or -1 when
    // nothing was running.
    int finish() {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        input_ = output_ = -1;
        int status = -1;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) != pid_) status = -1;
        pid_ = 0;
        return status;
    }

private:
    std::string read_line() const {
        std::string line;
        char c = 0;
        while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    pid_t pid_ = 0;
    int input_ = -1;
    int output_ = -1;
    std::string base_url_;
};

// This installation signed in to the server at `base` as device-1 of
// account-1 with the token "access-0", signed in a second before `now_ms`.
inline Status sign_in_test_device(const std::string& base, std::uint64_t now_ms) {
    account::Session session;
    session.accessToken.assign("access-0");
    session.accessExpiresMs = now_ms + 3'600'000;
    session.refreshToken.assign("refresh-0");
    session.deviceId = "device-1";
    session.scope = "sync profile";
    if (Status saved = account::save_cloud_session(session); !saved) return saved;
    account::AccountState state;
    state.deviceId = "device-1";
    state.lastDeviceId = "device-1";
    state.signedInMs = now_ms - 1000;
    state.cloudApp = base;
    return account::save_account_state(state);
}

// Vault "vault-1" with device-1 as its member, made through the client's
// GraphQL call as a first device makes it.
inline bool create_test_vault() {
    auto parsed = json::parse_value(
        R"({"input":{"vaultId":"vault-1","keyId":"k","device":{"holderKind":"device","holderId":"device-1",)"
        R"("publicKey":"p","wrapped":"w"},"recovery":{"holderKind":"recovery","holderId":"recovery",)"
        R"("publicKey":"r","wrapped":"w","salt":"s","params":"p"}}})");
    return parsed && run_task(sync::sync_graphql(
                         "mutation($input: CreateVaultInput!) { createVault(input: $input) { id } }", *parsed))
                         .has_value();
}

}  // namespace dovar::test_support
