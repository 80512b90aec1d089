#pragma once
// The cloud sync service's stand-in for the sync tests, on the fake cloud's
// loopback server: GraphQL operations dispatched on their exact texts
// through a table later tests extend, block chunks stored under
// "/blob/<blockId>/<index>", the pull, push and event-stream routes, and a
// control API for scripted transport
// failures and adversarial edits. It holds no vault key and decrypts
// nothing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "../fake_cloud.h"
#include "dovar/common/json_value.hpp"

namespace dovar::test_support {

// Who sent a request: the bearer token's account and device, and the
// device's Ed25519 installation key (raw 32 bytes) that signs its entries;
// none: this process's own installation key.
struct SyncCaller {
    std::string account;
    std::string device;
    std::optional<std::string> public_key;
};

struct StoredChunk {
    std::uint64_t size = 0;
    std::string sha256;                // lower-case hex, as announced
    std::optional<std::string> bytes;  // once uploaded
};

struct StoredBlock {
    std::uint32_t epoch = 0;
    std::vector<StoredChunk> chunks;
};

struct SyncVault {
    std::string id;
    std::uint32_t epoch = 1;
    std::string keyId;
    bool rotateRequested = false;
    std::uint64_t quota = UINT64_MAX;  // bytes of chunk blobs
};

struct SyncMember {
    std::string holderKind = "device";
    std::string holderId;
    std::string publicKey;
    std::optional<std::string> name;
    std::optional<std::string> lastSeenAt;
};

// One epoch key wrapped for one holder.
struct SyncWrappedKey {
    std::string wrapped;
    std::optional<std::string> salt;
    std::optional<std::string> params;
};

// A log entry as pull hands it out: seq, id, epoch, ciphertext or blockId,
// signature, devicePublicKey (and size, which pull leaves out).
using SyncLogEntry = json::Object;

struct SyncSnapshot {
    std::string id;
    std::uint64_t seq = 0;
    std::uint32_t epoch = 0;
    std::string blockId;
    std::optional<std::string> signature;        // as registered
    std::optional<std::string> devicePublicKey;  // the registering device's, base64url
};

// A registered snapshot with a copy of its block as it was then: the
// server can offer it again after a later one has replaced it.
struct KeptSnapshot {
    SyncSnapshot snapshot;
    std::optional<StoredBlock> block;
};

// One approvePairingRequest a member sent, accepted or not: what was
// wrapped and by whom. A hostile cloud keeps every key it is handed.
struct PairingApproval {
    std::string request;
    std::string approver;  // the approving device
    std::uint32_t epoch = 0;
    std::string wrapped;
    bool accepted = false;
};

// One entry of the recovery list as syncKeys hands it out.
struct RecoveryListEntry {
    std::uint32_t epoch = 1;
    std::string wrapped;
    std::string publicKey;
    std::optional<std::string> salt;
    std::optional<std::string> params;
};

// One pairing request as the server keeps it.
struct PairingRecord {
    std::string id;
    std::string kind;
    std::string name;
    std::string state = "waiting";  // "answered", "revealed", "approved", "rejected"
    std::string commitment;
    std::optional<std::string> holderId;
    std::optional<std::string> newPublicKey;
    std::optional<std::string> answerPublicKey;
    std::string expiresAt;
    std::uint32_t epoch = 0;  // once approved
    std::string wrapped;
    // Set by the controls that swap keys in readings: the readings since,
    // the key and commitment later readings show, and, once the new device
    // revealed, the answer key they show.
    std::optional<std::string> other_key;
    std::optional<std::string> other_commitment;
    std::size_t reads_since = 0;
    std::optional<std::string> other_answer_key;
};

// Edits of how one stored request is answered (they stay until cleared).
enum class PairingEdit : std::uint8_t {
    CapitalCommitment,
    RepeatedKey,       // "state" twice
    NoState,
    AnswerKey31,       // answerPublicKey of 31 bytes
    AnswerKey33,
    NewKey31,          // newPublicKey of 31 bytes
    BadExpiry,         // expiresAt no time
    NullAnswer,        // the operation answers null for the record
    MalformedInList,   // pairingRequests holds {"id": 5} in its place
    NoHolder,          // holderId absent
};

// One device of the account's device list.
struct AccountDevice {
    std::string id;
    std::string kind = "desktop";
    std::string name;
    std::optional<std::string> platform;
    std::optional<std::string> appVersion;
    std::optional<std::string> model;
    std::optional<std::string> osVersion;
    std::optional<std::string> fingerprint;
    std::string createdAt;
    std::string lastSeenAt;
    std::optional<std::string> lastLocation;
    bool blocked = false;
    std::optional<std::string> blockedReason;
    std::optional<std::string> wipeRequestedAt;
    // From the members of a device record; absent ones take test defaults.
    static AccountDevice from_json(const json::Value& v);
};

// The account's user as "me" answers it.
struct AccountUser {
    std::string name = "Ada";
    std::string email = "ada@example.org";
};

struct SyncAccount {
    AccountUser user;
    std::vector<AccountDevice> devices;  // in the order they came
    std::optional<SyncVault> vault;
    std::vector<PairingRecord> pairings;  // in creation order
    std::map<std::string, std::set<PairingEdit>> pairing_edits;  // by request id
    std::map<std::string, SyncMember> members;  // by holder id
    // holder id -> epoch -> wrapped key
    std::map<std::string, std::map<std::uint32_t, SyncWrappedKey>> wrapped;
    std::map<std::uint32_t, std::string> chain;  // newer epoch -> DAD1 link text
    std::vector<SyncLogEntry> log;               // in seq order
    std::uint64_t head = 0;
    std::uint64_t floor = 0;
    std::optional<SyncSnapshot> snapshot;
    std::vector<KeptSnapshot> snapshots;  // every one registered, in order
    std::vector<PairingApproval> approvals;  // in order
    std::map<std::string, StoredBlock> blocks;
    // Block ids whose next announcement may replace what they hold.
    std::set<std::string> replaceable_blocks;
    std::uint64_t inline_bytes = 0;  // of pushed records
    // Answered instead of the recovery holder's keys while set.
    std::optional<std::vector<RecoveryListEntry>> recovery_list;
    std::uint64_t used() const;
};

// Adversarial edits of one stored log entry (by seq).
enum class LogEdit : std::uint8_t {
    FlipCiphertext,       // a byte of the record's sealed part
    FlipNonce,            // a byte of the record's nonce
    FlipSignature,
    SwapDevicePublicKey,  // another key (the one given)
    DropDevicePublicKey,
    PadDevicePublicKey,   // "=" padding added
    DropBoth,             // neither ciphertext nor blockId
    UnknownEpoch,         // epoch 999
};

// One edit of the next `syncBlock` answer.
enum class BlockEdit : std::uint8_t {
    SwapFirstTwo,  // the first two chunks change places
    FromOtherBlock,  // chunk 0's address is chunk 0 of another block
    EmptyList,
    NullUrl,
    HttpUrl,      // a plain http address off this machine
    BadUrl,       // no parsable URL
};

// A GraphQL answer: `data`, or an error with a code and a message.
struct GraphqlAnswer {
    json::Value data;
    std::optional<std::pair<std::string, std::string>> error;
    std::optional<std::string> raw_data;  // the text of "data" as it stands

