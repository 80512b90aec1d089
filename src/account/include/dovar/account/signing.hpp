#pragma once
// Requests and refresh proofs signed with the installation key: Ed25519 over
// a line-feed-joined text whose first line names the purpose, sent as
// unpadded base64url. The texts are a wire format shared with the cloud.

#include <cstdint>
#include <string>
#include <string_view>

#include "dovar/common/bytes.hpp"
#include "dovar/common/error.hpp"

namespace dovar::account {

// 13 ASCII characters each, agreed with the cloud service.
inline constexpr std::string_view kRequestSigningLabel = "dovar-request";
inline constexpr std::string_view kRefreshProofLabel = "dovar-refresh";

// Whole seconds since the epoch, 0 before it.
std::uint64_t signing_timestamp_now() noexcept;

// Label, timestamp, upper-cased method (ASCII), path with its query as sent,
// lower-case hex SHA-256 of the body; joined by "\n", none after the last.
std::string build_request_signing_text(std::uint64_t timestamp, std::string_view method, std::string_view path,
                                       ByteSpan body);

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(ByteSpan bytes);

// The Ed25519 signature of the text's bytes with the installation key, in
// unpadded base64url (86 characters); the keychain's error (E-APP-04).
Result<std::string> sign_with_installation_key(std::string_view text);

}  // namespace dovar::account
