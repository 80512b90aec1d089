// The test sync server's pairing requests (create, read, list, answer,
// reveal, approve, reject), removeVaultMember, and the controls that edit how
// a stored request is answered.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "dovar/common/base64.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/common/uuid.hpp"
#include "operation_values.h"
#include "sync_server.h"

namespace dovar::test_support {
namespace {

// Part of the operation texts that serve as lookup keys. A change in the names or their order
// means that a client's request finds no operation and gets UNKNOWN_OPERATION.
constexpr std::string_view kFields = "id kind name state commitment holderId newPublicKey answerPublicKey expiresAt";
// A complete server-sent event: the blank line at the end is what makes the receiver deliver it.
constexpr std::string_view kPairingEvent = "event: sync\ndata: {\"kind\":\"pairing\"}\n\n";

// The head must leave two braces open, the operation's and the field list's, as both are closed
// here.
std::string with_fields(std::string_view head) { return std::string(head) + std::string(kFields) + " } }"; }

// The text with its surrounding quotes and JSON escapes, ready to be pasted into hand-written
// JSON.
std::string quoted(std::string_view s) {
    std::string out;
    json::Writer w(out);
    w.string(s);
    return out;
}

// Well-formed base64 of a chosen length, so that the length is what is wrong with the key. 31
// bytes give 42 characters and 33 give 44, where a 32-byte key has 43.
std::string key_of_length(std::size_t n) {
    std::vector<std::uint8_t> bytes(n, 0x42);
    return base64_encode(Base64::UrlNoPad, bytes);
}

// The record's text with the edits applied; written by hand so that an
// edit can repeat a key.
std::string record_text(PairingRecord r, const std::set<PairingEdit>& edits) {
    // The record came in by value, so the edits below change the text that is sent and leave the
    // stored request as it was.
    if (edits.contains(PairingEdit::CapitalCommitment)) {
        // The unsigned char parameter matters: std::toupper is undefined for negative values,
        // which a plain char can hold.
        std::ranges::transform(r.commitment, r.commitment.begin(),
                               [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    if (edits.contains(PairingEdit::AnswerKey31)) r.answerPublicKey = key_of_length(31);
    // Applied after the 31-byte edit, so with both set the 33-byte key is sent.
    if (edits.contains(PairingEdit::AnswerKey33)) r.answerPublicKey = key_of_length(33);
    if (edits.contains(PairingEdit::NewKey31)) r.newPublicKey = key_of_length(31);
    if (edits.contains(PairingEdit::BadExpiry)) r.expiresAt = "soon";
    if (edits.contains(PairingEdit::NoHolder)) r.holderId.reset();
    const auto opt = [](const std::optional<std::string>& v) { return v ? quoted(*v) : std::string("null"); };
    std::string out = "{\"id\":" + quoted(r.id) + ",\"kind\":" + quoted(r.kind) + ",\"name\":" + quoted(r.name);
    if (!edits.contains(PairingEdit::NoState)) out += ",\"state\":" + quoted(r.state);
    // Writes the member once more, which a json::Object could not hold. Together with NoState just
    // this one copy remains.
    if (edits.contains(PairingEdit::RepeatedKey)) out += ",\"state\":" + quoted(r.state);
    out += ",\"commitment\":" + quoted(r.commitment);
    // A missing holder leaves the member out, whereas the two keys are sent as null.
    if (r.holderId) out += ",\"holderId\":" + quoted(*r.holderId);
    out += ",\"newPublicKey\":" + opt(r.newPublicKey) + ",\"answerPublicKey\":" + opt(r.answerPublicKey) +
           ",\"expiresAt\":" + quoted(r.expiresAt) + "}";
    return out;
}

std::string now_plus_minutes(int minutes) {
    // The clock counts milliseconds: 10 minutes add 600,000.
    const auto ms = system_clock().now_ms() + static_cast<std::uint64_t>(minutes) * 60'000;
    return format_rfc3339(ms).value_or("2100-01-01T00:00:00Z");
}

// Open is whatever is not finished, so a state text put in by set_pairing_state counts as open
// too, unless it is one of these two.
bool open_state(std::string_view state) { return state != "approved" && state != "rejected"; }

}  // namespace

// Edits are kept by request id beside the record and not in it. Several edits of one id add up,
// and setting one twice is the same as setting it once.
void SyncServer::edit_pairing(const std::string& account, const std::string& id, PairingEdit edit) {
    const std::lock_guard lock(mutex_);
    accounts_[account].pairing_edits[id].insert(edit);
}

// The text is stored unchecked, so a test can set a time in the past. An unknown id changes
// nothing.
void SyncServer::set_pairing_expiry(const std::string& account, const std::string& id, std::string expires_at) {
    const std::lock_guard lock(mutex_);
    for (auto& r : accounts_[account].pairings) {
        if (r.id == id) r.expiresAt = expires_at;
    }
}

// Bypasses the checks of the answer, reveal and approve operations and sends no event, so a test
// can put a request into a state directly.
void SyncServer::set_pairing_state(const std::string& account, const std::string& id, std::string state) {
    const std::lock_guard lock(mutex_);
    for (auto& r : accounts_[account].pairings) {
        if (r.id == id) r.state = state;
    }
}

// The stored key and commitment stay as they are; the replacements are kept beside them and shown
// by the pairingRequest query from its second read on.
void SyncServer::answer_other_key_from_second_read(const std::string& account, const std::string& id,
                                                   std::string key, std::optional<std::string> commitment) {
    const std::lock_guard lock(mutex_);
    for (auto& r : accounts_[account].pairings) {
        if (r.id != id) continue;
        r.other_key = key;
        r.other_commitment = commitment;
        // Starts the count afresh, so the next read still shows the true record, even if the
        // request was read before this call.
        r.reads_since = 0;
        // A set other_answer_key would make the query wait for the reveal and not count reads, so
        // it has to be cleared.
        r.other_answer_key.reset();
    }
}

// Setting the answer key as well is what selects the other timing: the query and the reveal show
// the replacements once newPublicKey is set, however often the request was read.
void SyncServer::swap_keys_once_revealed(const std::string& account, const std::string& id, std::string key,
                                         std::string commitment, std::string answer_key) {
    const std::lock_guard lock(mutex_);
    for (auto& r : accounts_[account].pairings) {
        if (r.id != id) continue;
        r.other_key = key;
        r.other_commitment = commitment;
        r.other_answer_key = answer_key;
    }
}

// Returns a copy made under the lock, so a test can look through it while requests go on. An
// unknown account gives an empty list and is not created.
std::vector<PairingApproval> SyncServer::approvals(const std::string& account) const {
    const std::lock_guard lock(mutex_);
    auto it = accounts_.find(account);
    return it == accounts_.end() ? std::vector<PairingApproval>{} : it->second.approvals;
}

std::vector<PairingRecord> SyncServer::pairings(const std::string& account) const {
    const std::lock_guard lock(mutex_);
    auto it = accounts_.find(account);
    return it == accounts_.end() ? std::vector<PairingRecord>{} : it->second.pairings;
}

// Counts the GraphQL requests whose body contains the name. A name that occurs twice in one body
// counts once, and a match inside the variables counts as well.
std::size_t SyncServer::operation_count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.target == "/graphql" && r.body.find(name) != std::string::npos;
    return n;
}

void SyncServer::install_pairing_operations() {
    // The record under `field`, or null when it is not this account's.
    const auto answer_record = [](SyncAccount& a, std::string_view field, const std::string& id) {
        for (const PairingRecord& r : a.pairings) {
            if (r.id != id) continue;
            // Creates an empty set for a request without edits, which record_text then treats as
            // nothing to change.
            const auto& edits = a.pairing_edits[id];
            // The same text as for an unknown id, so a client cannot tell this edit from a request
            // that is gone.
            if (edits.contains(PairingEdit::NullAnswer)) return GraphqlAnswer::raw("{" + quoted(field) + ":null}");
            return GraphqlAnswer::raw("{" + quoted(field) + ":" + record_text(r, edits) + "}");
        }
        return GraphqlAnswer::raw("{" + quoted(field) + ":null}");
    };
    // The record as the cloud shows it once it swaps keys.
    const auto swapped = [](const PairingRecord& r) {
        // Works on a copy: the approval must go on using the real newPublicKey of the stored
        // record.
        PairingRecord shown = r;
        shown.newPublicKey = r.other_key;
        // The commitment and the answer key are replaced just when the test gave them;
        // newPublicKey is taken from other_key in each case.
        if (r.other_commitment) shown.commitment = *r.other_commitment;
        if (r.other_answer_key) shown.answerPublicKey = r.other_answer_key;
        return shown;
    };
    // The pointer leads into the account's vector of requests, so it holds until that vector
    // grows. The handlers use it while mutex_ is held and add no request meanwhile.
    const auto find = [](SyncAccount& a, const std::optional<std::string>& id) -> PairingRecord* {
        if (!id) return nullptr;
        for (auto& r : a.pairings) {
            if (r.id == *id) return &r;
        }
        return nullptr;
    };

    operations_[with_fields("mutation($input: PairingInput!) { createPairingRequest(input: $input) { ")] =
        [answer_record](SyncServer& self, const SyncCaller& caller, const json::Value& variables) {
            const json::Value* input = variables.find("input");
            // These reads go through the pointer form of text_of, so an absent input gives three
            // missing texts and ends in BAD_INPUT.
            const auto kind = text_of(input, "kind");
            const auto name = text_of(input, "name");
            const auto commitment = text_of(input, "commitment");
            if (!kind || !name || !commitment) return GraphqlAnswer::fail("BAD_INPUT", "kind, name, commitment");
            SyncAccount& a = self.account_locked(caller.account);
            PairingRecord r;
            r.id = new_uuid_v4_text();
            r.kind = *kind;
            r.name = *name;
            r.commitment = *commitment;
            // The holder comes from the authenticated caller and not from the input; the reveal
            // later compares against it.
            r.holderId = caller.device;
            r.expiresAt = now_plus_minutes(10);
            a.pairings.push_back(r);
            // Queues the event for the account's other devices; the asking device is left out. The
            // streams sleep on streams_cv_, so the notify that follows is needed to get it sent.
            self.send_event_locked(caller.account, caller.device, std::string(kPairingEvent));
            self.streams_cv_.notify_all();
            // Goes through answer_record so that the creation is answered in the same form as a
            // later read.
            return answer_record(a, "createPairingRequest", r.id);
        };

    operations_[with_fields("query($id: ID!) { pairingRequest(id: $id) { ")] =
        [answer_record, swapped](SyncServer& self, const SyncCaller& caller, const json::Value& variables) {
            SyncAccount& a = self.account_locked(caller.account);
            const std::string id = text_of(&variables, "id").value_or("");
            for (PairingRecord& r : a.pairings) {
                if (r.id != id || !r.other_key) continue;
                // Decides whether this read still shows the true record. With an answer key set,
                // that is so until newPublicKey is revealed. Without one, reads are counted: the
                // first makes 1, below 2, and shows the truth; the second makes 2 and shows the
                // swapped keys.
                if (r.other_answer_key ? !r.newPublicKey : ++r.reads_since < 2) continue;
                return GraphqlAnswer::raw("{\"pairingRequest\":" + record_text(swapped(r), a.pairing_edits[id]) + "}");
            }
            return answer_record(a, "pairingRequest", id);
        };

    operations_[with_fields("{ pairingRequests { ")] = [](SyncServer& self, const SyncCaller& caller,
                                                           const json::Value&) {
        SyncAccount& a = self.account_locked(caller.account);
        std::string list = "[";
        for (const PairingRecord& r : a.pairings) {
            // Approved and rejected requests drop out of the list but can still be read by id.
            if (!open_state(r.state)) continue;
            // The text starts as "[", so a length above 1 means that an element is already there
            // and a comma is due.
            if (list.size() > 1) list += ",";
            const auto& edits = a.pairing_edits[r.id];
            // An id that is a number and not a text. The other entries stay well formed, so a
            // client can be tested on one bad entry among good ones.
            list += edits.contains(PairingEdit::MalformedInList) ? std::string("{\"id\":5}") : record_text(r, edits);
        }
        return GraphqlAnswer::raw("{\"pairingRequests\":" + list + "]}");
    };

    operations_["mutation($id: ID!, $key: String!) { answerPairingRequest(id: $id, publicKey: $key) { id } }"] =
        [find](SyncServer& self, const SyncCaller& caller, const json::Value& variables) {
            SyncAccount& a = self.account_locked(caller.account);
            // Answering takes a device that is already in the vault, unlike creating or revealing,
            // which the joining device does itself.
            if (!a.members.contains(caller.device)) return GraphqlAnswer::fail("FORBIDDEN", "not a member");
            PairingRecord* r = find(a, text_of(&variables, "id"));
            const auto key = text_of(&variables, "key");
            if (r == nullptr || !open_state(r->state) || !key) return GraphqlAnswer::fail("NOT_FOUND", "no request");
            r->answerPublicKey = *key;
            // Once the new key is revealed the state is left alone, so a later answer replaces the
            // answer key without taking "revealed" back to "answered".
            if (!r->newPublicKey) r->state = "answered";
            json::Object id;
            id.emplace("id", json::Value(r->id));
            json::Object data;
            data.emplace("answerPairingRequest", json::Value(std::move(id)));
            return GraphqlAnswer::ok(json::Value(std::move(data)));
        };

    operations_[with_fields("mutation($id: ID!, $key: String!) { revealPairingRequest(id: $id, publicKey: $key) { ")] =
        [find, answer_record, swapped](SyncServer& self, const SyncCaller& caller, const json::Value& variables) {
            SyncAccount& a = self.account_locked(caller.account);
            PairingRecord* r = find(a, text_of(&variables, "id"));
            const auto key = text_of(&variables, "key");
            // The reveal needs an answer first: from "pending" or any state other than "answered"
            // it is refused, which also rules out a second reveal.
            if (r == nullptr || r->state != "answered" || !key) return GraphqlAnswer::fail("NOT_FOUND", "no request");
            // Just the device that created the request may reveal its key.
            if (r->holderId != caller.device) return GraphqlAnswer::fail("FORBIDDEN", "not the asking device");
            r->newPublicKey = *key;
            r->state = "revealed";
            self.send_event_locked(caller.account, caller.device, std::string(kPairingEvent));
            self.streams_cv_.notify_all();
            // The swap is due from the moment the key is set, so the answer to the reveal itself
            // shows the replacements.
            if (r->other_answer_key) {
                return GraphqlAnswer::raw("{\"revealPairingRequest\":" + record_text(swapped(*r), a.pairing_edits[r->id]) +
                                          "}");
            }
            return answer_record(a, "revealPairingRequest", r->id);
        };

    operations_["mutation($id: ID!, $epoch: Int!, $wrapped: String!) { approvePairingRequest(id: $id, epoch: $epoch, "
                "wrapped: $wrapped) { id } }"] = [find](SyncServer& self, const SyncCaller& caller,
                                                        const json::Value& variables) {
        SyncAccount& a = self.account_locked(caller.account);
        if (!a.vault) return GraphqlAnswer::fail("NO_VAULT", "no vault");
        if (!a.members.contains(caller.device)) return GraphqlAnswer::fail("FORBIDDEN", "not a member");
        PairingRecord* r = find(a, text_of(&variables, "id"));
        const auto wrapped = text_of(&variables, "wrapped");
        const json::Value* epoch_value = variables.find("epoch");
        const json::Number* epoch = epoch_value != nullptr ? epoch_value->as_number() : nullptr;
        // An epoch that is missing, or a number of another kind than unsigned, leaves this empty
        // and the approval is refused below.
        const auto e = epoch != nullptr && epoch->kind == json::NumberKind::Unsigned ? std::optional(epoch->u)
                                                                                     : std::nullopt;
        // Recorded before the request is checked, with accepted false, so that a test also sees
        // approvals the server turned down.
        if (wrapped && e) {
            a.approvals.push_back(PairingApproval{text_of(&variables, "id").value_or(""), caller.device,
                                                  static_cast<std::uint32_t>(*e), *wrapped, false});
        }
        if (r == nullptr || r->state != "revealed" || !r->newPublicKey || !wrapped || !e) {
            return GraphqlAnswer::fail("NOT_FOUND", "no revealed request");
        }
        // The entry pushed above is the last one: the check just passed requires the same wrapped
        // key and epoch that led to the push.
        a.approvals.back().accepted = true;
        r->state = "approved";
        r->epoch = static_cast<std::uint32_t>(*e);
        r->wrapped = *wrapped;
        const std::string holder = a.pairing_edits[r->id].contains(PairingEdit::NoHolder) ? std::string()
                                                                                          : r->holderId.value_or("");
        // From here the asking device counts as a member, under the key it revealed, and passes
        // the membership checks of pull and push.
        a.members[holder] = SyncMember{r->kind == "browser" ? "browser" : "device", holder, *r->newPublicKey, r->name,
                                       std::nullopt};
        // syncKeys looks up wrapped keys by the caller's device id, so this is how the new member
        // receives the vault key of that epoch.
        a.wrapped[holder][r->epoch] = SyncWrappedKey{*wrapped, std::nullopt, std::nullopt};
        json::Object id;
        id.emplace("id", json::Value(r->id));
        json::Object data;
        data.emplace("approvePairingRequest", json::Value(std::move(id)));
        return GraphqlAnswer::ok(json::Value(std::move(data)));
    };

    operations_["mutation($id: ID!) { rejectPairingRequest(id: $id) }"] =
        [find](SyncServer& self, const SyncCaller& caller, const json::Value& variables) {
            SyncAccount& a = self.account_locked(caller.account);
            PairingRecord* r = find(a, text_of(&variables, "id"));
            if (r == nullptr) return GraphqlAnswer::fail("NOT_FOUND", "no request");
            // The record stays stored. open_state then keeps it out of the list and makes a later
            // answer end in NOT_FOUND.
            r->state = "rejected";
            json::Object data;
            data.emplace("rejectPairingRequest", json::Value(true));
            return GraphqlAnswer::ok(json::Value(std::move(data)));
        };

    operations_["mutation($kind: String!, $id: String!) { removeVaultMember(holderKind: $kind, holderId: $id) }"] =
        [](SyncServer& self, const SyncCaller& caller, const json::Value& variables) {
            SyncAccount& a = self.account_locked(caller.account);
            if (!a.vault) return GraphqlAnswer::fail("NO_VAULT", "no vault");
            if (!a.members.contains(caller.device)) return GraphqlAnswer::fail("FORBIDDEN", "not a member");
            const auto id = text_of(&variables, "id");
            if (!text_of(&variables, "kind") || !id) return GraphqlAnswer::fail("BAD_INPUT", "kind, id");
            // The membership and the wrapped keys go together, so the holder fails the member
            // checks and syncKeys has no keys for it. The epoch stays; moving it on is the work of
            // rotateVault. An unknown id also answers true.
            a.members.erase(*id);
            a.wrapped.erase(*id);
            json::Object data;
            data.emplace("removeVaultMember", json::Value(true));
            return GraphqlAnswer::ok(json::Value(std::move(data)));
        };
}

}  // namespace dovar::test_support