    static GraphqlAnswer raw(std::string data_text) {
        GraphqlAnswer a;
        a.raw_data = std::move(data_text);
        return a;
    }

    static GraphqlAnswer ok(json::Value data) { return {std::move(data), std::nullopt, std::nullopt}; }
    static GraphqlAnswer fail(std::string code, std::string message = {}) {
        return {json::Value(), std::pair{std::move(code), std::move(message)}, std::nullopt};
    }
};

class SyncServer;
// Runs under the server's state lock.
using GraphqlOperation = std::function<GraphqlAnswer(SyncServer&, const SyncCaller&, const json::Value& variables)>;

class SyncServer {
public:
    // Points DOVAR_CLOUD_BASE at itself while it lives (see FakeCloud).
    SyncServer();
    ~SyncServer();
    SyncServer(const SyncServer&) = delete;
    SyncServer& operator=(const SyncServer&) = delete;

    FakeCloud& cloud() noexcept { return cloud_; }
    std::string base_url() const { return cloud_.base_url(); }
    std::vector<LoggedRequest> requests() const { return cloud_.requests(); }

    // A bearer token's caller; any other token is `default_caller`.
    void add_token(std::string token, SyncCaller caller);
    SyncCaller default_caller{"account-1", "device-1", std::nullopt};
    // Requests outside "/blob/" must carry a valid request signature, and
    // pushed entries a valid entry signature.
    std::atomic<bool> check_signatures{true};

