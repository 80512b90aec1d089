// Sync rounds against the test sync server in this process, each measured
// with its reference in the same run:
//   BM_IdleRound   a round with nothing to pull or push.
//     "vs_keys_and_state": the mean round over (one fetch_sync_keys + one
//                          durable write of "zustand.bin") (at most 5).
//   BM_Pull/2000   2,000 small recording entries of another device pulled
//                  and applied in one round's pull (BM_Pull/200: the same
//                  with 200, to show how the cost grows).
//     "vs_state_and_apply": the mean cost per entry over (one durable write
//                           of "zustand.bin" + one apply_remote_payload of
//                           an equal payload) (at most 1.5).
// Run on one core: taskset -c 2 build/release/bench/sync_round_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#if __has_include("sync_server.h")
#include <openssl/evp.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "../tests/support/run_task.h"
#include "../tests/support/sync_server_process.h"
#include "dovar/common/base64.hpp"
#include "dovar/common/json_number.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/account/device_code.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/sync/apply.hpp"
#include "dovar/sync/client/keys_answer.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/crypto/wrap.hpp"
#include "dovar/sync/engine/pull.hpp"
#include "dovar/sync/engine/records.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/hlc.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/payload.hpp"
#include "dovar/sync/round.hpp"
#include "dovar/sync/service.hpp"
#include "dovar/sync/state.hpp"
#include "bench_data_folder.h"
#include "sync_server.h"

namespace {

using namespace dovar;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

using test_support::run_task;

std::uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Another device: its Ed25519 key signs the entries it puts into the log.
struct OtherDevice {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::array<std::uint8_t, 32> pub{};
    OtherDevice() {
        std::size_t n = pub.size();
        EVP_PKEY_get_raw_public_key(key, pub.data(), &n);
    }
    ~OtherDevice() { EVP_PKEY_free(key); }
    std::string sign(std::string_view text) const {
        std::vector<std::uint8_t> sig(64);
        std::size_t n = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(ctx, sig.data(), &n, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        EVP_MD_CTX_free(ctx);
        return base64_encode(Base64::UrlNoPad, sig);
    }
};

// This installation signed in and a member of "vault-1", the service's tasks
// held back so that only the measured rounds run.
class Vault {
public:
    Vault() : folder_("sync-round-bench", {"vorgaenge", "profil", "diagnose"}) {
        forget();
        folder_.make_data_key();
        storage::publish_settings(storage::default_settings());
        (void)storage::update_settings([](storage::Settings& s) {
            s.installationId = "installation-1";
            s.sync.enabled = true;
        });
        ok_ = test_support::sign_in_test_device(server_.base_url(), now_ms()).has_value();
        sync::testing::hold_sync_service_tasks(true);
        sync::install_sync_services();
        auto secret = sync::load_sync_device_key();
        if (!ok_ || !secret) {
            ok_ = false;
            return;
        }
        auto device_public = sync::x25519_public_key(*secret);
        if (!device_public) {
            ok_ = false;
            return;
        }
        auto wrapped = sync::wrap_key_for_holder(key_, 1, as_bytes(std::string_view("vault-1")), *device_public);
        auto key_id = sync::derive_key_id(key_);
        if (!wrapped || !key_id) {
            ok_ = false;
            return;
        }
        server_.put_vault("account-1", test_support::SyncVault{"vault-1", 1, *key_id, false, UINT64_MAX});
        server_.add_member("account-1",
                           test_support::SyncMember{"device", "device-1", sync::encode_sync_base64(*device_public),
                                                    "Laptop", {}},
                           1, sync::encode_sync_base64(*wrapped));
        sync::SyncKeys keys;
        keys.vaultId = "vault-1";
        keys.epochs.emplace(1, key_);
        code_ = sync::this_device_code();
        ok_ = sync::save_sync_keys(keys) && sync::modify_sync_state([&](sync::SyncState& s) -> Result<sync::StateChange> {
                  s.vaultId = "vault-1";
                  s.device = code_;
                  s.epoch = 1;
                  return sync::StateChange::Save;
              });
        sync::set_sync_journal_enabled(true, code_);
    }
    ~Vault() {
        sync::uninstall_sync_services();
        forget();
    }
    // The caches of the previous vault's folder.
    static void forget() {
        sync::testing::reset_sync_journal();
        sync::drop_sync_state();
        sync::drop_sync_key_cache();
        sync::drop_entity_key_cache();
        sync::drop_shadow_cache();
    }

    bool ok() const { return ok_; }
    sync::SyncKeys keys() const {
        auto k = sync::load_sync_keys();
        return k && *k ? **k : sync::SyncKeys{};
    }

