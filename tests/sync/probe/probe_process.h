#pragma once
// A sync-probe child process for a test: its own HOME and XDG_DATA_HOME
// under `home`, the test's environment otherwise (DOVAR_CLOUD_BASE of the
// test's sync server among it), commands written to its standard input and
// its one-line answers read back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../support/sync_server/sync_server.h"
#include "dovar/common/hex.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"
#include "support/test_paths.h"

extern char** environ;

namespace dovar::sync_test {

class ProbeProcess {
public:
    ProbeProcess(const std::filesystem::path& program, const std::filesystem::path& home, std::string token,
                 std::string device) {
        // A probe that died answers a write with an error, not the signal.
        ::signal(SIGPIPE, SIG_IGN);
        std::filesystem::create_directories(home / "data");
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view v = *e;
            if (!v.starts_with("HOME=") && !v.starts_with("XDG_DATA_HOME=")) env.emplace_back(v);
        }
        env.push_back("HOME=" + home.string());
        env.push_back("XDG_DATA_HOME=" + (home / "data").string());
        std::vector<std::string> args{program.string(), "--token", std::move(token), "--device", std::move(device)};
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipes";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
            pid_ = -1;
        }
    }

    ~ProbeProcess() {
        if (to_ >= 0) ::close(to_);  // the probe ends when its input closes
        if (pid_ > 0) {
            int status = 0;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > until) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (from_ >= 0) ::close(from_);
    }

    ProbeProcess(const ProbeProcess&) = delete;
    ProbeProcess& operator=(const ProbeProcess&) = delete;

    // The answer object ({"ok": …} or {"error": …}); null after a failure.
    json::Value call(std::string_view command, std::chrono::seconds timeout = std::chrono::seconds(90)) {
        std::string line(command);
        line += '\n';
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(to_, line.data() + done, line.size() - done);
            if (n <= 0) {
                ADD_FAILURE() << "the probe does not take " << command;
                return {};
            }
            done += static_cast<std::size_t>(n);
        }
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                const std::string answer = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                auto v = json::parse_value(answer);
                if (!v) ADD_FAILURE() << "no JSON answer to " << command << ": " << answer;
                return v ? std::move(*v) : json::Value();
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{from_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                ADD_FAILURE() << "no answer to " << command;
                return {};
            }
            char chunk[4096];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) {
                ADD_FAILURE() << "the probe ended before answering " << command;
                return {};
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The "ok" value; a failure of the test when the command failed.
    json::Value ok(std::string_view command) {
        json::Value answer = call(command);
        const json::Value* value = answer.find("ok");
        if (value == nullptr) {
            ADD_FAILURE() << command << " failed: " << text_of(answer);
            return {};
        }
        return *value;
    }

    // The "error" code of a command expected to fail ("" when it did not).
    std::string error_code(std::string_view command) {
        json::Value answer = call(command);
        const json::Value* error = answer.find("error");
        const json::Value* code = error ? error->find("code") : nullptr;
        return code && code->as_string() ? *code->as_string() : std::string();
    }

    static std::string text_of(const json::Value& v) {
        std::string out;
        json::Writer w(out);
        w.value(v);
        return out;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

// The text member `key` of an answer, "" when it has none.
inline std::string answer_text(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->as_string() ? *m->as_string() : std::string();
}

// A JSON string literal of `s`.
inline std::string json_quoted(std::string_view s) {
    std::string out;
    json::Writer w(out);
    w.string(s);
    return out;
}

// A probe line that runs the command `name` through the dispatcher; `args` is a JSON object text.
inline std::string invoke_line(std::string_view name, std::string_view args = "{}") {
    return R"({"cmd":"invoke","name":")" + std::string(name) + R"(","args":)" + std::string(args) + "}";
}

// One installation of account-1: device "device-<name>", known to the
// server under the token "access-<name>" with the signing key it reports.
struct ProbeDevice {
    std::unique_ptr<ProbeProcess> probe;
    std::string token;
    std::string id;
    json::Value who;
};

inline ProbeDevice start_probe_device(test_support::SyncServer& server, const std::filesystem::path& root,
                                      std::string_view name) {
    ProbeDevice d;
    d.token = "access-" + std::string(name);
    d.id = "device-" + std::string(name);
    d.probe = std::make_unique<ProbeProcess>(DOVAR_SYNC_PROBE, root / std::string(name), d.token, d.id);
    d.who = d.probe->ok(R"({"cmd":"whoami"})");
    auto key = hex_decode(answer_text(d.who, "signingKey"));
    EXPECT_TRUE(key && key->size() == 32);
    if (key) server.add_token(d.token, test_support::SyncCaller{"account-1", d.id, std::string(key->begin(), key->end())});
    return d;
}

// `joiner` becomes a member of account-1's vault under `name`, with the
// current key wrapped for it by `by`, and joins.
inline void join_probe_device(test_support::SyncServer& server, ProbeDevice& joiner, ProbeDevice& by,
                              std::string_view name) {
    const std::string key = answer_text(joiner.who, "syncPublicKey");
    const json::Value wrapped = by.probe->ok(R"({"cmd":"wrap","publicKey":)" + json_quoted(key) + "}");
    const json::Value* epoch = wrapped.find("epoch");
    ASSERT_TRUE(epoch != nullptr && epoch->as_number() != nullptr) << ProbeProcess::text_of(wrapped);
    server.add_member("account-1", test_support::SyncMember{"device", joiner.id, key, std::string(name), std::nullopt},
                      static_cast<std::uint32_t>(epoch->as_number()->u), answer_text(wrapped, "wrapped"));
    ASSERT_TRUE(joiner.probe->ok(R"({"cmd":"join"})").is_null());
}

}  // namespace dovar::sync_test