    // The GraphQL table: an exact operation text and its handler. Texts
    // not in it answer an error, so that a client typo fails a test.
    void on_operation(std::string text, GraphqlOperation operation);

    // ---- scripted failures, each used once, in order per route -------------------
    // Routes are "METHOD path" without the query: "POST /graphql",
    // "GET /sync/pull", "POST /sync/push", "GET /sync/events"; chunks are
    // "PUT /blob" and "GET /blob".
    // The answer replaces the route's own: nothing is processed.
    void script(std::string route, ScriptedAnswer answer);
    // The request is processed, then this answer goes out instead of the real one.
    void script_after(std::string route, ScriptedAnswer answer);
    // The route's next request is processed and answered as usual, after this wait.
    void delay(std::string route, std::chrono::milliseconds by);
    // Scripted answers no request has used yet, all routes; they are dropped.
    std::size_t drop_scripts();
    // The next GraphQL request answers this error.
    void fail_graphql(std::string code, std::string message);
    // The next GraphQL request whose document holds `part` answers this error.
    void fail_operation(std::string part, std::string code, std::string message);
    // The next `syncBlock` answer is edited.
    void edit_next_block(BlockEdit edit, std::string other_block = {});

    // A GraphQL request whose document holds `part` waits, once, until
    // release_operation; held_operations counts those waiting now.
    void hold_operation(std::string part);
    void release_operation(const std::string& part);
    std::size_t held_operations() const;

    // ---- a hostile cloud ----------------------------------------------------------------------
    // A second announcement of a block id with other content is refused;
    // this lets the next one for this id through, as a server in league
    // with a key holder would.
    void allow_block_replacement(const std::string& account, const std::string& block_id);
    // Offers the `index`-th registered snapshot (0: the first) again, with
    // its block as it was, under `seq` when given, and moves the floor.
    void offer_snapshot(const std::string& account, std::size_t index, std::optional<std::uint64_t> seq,
                        std::uint64_t floor);

    // ---- log edits -------------------------------------------------------------------------
    void edit_log(const std::string& account, std::uint64_t seq, LogEdit edit, std::string other_key = {});
    // A gap: the entry is gone, later ones keep their seq.
    void drop_entry(const std::string& account, std::uint64_t seq);
    // An old entry appended again under the next seq.
    void replay_entry(const std::string& account, std::uint64_t seq);
    // The floor moves above every cursor and the snapshot is gone.
    void raise_floor_without_snapshot(const std::string& account, std::uint64_t floor);
    // The floor moves; the snapshot stays as it is, below the floor when the
    // floor passes its seq.
    void set_floor(const std::string& account, std::uint64_t floor);

    // ---- event streams ---------------------------------------------------------------------
    std::size_t open_streams() const;
    // Ends every open stream (also done when the server goes).
    void close_streams();
    // Sends an event block to the account's streams except the device's.
    void send_event(const std::string& account, const std::string& except_device, std::string block);

    // ---- state ---------------------------------------------------------------------------
    // Runs with the state lock held.
    void with_account(const std::string& account, const std::function<void(SyncAccount&)>& change);
    void put_vault(const std::string& account, SyncVault vault);
    // A member and its wrapped key for an epoch.
    void add_member(const std::string& account, SyncMember member, std::uint32_t epoch, std::string wrapped);
    // As removeVaultMember: the holder and every key wrapped for it are gone,
    // so its next key answer is FORBIDDEN; nothing else changes.
    void remove_holder(const std::string& account, const std::string& holder_id);
    // A block whose chunks are these blobs, all present (tests craft chunks).
    void put_block(const std::string& account, const std::string& block_id, std::uint32_t epoch,
                   std::vector<std::string> blobs);
    std::optional<StoredBlock> block(const std::string& account, const std::string& block_id) const;
    // The recovery list syncKeys answers, in this order, until replaceRecovery.
    void set_recovery_list(const std::string& account, std::vector<RecoveryListEntry> list);

    // ---- account (account_operations.cpp) ------------------------------------------------
    // Adds the device, or replaces the one with its id.
    void put_account_device(const std::string& account, AccountDevice device);
    void set_account_user(const std::string& account, AccountUser user);

