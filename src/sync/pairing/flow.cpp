// The network half of pairing: reading requests, the answer-key tables of
// both sides, the pending request id and the seven command bodies.

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "dovar/account/account_state.hpp"
#include "dovar/common/json_number.hpp"
#include "dovar/common/random.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/sync/client/graphql.hpp"
#include "dovar/sync/client/keys_answer.hpp"
#include "dovar/sync/crypto/wrap.hpp"
#include "dovar/sync/enable.hpp"
#include "dovar/sync/hlc.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/pairing/pairing.hpp"
#include "dovar/sync/service.hpp"
#include "dovar/sync/state.hpp"
#include "dovar/sync/status.hpp"
#include "pairing_internal.h"

namespace dovar::sync {
namespace {

std::string with_fields(std::string_view head) {
    std::string text(head);
    text.append(kPairingFields);
    text.append(" } }");
    return text;
}

json::Value id_variables(std::string id) {
    json::Object v;
    v.emplace("id", json::Value(std::move(id)));
    return json::Value(std::move(v));
}

template <class T>
Result<T> refused(ErrorCode code) {
    return std::unexpected(app_error(code));
}

// The request under data.<field>: null is `null_code`, anything else
// unreadable E-SYNC-08.
Result<Request> request_from(std::string_view text, std::string_view field, ErrorCode null_code) {
    Request out;
    const DataField found = read_data_field(text, field, [&](json::TextReader& r) {
        return json::read<Request>(r, out);
    });
    if (found == DataField::Value) return out;
    if (found == DataField::Null) return refused<Request>(null_code);
    return refused<Request>(ErrorCode::E_SYNC_08);
}

// Per request: the answer key this device sent, the commitment the request
// held before it went out and, once a code was shown, the new device's key
// that code was computed with.
struct AnswerEntry {
    PublicKey32 answer{};
    std::string commitment;
    std::optional<PublicKey32> shown;
};
struct AnswerKeys {
    std::mutex mutex;
    std::map<std::string, AnswerEntry, std::less<>> keys;
};
AnswerKeys& answer_keys() {
    static auto* table = new AnswerKeys();
    return *table;
}

// On the new device, per request it revealed its key to: the answer key text
// of the reading that made it reveal, kept before the reveal went out (none
// when that reading had no answer key).
struct SeenAnswers {
    std::mutex mutex;
    std::map<std::string, std::optional<std::string>, std::less<>> keys;
};
SeenAnswers& seen_answers() {
    static auto* table = new SeenAnswers();
    return *table;
}

std::optional<std::optional<std::string>> seen_answer(std::string_view id) {
    auto& t = seen_answers();
    const std::lock_guard lock(t.mutex);
    if (auto it = t.keys.find(id); it != t.keys.end()) return it->second;
    return std::nullopt;
}

// The first kept key stays: the one kept now, or the one an earlier poll kept.
std::optional<std::string> keep_seen_answer(std::string_view id, const std::optional<std::string>& key) {
    auto& t = seen_answers();
    const std::lock_guard lock(t.mutex);
    return t.keys.try_emplace(std::string(id), key).first->second;
}

void forget_seen_answer(std::string_view id) {
    auto& t = seen_answers();
    const std::lock_guard lock(t.mutex);
    if (auto it = t.keys.find(id); it != t.keys.end()) t.keys.erase(it);
}

// Request ids whose join runs: an overlapping poll must not join twice.
struct Joins {
    std::mutex mutex;
    std::set<std::string, std::less<>> running;
};
Joins& joins() {
    static auto* j = new Joins();
    return *j;
}

class JoinClaim {
public:
    explicit JoinClaim(std::string id) : id_(std::move(id)) {
        auto& j = joins();
        const std::lock_guard lock(j.mutex);
        claimed_ = j.running.insert(id_).second;
    }
    ~JoinClaim() {
        if (!claimed_) return;
        auto& j = joins();
        const std::lock_guard lock(j.mutex);
        j.running.erase(id_);
    }
    JoinClaim(const JoinClaim&) = delete;
    JoinClaim& operator=(const JoinClaim&) = delete;
    bool claimed() const noexcept { return claimed_; }

private:
    std::string id_;
    bool claimed_ = false;
};

// This device's public key; the secret's copy is zeroed at once.
Result<PublicKey32> own_public_key() {
    auto secret = load_sync_device_key();
    if (!secret) return std::unexpected(std::move(secret.error()));
    auto pub = x25519_public_key(*secret);
    zeroize_key32(*secret);
    return pub;
}

constexpr std::string_view kCreateHead = "mutation($input: PairingInput!) { createPairingRequest(input: $input) { ";
constexpr std::string_view kRevealHead =
    "mutation($id: ID!, $key: String!) { revealPairingRequest(id: $id, publicKey: $key) { ";
constexpr std::string_view kReadHead = "query($id: ID!) { pairingRequest(id: $id) { ";
constexpr std::string_view kListHead = "{ pairingRequests { ";
constexpr std::string_view kAnswerMutation =
    "mutation($id: ID!, $key: String!) { answerPairingRequest(id: $id, publicKey: $key) { id } }";
constexpr std::string_view kRejectMutation = "mutation($id: ID!) { rejectPairingRequest(id: $id) }";
constexpr std::string_view kApproveMutation =
    "mutation($id: ID!, $epoch: Int!, $wrapped: String!) { approvePairingRequest(id: $id, epoch: $epoch, wrapped: "
    "$wrapped) { id } }";

}  // namespace

std::optional<std::string> pending_pairing_id() { return sync_joining_note(); }
void set_pending_pairing_id(std::optional<std::string> id) { set_sync_joining_note(std::move(id)); }

std::optional<PairingAnswer> pairing_answer(std::string_view id) {
    auto& t = answer_keys();
    const std::lock_guard lock(t.mutex);
    if (auto it = t.keys.find(id); it != t.keys.end()) return PairingAnswer{it->second.answer, it->second.commitment};
    return std::nullopt;
}

void remember_pairing_answer_key(std::string_view id, const PublicKey32& key, std::string commitment) {
    auto& t = answer_keys();
    const std::lock_guard lock(t.mutex);
    t.keys.insert_or_assign(std::string(id), AnswerEntry{key, std::move(commitment), std::nullopt});
}

std::optional<PublicKey32> pairing_shown_key(std::string_view id) {
    auto& t = answer_keys();
    const std::lock_guard lock(t.mutex);
    if (auto it = t.keys.find(id); it != t.keys.end()) return it->second.shown;
    return std::nullopt;
}

bool keep_pairing_shown_key(std::string_view id, const PublicKey32& key) {
    auto& t = answer_keys();
    const std::lock_guard lock(t.mutex);
    const auto it = t.keys.find(id);
    if (it == t.keys.end()) return false;
    if (!it->second.shown) it->second.shown = key;
    return *it->second.shown == key;
}

void forget_pairing_answer_key(std::string_view id) {
    auto& t = answer_keys();
    const std::lock_guard lock(t.mutex);
    if (auto it = t.keys.find(id); it != t.keys.end()) t.keys.erase(it);
}

void clear_pairing_answer_keys() {
    {
        auto& t = answer_keys();
        const std::lock_guard lock(t.mutex);
        t.keys.clear();
    }
    auto& seen = seen_answers();
    const std::lock_guard lock(seen.mutex);
    seen.keys.clear();
}

asio::awaitable<Result<Request>> fetch_pairing_request(std::string id) {
    auto reading = sync_graphql_text(with_fields(kReadHead), id_variables(std::move(id)));
    auto text = co_await std::move(reading);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return request_from(*text, "pairingRequest", ErrorCode::E_SYNC_04);
}

namespace {

// One reading of a request, checked on this device: the record, its view,
// and the revealed key once it matches the commitment.
struct CheckedRequest {
    Request request;
    PairingView view;
    std::optional<PublicKey32> new_key;
};

// `show`: the view's code goes to the user, so its key is kept; every later
// reading must bring the same key. Without it (the approval) a key must
// already have been shown and this reading must bring it again.
asio::awaitable<Result<CheckedRequest>> check_request(std::string id, bool show) {
    auto fetching = fetch_pairing_request(id);
    auto request = co_await std::move(fetching);
    if (!request) co_return std::unexpected(std::move(request.error()));
    const auto answer = pairing_answer(id);
    if (!answer) co_return refused<CheckedRequest>(ErrorCode::E_SYNC_04);
    if (!request->newPublicKey) {
        PairingView view = build_pairing_view(*request, std::nullopt, std::nullopt);
        co_return CheckedRequest{std::move(*request), std::move(view), std::nullopt};
    }
    auto new_key = decode_pairing_key(request->newPublicKey);
    if (!new_key) co_return std::unexpected(std::move(new_key.error()));
    // A cloud that answers a later reading with a key of its own (and a
    // commitment to it) would otherwise get the vault key under a code the
    // user never compared.
    const auto shown = pairing_shown_key(id);
    if (shown && *shown != *new_key) co_return refused<CheckedRequest>(ErrorCode::E_SYNC_04);
    // The commitment is the one read before the answer went out: one made
    // afterwards could be for a key ground to give the same code with it.
    if (request->commitment != answer->commitment || pairing_commitment(*new_key) != answer->commitment) {
        co_return refused<CheckedRequest>(ErrorCode::E_SYNC_07);
    }
    if (show ? !keep_pairing_shown_key(id, *new_key) : shown != *new_key) {
        co_return refused<CheckedRequest>(ErrorCode::E_SYNC_04);
    }
    PairingView view = build_pairing_view(*request, std::nullopt, pairing_code(answer->key, *new_key));
    co_return CheckedRequest{std::move(*request), std::move(view), *new_key};
}

}  // namespace

asio::awaitable<Result<PairingView>> load_pairing_view(std::string id) {
    auto checking = check_request(std::move(id), true);
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return std::move(checked->view);
}

asio::awaitable<Result<PairingView>> start_pairing() {
    if (auto signed_in = require_device_id(); !signed_in) co_return std::unexpected(std::move(signed_in.error()));
    const std::string name = account::build_account_status().device.name;
    auto own = own_public_key();
    if (!own) co_return std::unexpected(std::move(own.error()));
    const std::string commitment = pairing_commitment(*own);

    json::Object input;
    input.emplace("kind", json::Value(std::string("desktop")));
    input.emplace("name", json::Value(name));
    input.emplace("commitment", json::Value(commitment));
    json::Object variables;
    variables.emplace("input", json::Value(std::move(input)));
    auto creating = sync_graphql_text(with_fields(kCreateHead), json::Value(std::move(variables)));
    auto text = co_await std::move(creating);
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto request = request_from(*text, "createPairingRequest", ErrorCode::E_SYNC_08);
    if (!request) co_return std::unexpected(std::move(request.error()));

    PairingView view = build_pairing_view(*request, pairing_text(request->id, commitment), std::nullopt);
    set_pending_pairing_id(request->id);
    co_return view;
}

asio::awaitable<Result<PairingView>> poll_pairing(std::string id) {
    auto fetching = fetch_pairing_request(id);
    auto request = co_await std::move(fetching);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto own = own_public_key();
    if (!own) co_return std::unexpected(std::move(own.error()));

    // The code is made with the answer key this device saw before it
    // revealed its key: one that comes later could have been ground to fit it.
    auto seen = seen_answer(id);
    if (request->state == "answered") {
        if (!seen) seen = keep_seen_answer(id, request->answerPublicKey);
        if (*seen != request->answerPublicKey) co_return refused<PairingView>(ErrorCode::E_SYNC_04);
        json::Object v;
        v.emplace("id", json::Value(id));
        v.emplace("key", json::Value(encode_sync_base64(*own)));
        auto revealing = sync_graphql_text(with_fields(kRevealHead), json::Value(std::move(v)));
        auto text = co_await std::move(revealing);
        if (!text) co_return std::unexpected(std::move(text.error()));
        auto revealed = request_from(*text, "revealPairingRequest", ErrorCode::E_SYNC_08);
        if (!revealed) co_return std::unexpected(std::move(revealed.error()));
        request = std::move(revealed);
    }
    if (seen && *seen != request->answerPublicKey) co_return refused<PairingView>(ErrorCode::E_SYNC_04);

    std::optional<std::string> code;
    if (seen && *seen) {
        auto answer_key = decode_pairing_key(*seen);
        if (!answer_key) co_return std::unexpected(std::move(answer_key.error()));
        code = pairing_code(*answer_key, *own);
    }
    PairingView view = build_pairing_view(*request, pairing_text(request->id, request->commitment), code);
    if (request->state != "approved") co_return view;

    auto held = load_sync_keys();
    if (!held) co_return std::unexpected(std::move(held.error()));
    if (*held) co_return view;
    // No code was shown here (a reveal from before a restart): the user
    // compared nothing on this screen.
    if (!code) co_return refused<PairingView>(ErrorCode::E_SYNC_04);
    // Another poll of this request is joining: its outcome shows next time.
    const JoinClaim claim(request->id);
    if (!claim.claimed()) co_return view;
    auto fetching_keys = fetch_sync_keys();
    auto answer = co_await std::move(fetching_keys);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // A poll that claimed after the other finished must not join again.
    auto again = load_sync_keys();
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (*again) co_return view;
    if (auto joined = finish_vault_join(*answer, std::nullopt); !joined) {
        co_return std::unexpected(std::move(joined.error()));
    }
    set_pending_pairing_id(std::nullopt);
    forget_seen_answer(id);
    storage::record_activity(storage::ActivityKind::device_paired, true);
    co_return view;
}

asio::awaitable<Result<std::vector<PairingView>>> list_pairing_requests() {
    const std::string own = current_device_id();
    auto listing = sync_graphql_text(with_fields(kListHead), json::Value(json::Object{}));
    auto text = co_await std::move(listing);
    if (!text) co_return std::unexpected(std::move(text.error()));
    std::vector<Request> records;
    const DataField found = read_data_field(*text, "pairingRequests", [&](json::TextReader& r) {
        auto list = json::ArrayReader<json::TextReader>::open(r);
        if (!list) return false;
        for (;;) {
            auto next = list->next<Request>();
            if (!next) return false;
            if (!*next) return true;
            records.push_back(std::move(**next));
        }
    });
    if (found != DataField::Value) co_return refused<std::vector<PairingView>>(ErrorCode::E_SYNC_08);
    std::vector<PairingView> views;
    for (const Request& r : records) {
        if (r.holderId && *r.holderId == own) continue;
        views.push_back(build_pairing_view(r, std::nullopt, std::nullopt));
    }
    co_return views;
}

asio::awaitable<Result<PairingView>> answer_pairing(std::string id) {
    // The commitment is fixed before the answer key is known to anyone: a
    // key revealed already, or a commitment made later, could have been
    // chosen to give the same code with it.
    auto reading = fetch_pairing_request(id);
    auto request = co_await std::move(reading);
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (request->newPublicKey) co_return refused<PairingView>(ErrorCode::E_SYNC_04);

    SecureBytes secret(32);
    random_bytes(std::span<std::uint8_t>(secret.data(), secret.size()));
    Key32 clamped(std::span<const std::uint8_t, 32>(secret.data(), 32));
    clamped.data()[0] &= 0xf8;
    clamped.data()[31] &= 0x3f;
    clamped.data()[31] |= 0x40;
    auto pub = x25519_public_key(clamped);
    zeroize_key32(clamped);
    std::fill(secret.begin(), secret.end(), std::uint8_t{0});
    if (!pub) co_return std::unexpected(std::move(pub.error()));

    json::Object v;
    v.emplace("id", json::Value(id));
    v.emplace("key", json::Value(encode_sync_base64(*pub)));
    auto answering = sync_graphql(std::string(kAnswerMutation), json::Value(std::move(v)));
    if (auto answered = co_await std::move(answering); !answered) {
        co_return std::unexpected(std::move(answered.error()));
    }
    remember_pairing_answer_key(id, *pub, std::move(request->commitment));
    auto loading = load_pairing_view(std::move(id));
    co_return co_await std::move(loading);
}

asio::awaitable<Result<PairingView>> check_pairing(std::string id) {
    auto loading = load_pairing_view(std::move(id));
    co_return co_await std::move(loading);
}

asio::awaitable<Result<PairingView>> approve_pairing(std::string id) {
    // The key that is wrapped is the one whose code the user compared: the
    // reading here must bring the key an earlier view showed the code for.
    auto checking = check_request(id, false);
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (!checked->new_key || !checked->view.code) co_return refused<PairingView>(ErrorCode::E_SYNC_04);
    const Request* request = &checked->request;
    const PublicKey32* new_key = &*checked->new_key;

    std::uint32_t epoch = 0;
    std::string wrapped_text;
    {
        auto keys = load_sync_keys();
        if (!keys) co_return std::unexpected(std::move(keys.error()));
        if (!*keys || (*keys)->epochs.empty()) co_return refused<PairingView>(ErrorCode::E_SYNC_06);
        const auto& [e, key] = *(*keys)->epochs.rbegin();
        epoch = e;
        auto wrapped = wrap_key_for_holder(key, e, as_bytes(std::string_view((*keys)->vaultId)), *new_key);
        if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));
        wrapped_text = encode_sync_base64(*wrapped);
    }  // the loaded keys are zeroed here

    json::Object v;
    v.emplace("id", json::Value(id));
    v.emplace("epoch", json::unsigned_number(epoch));
    v.emplace("wrapped", json::Value(std::move(wrapped_text)));
    auto approving = sync_graphql(std::string(kApproveMutation), json::Value(std::move(v)));
    if (auto approved = co_await std::move(approving); !approved) {
        co_return std::unexpected(std::move(approved.error()));
    }
    forget_pairing_answer_key(id);

    const std::string holder = request->holderId.value_or("");
    Member member;
    member.holderKind = request->kind == "browser" ? "browser" : "device";
    member.publicKey = encode_sync_base64(*new_key);
    member.name = request->name;
    member.addedMs = sync_wall_clock().now_ms();
    // A failed write keeps the member in the cached state; the next write stores it.
    auto written = modify_sync_state([&](SyncState& s) -> Result<StateChange> {
        s.members.insert_or_assign(holder, member);
        return StateChange::Save;
    });
    if (!written) co_return std::unexpected(std::move(written.error()));
    sync::record_sync_change(ObjectKind::Member, holder);
    storage::record_activity(storage::ActivityKind::device_paired, true, request->name);
    if (sync_service_started()) wake_sync_worker();
    co_return std::move(checked->view);
}

asio::awaitable<Status> reject_pairing(std::string id) {
    forget_pairing_answer_key(id);
    auto rejecting = sync_graphql(std::string(kRejectMutation), id_variables(std::move(id)));
    if (auto rejected = co_await std::move(rejecting); !rejected) co_return std::unexpected(std::move(rejected.error()));
    co_return Status{};
}

}  // namespace dovar::sync
