#pragma once
// This device's place in its vault: "zustand.bin" in the folder "sync", one
// process-wide cached copy behind the sync-state lock. Every access takes
// the lock, loads the file when the cache is empty, then reads or changes
// the cache; a change is saved before the lock is let go. Readers of a file
// that does not load see a default state (not cached). A writer keeps a
// damaged file aside as "zustand.bin.defekt-<ms>" and starts from the
// defaults with the vault, epoch and device this device still knows; a file
// that cannot be read for another reason, or kept aside, is never replaced:
// the writer fails.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/storage/sync_hook.hpp"

namespace dovar::sync {

struct Member {
    std::string holderKind;  // "recovery" for the recovery key
    std::string publicKey;   // X25519, URL-safe base64 without padding
    std::string name;
    std::uint64_t addedMs = 0;
    bool operator==(const Member&) const = default;
};

struct Conflict {
    storage::ObjectKind objectKind = storage::ObjectKind::Recording;
    std::string objectId;
    std::string field;
    std::string title;
    json::Value value;
    std::uint64_t createdMs = 0;
    bool operator==(const Conflict&) const = default;
};

struct Reservation {
    std::string device;
    std::uint64_t untilMs = 0;
    bool operator==(const Reservation&) const = default;
};

// The records as the state file and sync objects hold them.
constexpr auto json_record(std::type_identity<Member>) {
    using namespace json;
    return record("Member", field("holderKind", &Member::holderKind), field("publicKey", &Member::publicKey),
                  field("name", &Member::name), field("addedMs", &Member::addedMs));
}

constexpr auto json_record(std::type_identity<Conflict>) {
    using namespace json;
    return record("Conflict", field("objectKind", &Conflict::objectKind), field("objectId", &Conflict::objectId),
                  field("field", &Conflict::field), field("title", &Conflict::title),
                  field("value", &Conflict::value), field("createdMs", &Conflict::createdMs));
}

constexpr auto json_record(std::type_identity<Reservation>) {
    using namespace json;
    return record("Reservation", field("device", &Reservation::device), field("untilMs", &Reservation::untilMs));
}

struct PendingSealed {
    std::string folderId;
    json::Value payload;
    bool operator==(const PendingSealed&) const = default;
};

struct SyncState {
    std::optional<std::string> vaultId;
    std::uint64_t cursor = 0;
    std::uint64_t head = 0;
    std::uint32_t epoch = 0;
    std::uint64_t snapshotSeq = 0;
    std::map<std::string, Member> members;
    std::map<std::string, Conflict> conflicts;
    std::map<std::string, Reservation> reservations;
    std::vector<PendingSealed> pendingSealed;
    std::string device;
    std::optional<std::uint64_t> lastSyncMs;
    std::optional<std::string> lastError;
    bool initialDone = false;
    std::optional<std::uint32_t> reencryptEpoch;
    std::optional<std::string> recoverySalt;
    std::optional<std::string> recoveryParams;
    // Payloads of other devices that did not apply here (a value this
    // version cannot read, say): kept, counted and tried again each round.
    std::vector<json::Value> setAside;
    // Shared folders whose key changed: every object of the folder goes out
    // again under the new key. Folder id -> a token of that change.
    std::map<std::string, std::string> reseal;
    // The last snapshot due was not registered: its body would pass the
    // block format's 4 GiB. The log is then kept whole.
    bool snapshotTooLarge = false;
    // A snapshot was due (a rotation, a member removed) but had to wait for
    // a recording being processed: each round tries again until one is
    // registered.
    bool snapshotDue = false;
    // Kinds whose store was found damaged and went on from empty: what this
    // device holds of them is no change of its own. Until the pull has read
    // the vault again from its start, they are not sent, the vault's values
    // win over them and this device's own entries apply here too.
    std::vector<std::string> resetKinds;
    bool operator==(const SyncState&) const = default;
};

std::filesystem::path sync_state_path();

// The file's state: the default one when it is missing or not a regular
// file; the sealed reader's error, or E-APP-03 when the text is no state.
Result<SyncState> decode_sync_state(const std::filesystem::path& path);
Result<SyncState> read_sync_state_json(std::string_view text);
// Compact JSON with the 16 members in order, then "setAside", "reseal",
// "snapshotTooLarge", "resetKinds" and "snapshotDue" when they hold anything.
std::string write_sync_state(const SyncState& state);

// "reservations":{…} and "<key>":[…] into the enclosing object's text.
template <class Out>
void write_sync_state_json_field(json::Writer<Out>& w, const std::map<std::string, Reservation>& reservations) {
    w.key("reservations");
    w.begin_object();
    for (const auto& [name, r] : reservations) {
        w.key(name);
        w.begin_object();
        w.key("device");
        w.string(r.device);
        w.key("untilMs");
        w.u64(r.untilMs);
        w.end_object();
    }
    w.end_object();
}

template <class Out>
void write_pending_sealed(json::Writer<Out>& w, std::string_view key, const std::vector<PendingSealed>& list) {
    w.key(key);
    w.begin_array();
    for (const auto& p : list) {
        w.begin_object();
        w.key("folderId");
        w.string(p.folderId);
        w.key("payload");
        w.value(p.payload);
        w.end_object();
    }
    w.end_array();
}

// Whether a change asks for a save.
enum class StateChange : std::uint8_t { Keep, Save };
using SyncStateChange = std::function<Result<StateChange>(SyncState&)>;

// Lock, load (a damaged file kept aside first; any other load error fails,
// writing nothing), change, save.
// The change works on a copy: an error it returns leaves the cache as it
// was. A failed save leaves the change in the cache, and its error is
// returned; the file keeps the previous state.
Status modify_sync_state(const SyncStateChange& change);
// The cached state, loading it first; a default state (not cached) when the file
// cannot be read.
void view_sync_state(const std::function<void(const SyncState&)>& read);

// True when another device holds the resource and its time has not run out.
bool sync_reservation_held_elsewhere(const SyncState& state, std::string_view resource);

// A store of these kinds goes on from empty after damage: their shadows are
// dropped, they are marked reset and the cursor starts again at 0, so the
// next pull brings the vault's values back and nothing of the empty store is
// sent as an edit. Nothing for a device in no vault. The sync services call
// it for every store they carry; a failure refuses the store's reset.
Status mark_kinds_reset(std::span<const storage::ObjectKind> kinds);
// True while the kind (by its name) waits for that pull.
bool kind_is_reset(const SyncState& state, std::string_view kind_name);

// The salt and parameters of the current recovery key, when the state can be
// read and holds both.
std::optional<std::pair<std::string, std::string>> recovery_salt_and_params();

// Empties the cache (app lock, wipe); the next access reads the file.
void drop_sync_state();

}  // namespace dovar::sync
