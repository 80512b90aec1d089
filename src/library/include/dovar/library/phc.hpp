#pragma once
// Argon2 password hashes in the PHC string form, parsed here with bounds so
// that a string from another device cannot ask for unbounded work.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"

namespace dovar {

enum class Argon2Variant : std::uint8_t { D, I, Id };

inline constexpr std::uint32_t kPhcMaxMemoryKib = 262'144;
inline constexpr std::uint32_t kPhcMaxPasses = 16;
inline constexpr std::uint32_t kPhcMaxLanes = 16;
inline constexpr std::size_t kPhcMinSalt = 8;
inline constexpr std::size_t kPhcMaxSalt = 64;
inline constexpr std::size_t kPhcMinHash = 10;
inline constexpr std::size_t kPhcMaxHash = 64;

// What the folder password setter writes.
inline constexpr std::uint32_t kFolderLockMemoryKib = 19'456;
inline constexpr std::uint32_t kFolderLockPasses = 2;
inline constexpr std::uint32_t kFolderLockLanes = 1;
inline constexpr std::size_t kFolderLockSaltBytes = 16;
inline constexpr std::size_t kFolderLockHashBytes = 32;

struct PhcHash {
    Argon2Variant variant = Argon2Variant::Id;
    std::uint32_t version = 19;  // 16 or 19; 19 when the string gives none
    std::uint32_t memory_kib = 0;
    std::uint32_t passes = 0;
    std::uint32_t lanes = 0;
    SecureBytes salt;
    SecureBytes hash;
};

// $argon2{d,i,id}[$v=N]$m=M,t=T,p=P$salt$hash with standard base64 without
// padding; none for anything malformed or outside the bounds.
std::optional<PhcHash> parse_phc_string(std::string_view text);

// True when the password hashes to the stored hash under the string's own
// parameters; false for an unparseable string.
bool phc_verify(std::string_view phc, std::string_view password);

// The PHC string of the password under any parameters within the bounds;
// E-APP-01 outside them or when hashing fails.
Result<std::string> phc_hash(std::string_view password, std::span<const std::uint8_t> salt, Argon2Variant variant,
                             std::uint32_t version, std::uint32_t memory_kib, std::uint32_t passes,
                             std::uint32_t lanes, std::size_t hash_bytes);

// $argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash> of the password's UTF-8
// bytes; a fresh 16-byte salt unless one is given. E-APP-01 when hashing fails.
Result<std::string> phc_hash_password(std::string_view password,
                                      std::optional<std::span<const std::uint8_t>> salt = std::nullopt);

}  // namespace dovar
