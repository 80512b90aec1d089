// A snapshot of a library of recordings with audio sync on, registered
// through the test sync server (its own process) and restored from it into
// the emptied library, as a new device restores it. Counters:
//   "restore_peak_x"  peak heap of the restore over the largest object's
//                     payload text, as read whole (target: below 2);
//   "register_peak_x" the same for the registration, which streams each
//                     audio file into the body and so stays well below 1;
//   "largest_mb", "body_mb" and the seconds of both steps.
// The body limit is set just above the body, so the library stands near
// it; DOVAR_BENCH_AUDIO_MINUTES (default 500: one recording of 60 minutes,
// the rest of 40) scales the library, e.g. to 1,650 for the format's own
// 4 GiB limit (the server then holds about 4.5 GiB, the disk twice that),
// or down to a quick look in an unoptimised build.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_data_folder.h"
#include "../tests/support/sync_server_process.h"
#include "dovar/account/device_code.hpp"
#include "dovar/account/tokens.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/common/hex.hpp"
#include "dovar/common/random.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/recording_audio.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/signing_key.hpp"
#include "dovar/sync/engine/collect.hpp"
#include "dovar/sync/engine/pull.hpp"
#include "dovar/sync/engine/push.hpp"
#include "dovar/sync/engine/snapshot.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/objects.hpp"
#include "dovar/sync/payload.hpp"
#include "dovar/sync/state.hpp"

#include "heap_peak.h"