    // ---- pairing (pairing_operations.cpp) ------------------------------------------------
    void edit_pairing(const std::string& account, const std::string& id, PairingEdit edit);
    void set_pairing_expiry(const std::string& account, const std::string& id, std::string expires_at);
    void set_pairing_state(const std::string& account, const std::string& id, std::string state);
    // From now on the request's first reading answers as stored; every later
    // one shows `key` (base64) as newPublicKey, and `commitment` instead of
    // the stored one when given (a cloud that computes it for its own key).
    void answer_other_key_from_second_read(const std::string& account, const std::string& id, std::string key,
                                           std::optional<std::string> commitment = std::nullopt);
    // The reveal's answer and every reading after it show `key` with
    // `commitment` as the revealed key, for the trusted device, and
    // `answer_key` as the answer, for the new device: a cloud that has seen
    // both devices' keys and brings keys of its own that fit.
    void swap_keys_once_revealed(const std::string& account, const std::string& id, std::string key,
                                 std::string commitment, std::string answer_key);
    std::vector<PairingApproval> approvals(const std::string& account) const;
    std::vector<PairingRecord> pairings(const std::string& account) const;
    // How often an operation whose text holds `name` was asked for.
    std::size_t operation_count(std::string_view name) const;

    // "http://127.0.0.1:<port>/blob/<id>/<index>".
    std::string chunk_url(std::string_view block_id, std::size_t index) const;

    // For handlers (the state lock is held while they run).
    SyncAccount& account_locked(const std::string& account) { return accounts_[account]; }

private:
    struct Script {
        ScriptedAnswer answer;
        bool after = false;
        bool delay_only = false;
    };
    std::optional<Script> take_script(const std::string& route);
    // `owned`: the same request when its body may be taken.
    ScriptedAnswer handle(const LoggedRequest& request, LoggedRequest* owned);
    ScriptedAnswer graphql(const SyncCaller& caller, const LoggedRequest& request);
    ScriptedAnswer blob_put(const SyncCaller& caller, const LoggedRequest& request, LoggedRequest* owned);
    ScriptedAnswer blob_get(const SyncCaller& caller, const LoggedRequest& request);
    // The stored bytes of a chunk, none before its upload; with mutex_ held.
    const std::string* stored_chunk_bytes(const std::string& block_id, std::size_t index) const;
    ScriptedAnswer pull(const SyncCaller& caller, const LoggedRequest& request);
    ScriptedAnswer push(const SyncCaller& caller, const LoggedRequest& request);
    ScriptedAnswer events(const SyncCaller& caller);
    // The request signature, under the caller's key when it has one.
    bool request_signed(const SyncCaller& caller, const LoggedRequest& request) const;
    bool verify_entry(const SyncCaller& caller, const std::string& text, const std::string& signature) const;
    void install_vault_operations();
    void send_event_locked(const std::string& account, const std::string& except_device, const std::string& block);
    std::optional<SyncCaller> caller_of(const LoggedRequest& request) const;
    void install_block_operations();
    void install_recovery_operations();
    void install_pairing_operations();
    void install_account_operations();

    FakeCloud cloud_;
    mutable std::mutex mutex_;
    std::map<std::string, SyncCaller> tokens_;
    std::map<std::string, GraphqlOperation> operations_;
    std::map<std::string, std::deque<Script>> scripts_;
    std::deque<std::pair<std::string, std::string>> graphql_failures_;
    struct OperationFailure {
        std::string part;
        std::string code;
        std::string message;
    };
    std::vector<OperationFailure> operation_failures_;
    std::deque<std::pair<BlockEdit, std::string>> block_edits_;
    struct Hold {
        std::string part;
        bool waiting = false;
        bool released = false;
    };
    mutable std::mutex hold_mutex_;
    std::condition_variable hold_cv_;
    std::vector<Hold> holds_;
    std::map<std::string, SyncAccount> accounts_;

    struct Stream {
        std::string account;
        std::string device;
        std::deque<std::string> pending;
        bool closed = false;
    };
    std::condition_variable streams_cv_;
    std::vector<std::shared_ptr<Stream>> streams_;
    bool stopping_ = false;
    std::uint64_t snapshots_made_ = 0;
};

// A JSON answer through the project's writer.
ScriptedAnswer json_reply(int status, const json::Value& body);
// {"error": code, "message": message}.
ScriptedAnswer rest_error(int status, std::string_view code, std::string_view message = {});

}  // namespace dovar::test_support