    // A small finished recording of the other device, as it would push it.
    sync::Payload recording_payload(std::uint64_t n) const {
        Vorgang v = new_vorgang(VorgangKind::Dictation, VorgangOrigin::Hotkey, "microphone");
        v.status = VorgangStatus::Done;
        v.title = "Notiz " + std::to_string(n);
        v.text = "Kurzer Text " + std::to_string(n);
        sync::Payload p;
        p.kind = "recording";
        p.id = v.id;
        p.device = account::device_code(other_.pub);
        p.hlc = sync::format_hlc(now_ms() + n, 0, p.device);
        for (auto& [path, value] : sync::split_object_fields(storage::ObjectKind::Recording, json::to_value(v))) {
            p.fields.emplace(path, sync::Versioned{p.hlc, std::move(value)});
        }
        return p;
    }

    // Appended to the log as the other device's push would leave it.
    bool append(const sync::Payload& payload) {
        const std::string id = new_uuid_v7_text();
        const std::string text = sync::payload_json_text(payload);
        auto record = sync::seal_record(key_, 1, id, as_bytes(text));
        if (!record) return false;
        json::Object e;
        e.emplace("id", json::Value(id));
        e.emplace("epoch", json::unsigned_number(1));
        e.emplace("ciphertext", json::Value(sync::encode_sync_base64(*record)));
        e.emplace("signature", json::Value(other_.sign(sync::entry_signing_text("vault-1", id, 1, *record))));
        e.emplace("devicePublicKey", json::Value(base64_encode(Base64::UrlNoPad, other_.pub)));
        server_.with_account("account-1", [&](test_support::SyncAccount& a) {
            e.emplace("seq", json::unsigned_number(++a.head));
            a.log.push_back(std::move(e));
        });
        return true;
    }

    // One durable write of the sync state.
    bool write_state(std::uint64_t n) {
        return sync::modify_sync_state([n](sync::SyncState& s) -> Result<sync::StateChange> {
                   s.lastSyncMs = n;
                   return sync::StateChange::Save;
               })
            .has_value();
    }

private:
    bench_support::BenchDataFolder folder_;
    test_support::SyncServer server_;
    OtherDevice other_;
    Key32 key_ = [] {
        std::array<std::uint8_t, 32> b;
        b.fill(0x42);
        return Key32(b);
    }();
    std::string code_;
    bool ok_ = false;
};

void BM_IdleRound(benchmark::State& state) {
    Vault vault;
    if (!vault.ok()) return state.SkipWithError("no vault");
    // The first round pushes what enabling marked; idle rounds follow.
    if (!run_task(sync::run_sync_round())) return state.SkipWithError("first round failed");
    double round_s = 0, reference_s = 0;
    std::uint64_t n = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!run_task(sync::run_sync_round())) return state.SkipWithError("round failed");
        round_s += seconds_since(t0);
        t0 = Clock::now();
        if (!run_task(sync::fetch_sync_keys())) return state.SkipWithError("keys failed");
        if (!vault.write_state(++n)) return state.SkipWithError("state failed");
        reference_s += seconds_since(t0);
    }
    state.counters["vs_keys_and_state"] = reference_s > 0 ? round_s / reference_s : 0;
    state.counters["round_ms"] = n ? 1000 * round_s / static_cast<double>(n) : 0;
}
BENCHMARK(BM_IdleRound)->Unit(benchmark::kMillisecond)->Iterations(50);

// The pull, and then the reference in a vault of its own, so that both start
// from an empty shadow store and grow it alike.
void BM_Pull(benchmark::State& state) {
    const auto entries = static_cast<std::uint64_t>(state.range(0));
    double pull_s = 0, reference_s = 0;
    for (auto _ : state) {
        {
            Vault vault;
            if (!vault.ok()) return state.SkipWithError("no vault");
            if (!run_task(sync::run_sync_round())) return state.SkipWithError("first round failed");
            for (std::uint64_t i = 0; i < entries; ++i) {
                if (!vault.append(vault.recording_payload(i))) return state.SkipWithError("no entry");
            }
            const auto t0 = Clock::now();
            if (!run_task(sync::pull_and_apply(vault.keys()))) return state.SkipWithError("pull failed");
            pull_s += seconds_since(t0);
        }
        Vault vault;
        if (!vault.ok()) return state.SkipWithError("no vault");
        if (!run_task(sync::run_sync_round())) return state.SkipWithError("first round failed");
        for (std::uint64_t i = 0; i < entries; ++i) {
            sync::Payload p = vault.recording_payload(i);
            const auto t0 = Clock::now();
            if (!sync::apply_remote_payload(nullptr, std::move(p))) return state.SkipWithError("apply failed");
            if (!vault.write_state(i + 1)) return state.SkipWithError("state failed");
            reference_s += seconds_since(t0);
        }
    }
    state.counters["vs_state_and_apply"] = reference_s > 0 ? pull_s / reference_s : 0;
    state.counters["entry_ms"] = 1000 * pull_s / static_cast<double>(entries * state.iterations());
}
BENCHMARK(BM_Pull)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(200)->Arg(2000);

}  // namespace
#endif