namespace {

using namespace dovar;
using Clock = std::chrono::steady_clock;
using storage::ObjectKind;
using test_support::run_task;

constexpr std::uint64_t kNow = 1'766'000'000'000;
constexpr std::string_view kMark = "0001766000000000-00000-BENCH";

double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// Recordings of `minutes` each, their audio a slow ramp, every object
// shadowed as a device that pushed it holds it.
bool make_library(const std::vector<int>& minutes, std::vector<std::string>& ids) {
    for (const int m : minutes) {
        Vorgang v = new_vorgang(VorgangKind::Recording, std::nullopt, "microphone");
        v.status = VorgangStatus::Done;
        v.title = "Besprechung " + std::to_string(ids.size());
        v.text = "Ein Satz der Besprechung.";
        v.hasAudio = true;
        if (!save_vorgang(v)) return false;
        const std::uint64_t count = 16000ull * 60 * static_cast<std::uint64_t>(m);
        std::uint64_t at = 0;
        auto stored = store_recording_audio(v.id, count, [&](std::span<float> batch) {
            for (float& s : batch) s = static_cast<float>((at++ * 37) % 255) / 255.0F - 0.5F;
            return batch.size();
        });
        if (!stored) return false;
        ids.push_back(v.id);
    }
    auto access = sync::lock_shadow_store();
    if (!access) return false;
    for (const std::string& id : ids) {
        for (ObjectKind kind : {ObjectKind::Recording, ObjectKind::Audio}) {
            auto local = sync::read_local_object_fields(kind, id);
            if (!local || local->state != sync::LocalObject::State::Present) return false;
            sync::Shadow shadow;
            for (const auto& [path, value] : sync::split_object_fields(kind, local->value)) {
                shadow.fields.emplace(path, sync::FieldMark{std::string(kMark), sync::field_hash(value)});
            }
            access->map().insert_or_assign(sync::object_key(kind, id), std::move(shadow));
        }
    }
    return static_cast<bool>(access->save());
}

// The longest payload text of the library's objects, each read whole.
std::size_t largest_object_text(const std::vector<std::string>& ids, const std::string& device) {
    std::size_t largest = 0;
    for (const std::string& id : ids) {
        for (ObjectKind kind : {ObjectKind::Recording, ObjectKind::Audio}) {
            auto local = sync::read_local_object_fields(kind, id);
            if (!local) continue;
            sync::Payload p;
            p.kind = std::string(storage::object_kind_name(kind));
            p.id = id;
            p.hlc = std::string(kMark);
            p.device = device;
            for (auto& [path, value] : sync::split_object_fields(kind, local->value)) {
                p.fields.emplace(path, sync::Versioned{std::string(kMark), std::move(value)});
            }
            local->value = json::Value();
            largest = std::max(largest, sync::payload_json_text(p).size());
        }
    }
    return largest;
}

// One small entry in the log, so that the snapshot has a head to cover.
bool push_one(const sync::SyncKeys& keys, const std::string& device) {
    sync::Payload p;
    p.kind = "person";
    p.id = "p1";
    p.hlc = std::string(kMark);
    p.device = device;
    p.fields.emplace("firstName", sync::Versioned{std::string(kMark), json::Value("Ada")});
    std::vector<sync::OutgoingChange> changes;
    changes.push_back({std::move(p), "person:p1", sync::Shadow{}});
    return run_task(sync::push_entries(std::move(changes), keys)).has_value();
}

std::int64_t measure_from_here() {
    const std::int64_t base = g_heap_now.load();
    g_heap_peak.store(base);
    return base;
}

void BM_SnapshotRestore(benchmark::State& state) {
    bench_support::keep_heap_mapped();
    bench_support::BenchDataFolder folder("sync-restore-bench", {"vorgaenge", "sync"});
    if (!folder.ok()) return state.SkipWithError("no data folder");
    folder.make_data_key();
    FakeClock clock(kNow);
    account::set_account_clock(&clock);
    storage::Settings settings = storage::default_settings();
    settings.sync.enabled = true;
    settings.sync.audio = true;
    storage::publish_settings(settings);

    auto signing = storage::load_installation_signing_key();
    if (!signing) return state.SkipWithError("no signing key");
    const std::string device = account::device_code(signing->public_key());
    test_support::SyncServerProcess server;
    if (!server.start(DOVAR_SYNC_TEST_SERVER,
                      {"--token", "access-0=account-1,device-1," + hex_encode(ByteSpan(signing->public_key()))})) {
        return state.SkipWithError("server");
    }
    ::setenv("DOVAR_CLOUD_BASE", server.base_url().c_str(), 1);
    if (!test_support::sign_in_test_device(server.base_url(), kNow) || !test_support::create_test_vault()) {
        return state.SkipWithError("vault");
    }
    (void)sync::modify_sync_state([&](sync::SyncState& s) -> Result<sync::StateChange> {
        s.device = device;
        s.vaultId = "vault-1";
        return sync::StateChange::Save;
    });
    sync::SyncKeys keys;
    keys.vaultId = "vault-1";
    keys.epochs[1] = random_key32();

    int total = 500;
    if (const char* m = std::getenv("DOVAR_BENCH_AUDIO_MINUTES")) total = std::max(3, std::atoi(m));
    // The largest recording: an hour, or a third of the whole; the rest in
    // pieces of two thirds of it.
    const int longest = std::min(60, std::max(1, total / 3));
    const int piece = std::max(1, longest * 2 / 3);
    std::vector<int> minutes{longest};
    for (int left = total - longest; left > 0; left -= piece) minutes.push_back(std::min(piece, left));
    std::vector<std::string> ids;
    if (!make_library(minutes, ids)) return state.SkipWithError("no library");
    if (!push_one(keys, device)) return state.SkipWithError("no entry pushed");

    // The body's size, as the registration writes it, and its largest
    // object's text as a payload holds it whole.
    std::uint64_t body = 0;
    if (!sync::write_snapshot_body({}, [&](std::string_view piece) -> Status {
            body += piece.size();
            return {};
        })) {
        return state.SkipWithError("no body");
    }
    const std::size_t largest = largest_object_text(ids, device);
    sync::testing::set_snapshot_body_limit(body + body / 50);

    double register_peak = 0;
    double restore_peak = 0;
    for (auto _ : state) {
        std::int64_t base = measure_from_here();
        const auto t0 = Clock::now();
        if (!run_task(sync::register_snapshot(keys, 1))) return state.SkipWithError("registration failed");
        state.counters["register_s"] = seconds_since(t0);
        register_peak = static_cast<double>(g_heap_peak.load() - base);
        bool skipped = true;
        sync::view_sync_state([&](const sync::SyncState& s) { skipped = s.snapshotTooLarge; });
        if (skipped) return state.SkipWithError("snapshot left out as too large");

        // A new device: nothing of the library, nothing read yet.
        for (const std::string& id : ids) {
            if (!delete_recording_data(id)) return state.SkipWithError("delete failed");
        }
        sync::drop_shadow_cache(true);
        (void)sync::modify_sync_state([](sync::SyncState& s) -> Result<sync::StateChange> {
            s.cursor = 0;
            s.snapshotSeq = 0;
            return sync::StateChange::Save;
        });

        base = measure_from_here();
        const auto t1 = Clock::now();
        auto pulled = run_task(sync::pull_and_apply(keys));
        if (!pulled) return state.SkipWithError(("restore failed: " + std::string(pulled.error().code)).c_str());
        state.counters["restore_s"] = seconds_since(t1);
        restore_peak = static_cast<double>(g_heap_peak.load() - base);
        for (const std::string& id : ids) {
            auto v = load_vorgang(id);
            if (!v || !v->hasAudio) return state.SkipWithError("a recording did not arrive");
        }
    }
    sync::testing::set_snapshot_body_limit(0);
    account::set_account_clock(nullptr);
    state.counters["largest_mb"] = static_cast<double>(largest) / (1 << 20);
    state.counters["body_mb"] = static_cast<double>(body) / (1 << 20);
    state.counters["register_peak_x"] = register_peak / static_cast<double>(largest);
    state.counters["restore_peak_x"] = restore_peak / static_cast<double>(largest);
}
BENCHMARK(BM_SnapshotRestore)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
