#pragma once
// The short code users see for an installation; the cloud's web app computes
// the same one from the same public key, and sync uses it as the node id.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace dovar::account {

// "TV-XXXX-XXXX": the first 40 bits of the key's SHA-256 in Crockford base32.
std::string device_code(std::span<const std::uint8_t, 32> public_key);

}  // namespace dovar::account
