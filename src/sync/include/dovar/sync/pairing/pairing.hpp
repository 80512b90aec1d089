#pragma once
// Pairing a device into the vault through a request the cloud keeps: the
// new device commits to its public key, a trusted device answers with a
// fresh key, the new device reveals its key and both show a six-digit code
// made from the two keys; the trusted device then wraps the vault key for
// the revealed key and the new device joins.
//
// Four locks meet here, never nested: the table of answer keys (single
// lookups and changes), the new device's table of the answer keys it saw
// before revealing, the pending request id, and the set of requests whose
// join runs. None is held across a network call.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/sync/crypto/primitives.hpp"

namespace dovar::sync {

// The request as the cloud answers it; also read as a nine-element array in
// this order.
struct Request {
    std::string id;
    std::string kind;
    std::string name;
    std::string state;
    std::string commitment;
    std::optional<std::string> holderId;
    std::optional<std::string> newPublicKey;
    std::optional<std::string> answerPublicKey;
    std::string expiresAt;
    bool operator==(const Request&) const = default;
};

constexpr auto json_record(std::type_identity<Request>) {
    using namespace dovar::json;
    return record("Request", field("id", &Request::id), field("kind", &Request::kind), field("name", &Request::name),
                  field("state", &Request::state), field("commitment", &Request::commitment),
                  field("holderId", &Request::holderId, optional_none),
                  field("newPublicKey", &Request::newPublicKey, optional_none),
                  field("answerPublicKey", &Request::answerPublicKey, optional_none),
                  field("expiresAt", &Request::expiresAt));
}

struct PairingView {
    std::string id;
    std::string name;
    std::string kind;
    std::string state;
    std::optional<std::string> uri;
    std::optional<std::string> code;
    std::uint64_t expiresMs = 0;
    bool operator==(const PairingView&) const = default;
};

inline constexpr std::string_view kPairingFields =
    "id kind name state commitment holderId newPublicKey answerPublicKey expiresAt";
inline constexpr std::string_view kPairingUriPrefix = "dovar-pair:1:";

// None when the text is not one readable record (a repeated key included).
std::optional<Request> read_pairing_request(std::string_view json_text);

// 64 lower-case hex characters.
std::string pairing_commitment(const PublicKey32& public_key);
// Six digits; the answer key always first.
std::string pairing_code(const PublicKey32& answer_key, const PublicKey32& new_key);
std::string format_pairing_code(std::uint32_t value);
// The prefix, the id, ":", the first 16 bytes of the commitment (empty when
// it is shorter or the cut falls inside a character).
std::string pairing_text(std::string_view id, std::string_view commitment);
// E-SYNC-04 unless the text is URL-safe base64 of exactly 32 bytes.
Result<PublicKey32> decode_pairing_key(const std::optional<std::string>& text);
// 0 for an unreadable time or one before 1970.
std::uint64_t pairing_expires_ms(std::string_view expires_at);
PairingView build_pairing_view(const Request& request, std::optional<std::string> uri, std::optional<std::string> code,
                               const Clock& clock);
PairingView build_pairing_view(const Request& request, std::optional<std::string> uri,
                               std::optional<std::string> code);
std::string write_pairing_view(const PairingView& view);
std::string write_pairing_view_list(const std::vector<PairingView>& views);

// The id of the request this device started last; the status's "joining".
std::optional<std::string> pending_pairing_id();
void set_pending_pairing_id(std::optional<std::string> id);

// The answer keys this device sent, by request id, each with the request's
// commitment as read before the answer went out; memory only.
struct PairingAnswer {
    PublicKey32 key{};
    std::string commitment;
};
std::optional<PairingAnswer> pairing_answer(std::string_view id);
void remember_pairing_answer_key(std::string_view id, const PublicKey32& key, std::string commitment);
void forget_pairing_answer_key(std::string_view id);
// The new device's key whose code this device showed for the request; the
// first one shown is kept, and a later other one is refused (false).
std::optional<PublicKey32> pairing_shown_key(std::string_view id);
bool keep_pairing_shown_key(std::string_view id, const PublicKey32& key);
// Test support: empty tables (also the new device's kept answer keys), as
// after a restart.
void clear_pairing_answer_keys();

asio::awaitable<Result<Request>> fetch_pairing_request(std::string id);
asio::awaitable<Result<PairingView>> load_pairing_view(std::string id);

// The bodies of the pairing commands (the diagnostics actions are the callers').
asio::awaitable<Result<PairingView>> start_pairing();
asio::awaitable<Result<PairingView>> poll_pairing(std::string id);
asio::awaitable<Result<std::vector<PairingView>>> list_pairing_requests();
asio::awaitable<Result<PairingView>> answer_pairing(std::string id);
asio::awaitable<Result<PairingView>> check_pairing(std::string id);
asio::awaitable<Result<PairingView>> approve_pairing(std::string id);
asio::awaitable<Status> reject_pairing(std::string id);

}  // namespace dovar::sync
