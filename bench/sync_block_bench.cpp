// upload_block plus download_block of a 64 MiB payload through the test
// sync server (its own process, so that its copies do not count here)
// against its floor in the same run: sealing and opening the same bytes in
// 4 MiB pieces with bare EVP AES-256-GCM (target: floor / ours at least
// 0.3). Also the growth of peak RSS during the upload, in payloads (target:
// at most 2.2), the upload's share of the time ("upload_ms"), and the same
// bytes up and down one bare loopback TCP connection ("tcp_ms"), the
// transport's own floor with one request in flight.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/run_task.h"
#include "bench_data_folder.h"
#include "../tests/support/sync_server_process.h"
#include "dovar/account/account_state.hpp"
#include "dovar/account/session.hpp"
#include "dovar/account/tokens.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/random.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/sync/client/blocks.hpp"
#include "dovar/sync/client/graphql.hpp"

extern char** environ;

namespace {

using namespace dovar;
using BenchClock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 64u << 20;
constexpr std::uint64_t kNow = 1'766'000'000'000;

double seconds_since(BenchClock::time_point start) {
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

using test_support::run_task;

// kB of a line of /proc/self/status.
std::size_t status_kb(const char* name) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name)) return std::strtoull(line.c_str() + std::strlen(name), nullptr, 10);
    }
    return 0;
}

bool write_all(int fd, const std::uint8_t* at, std::size_t n) {
    while (n > 0) {
        const ssize_t sent = ::send(fd, at, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        at += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool read_all(int fd, std::uint8_t* at, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, at, n, 0);
        if (got <= 0) return false;
        at += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// The transport's floor: the payload up and back down over one bare
// loopback TCP connection, between buffers already in memory. Seconds, or
// a negative value on failure.
double loopback_tcp_seconds(const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& relay,
                            std::vector<std::uint8_t>& back) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listener >= 0) ::close(listener);
        return -1;
    }
    bool peer_ok = false;
    std::thread peer([&] {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        peer_ok = read_all(c, relay.data(), relay.size()) && write_all(c, relay.data(), relay.size());
        ::close(c);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto start = BenchClock::now();
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    write_all(fd, data.data(), data.size()) && read_all(fd, back.data(), back.size());
    const double seconds = seconds_since(start);
    if (fd >= 0) ::close(fd);
    if (!ok) ::shutdown(listener, SHUT_RDWR);
    peer.join();
    ::close(listener);
    return ok && peer_ok ? seconds : -1;
}

void BM_BlockRoundTrip(benchmark::State& state) {
    bench_support::keep_heap_mapped(256 << 20, 1 << 30);
    // The transfer's buffers are taken on pool threads, whose own arenas
    // (64 MiB at most each) map a 64 MiB buffer afresh every round whatever
    // the thresholds; one arena for every thread keeps them in the heap too.
    mallopt(M_ARENA_MAX, 1);
    bench_support::BenchDataFolder folder("dovar-sync-block-bench");
    FakeClock clock(kNow);
    account::set_account_clock(&clock);
    storage::publish_settings(storage::default_settings());
    if (std::string_view(DOVAR_SYNC_TEST_SERVER).empty()) return state.SkipWithError("built without the tests");
    test_support::SyncServerProcess server;
    if (!server.start(DOVAR_SYNC_TEST_SERVER, {"--no-signatures", "--token", "access-0=account-1,device-1"})) {
        return state.SkipWithError("server");
    }
    ::setenv("DOVAR_CLOUD_BASE", server.base_url().c_str(), 1);
    if (!test_support::sign_in_test_device(server.base_url(), kNow) || !test_support::create_test_vault()) {
        return state.SkipWithError("vault");
    }

    std::vector<std::uint8_t> data(kPayload);
    random_bytes(std::span<std::uint8_t>(data));
    Key32 epoch_key;
    random_bytes(std::span<std::uint8_t>(epoch_key.data(), 32));
    sync::SyncKeys keys;
    keys.epochs[1] = epoch_key;
    std::vector<std::uint8_t> sealed(sync::kChunkPiece + 16);
    std::vector<std::uint8_t> opened(sync::kChunkPiece);
    std::vector<std::uint8_t> relay(kPayload);
    std::vector<std::uint8_t> relayed(kPayload);

    double ours_s = 0;
    double upload_s = 0;
    double floor_s = 0;
    double tcp_s = 0;
    double rss_growth = 0;
    int n = 0;
    for (auto _ : state) {
        const std::string id = "bench-" + std::to_string(n++);
        // Peak RSS from here on.
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::size_t before_kb = status_kb("VmRSS:");
        const auto a = BenchClock::now();
        auto total = run_task(sync::upload_block(ByteSpan(data), epoch_key, 1, id));
        upload_s += seconds_since(a);
        rss_growth = std::max(rss_growth, static_cast<double>(status_kb("VmHWM:") - before_kb) * 1024.0 / kPayload);
        auto back = run_task(sync::download_block(keys, id, 1));
        ours_s += seconds_since(a);
        if (!total || !back || back->size() != data.size()) return state.SkipWithError("round trip");

        const auto b = BenchClock::now();
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        unsigned char nonce[12] = {};
        unsigned char tag[16];
        for (std::size_t off = 0; off < data.size(); off += sync::kChunkPiece) {
            int len = 0;
            EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, epoch_key.data(), nonce);
            EVP_EncryptUpdate(ctx, sealed.data(), &len, data.data() + off, static_cast<int>(sync::kChunkPiece));
            EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
            EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, epoch_key.data(), nonce);
            EVP_DecryptUpdate(ctx, opened.data(), &len, sealed.data(), static_cast<int>(sync::kChunkPiece));
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
            if (EVP_DecryptFinal_ex(ctx, opened.data() + len, &len) != 1) state.SkipWithError("floor");
        }
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(opened.data());
        floor_s += seconds_since(b);
        state.SetIterationTime(seconds_since(a));

        const double tcp = loopback_tcp_seconds(data, relay, relayed);
        if (tcp < 0) return state.SkipWithError("loopback TCP");
        tcp_s += tcp;
        // The stand-in keeps no block of an earlier round: its memory is reused
        // rather than faulted in afresh (it is not the client's cost).
        if (!server.command(R"({"cmd":"drop-blocks"})")) return state.SkipWithError("drop blocks");
    }
    account::set_account_clock(nullptr);
    state.counters["ours_ms"] = benchmark::Counter(ours_s * 1e3 / state.iterations());
    state.counters["upload_ms"] = benchmark::Counter(upload_s * 1e3 / state.iterations());
    state.counters["floor_ms"] = benchmark::Counter(floor_s * 1e3 / state.iterations());
    state.counters["tcp_ms"] = benchmark::Counter(tcp_s * 1e3 / state.iterations());
    state.counters["speed_vs_floor"] = benchmark::Counter(floor_s / ours_s);
    state.counters["upload_rss_payloads"] = benchmark::Counter(rss_growth);
}
BENCHMARK(BM_BlockRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
