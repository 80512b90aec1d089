// sync-test-server: the test sync server as a process of its own, for tests
// with several installations. Prints "port <n>" once it listens and runs
// until its standard input closes or it gets SIGTERM.
//
//   sync-test-server [--token TOKEN=ACCOUNT,DEVICE,PUBLIC-KEY-HEX]... [--no-signatures]
//
// Without a key for a token, request and entry signatures cannot be
// checked here: pass --no-signatures.
//
// Standard input takes one JSON object per line, each answered by one line
// ({"ok":true} or {"error":"..."}); "account" defaults to "account-1":
//   {"cmd":"token","token","device","publicKey"?: hex,"account"?}  a caller, as --token
//   {"cmd":"user","name","email","account"?}                         who "me" answers
//   {"cmd":"device", device record members…,"account"?}              adds or replaces a device
//   {"cmd":"fail","operation","code","message"?}                     the next GraphQL request whose
//                                                                    document holds "operation" fails
//   {"cmd":"drop-blocks","account"?}                                  forgets every stored block
//   {"cmd":"hold","operation"}                                       the next GraphQL request whose
//                                                                    document holds "operation" waits
//   {"cmd":"release","operation"}                                    lets it go on
//   {"cmd":"held"}                                                   answers {"ok":true,"held":n}: how
//                                                                    many requests wait now
// A hostile cloud:
//   {"cmd":"pair-other-key","id","key","commitment"?,"account"?}     later readings of the request show
//                                                                    "key" (base64) as newPublicKey, and
//                                                                    "commitment" when given
//   {"cmd":"replace-block","blockId","account"?}                     the next announcement of the block
//                                                                    id may bring other content
//   {"cmd":"offer-snapshot","index","seq"?,"floor","account"?}       an earlier registered snapshot again

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <optional>
#include <string_view>

#include "dovar/common/hex.hpp"
#include "dovar/common/json_value.hpp"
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

std::string member(const dovar::json::Value& v, std::string_view key, std::string fallback = {}) {
    const dovar::json::Value* m = v.find(key);
    return m && m->as_string() ? *m->as_string() : fallback;
}

// One control line; the error text, or none.
std::optional<std::string> control(dovar::test_support::SyncServer& server, std::string_view line) {
    using namespace dovar;
    auto v = json::parse_value(line);
    if (!v || !v->is_object()) return "not a JSON object";
    const std::string cmd = member(*v, "cmd");
    const std::string account = member(*v, "account", "account-1");
    if (cmd == "token") {
        test_support::SyncCaller caller{account, member(*v, "device"), std::nullopt};
        if (const std::string key = member(*v, "publicKey"); !key.empty()) {
            auto bytes = hex_decode(key);
            if (!bytes || bytes->size() != 32) return "publicKey is no 32-byte hex key";
            caller.public_key = std::string(bytes->begin(), bytes->end());
        }
        if (member(*v, "token").empty() || caller.device.empty()) return "token and device are required";
        server.add_token(member(*v, "token"), std::move(caller));
    } else if (cmd == "user") {
        server.set_account_user(account, {member(*v, "name", "Ada"), member(*v, "email", "ada@example.org")});
    } else if (cmd == "device") {
        auto device = test_support::AccountDevice::from_json(*v);
        if (device.id.empty()) return "a device needs an id";
        server.put_account_device(account, std::move(device));
    } else if (cmd == "fail") {
        if (member(*v, "operation").empty() || member(*v, "code").empty()) return "operation and code are required";
        server.fail_operation(member(*v, "operation"), member(*v, "code"), member(*v, "message"));
    } else if (cmd == "hold" || cmd == "release") {
        if (member(*v, "operation").empty()) return "operation is required";
        if (cmd == "hold") server.hold_operation(member(*v, "operation"));
        else server.release_operation(member(*v, "operation"));
    } else if (cmd == "pair-other-key") {
        if (member(*v, "id").empty() || member(*v, "key").empty()) return "id and key are required";
        const std::string commitment = member(*v, "commitment");
        server.answer_other_key_from_second_read(account, member(*v, "id"), member(*v, "key"),
                                                 commitment.empty() ? std::nullopt : std::optional(commitment));
    } else if (cmd == "replace-block") {
        if (member(*v, "blockId").empty()) return "blockId is required";
        server.allow_block_replacement(account, member(*v, "blockId"));
    } else if (cmd == "offer-snapshot") {
        const auto number = [&](std::string_view key) -> std::optional<std::uint64_t> {
            const json::Value* n = v->find(key);
            if (n == nullptr || n->as_number() == nullptr || n->as_number()->kind != json::NumberKind::Unsigned) {
                return std::nullopt;
            }
            return n->as_number()->u;
        };
        if (!number("index") || !number("floor")) return "index and floor are required";
        server.offer_snapshot(account, static_cast<std::size_t>(*number("index")), number("seq"), *number("floor"));
    } else if (cmd == "held") {
    } else if (cmd == "drop-blocks") {
        server.with_account(account, [](test_support::SyncAccount& a) { a.blocks.clear(); });
    } else {
        return "unknown command";
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    // Chunk bodies are 4 MiB each: kept in the heap and reused, rather than
    // mapped and faulted in afresh for every request. One arena for every
    // thread: a body freed by one worker is then there for the next upload,
    // whichever worker takes it.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_ARENA_MAX, 1);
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
    char buffer[4096];
    std::string pending;
    while (stop_requested == 0) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, 200) > 0) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                const auto error = control(server, line);
                std::string answer = R"({"ok":true})";
                if (error) answer = R"({"error":")" + *error + R"("})";
                if (!error && line.find(R"("cmd":"held")") != std::string::npos) {
                    answer = R"({"ok":true,"held":)" + std::to_string(server.held_operations()) + "}";
                }
                std::printf("%s\n", answer.c_str());
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
