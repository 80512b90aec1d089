/*
 * Reads, checks and writes Argon2 password hashes as one text of the form
 * `$argon2id$v=19$m=...,t=...,p=...$salt$hash`. Parsing walks the text once from left to right:
 * each helper checks the front of the view and cuts off what it accepted, so the fields must come
 * in exactly this order. Verifying parses the stored text, hashes the password again with the
 * settings found there and compares. Hashing writes the same layout and keeps to the same upper
 * limits.
 */
#include "dovar/library/phc.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <charconv>
#include <vector>

#include "dovar/common/base64.hpp"
#include "dovar/common/random.hpp"

namespace dovar {
namespace {

// Takes `prefix` off the front of `text`.
bool take(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// Decimal digits only, no sign, no leading zero beyond "0", at most `max`.
bool take_number(std::string_view& text, std::uint32_t max, std::uint32_t& out) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    // Ten digits hold every 32-bit value, and a number that short cannot overflow the 64-bit sum
    // below. "0" passes, "07" does not.
    if (n == 0 || n > 10 || (n > 1 && text[0] == '0')) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Compared while still 64 bits wide: 4294967297 would otherwise narrow to 1 and pass.
    if (v > max) return false;
    out = static_cast<std::uint32_t>(v);
    text.remove_prefix(n);
    return true;
}

// The text limit is 4/3 of `max` rounded up, so 16 bytes allow (64 + 2) / 3 = 22 characters. `out`
// changes only on success.
bool take_base64(std::string_view part, std::size_t min, std::size_t max, SecureBytes& out) {
    // Bound the text before decoding: 64 bytes are 86 characters.
    if (part.empty() || part.size() > (max * 4 + 2) / 3) return false;
    auto bytes = base64_decode_secure(Base64::StandardNoPad, part);
    if (!bytes || bytes->size() < min || bytes->size() > max) return false;
    out = std::move(*bytes);
    return true;
}

argon2_type argon2_type_of(Argon2Variant v) {
    switch (v) {
    case Argon2Variant::D: return Argon2_d;
    case Argon2Variant::I: return Argon2_i;
    case Argon2Variant::Id: break;
    }
    return Argon2_id;
}

}  // namespace

std::optional<PhcHash> parse_phc_string(std::string_view text) {
    PhcHash out;
    // The closing `$` keeps the variants apart: `$argon2i$` does not match the start of
    // `$argon2id$`.
    if (take(text, "$argon2id$")) {
        out.variant = Argon2Variant::Id;
    } else if (take(text, "$argon2i$")) {
        out.variant = Argon2Variant::I;
    } else if (take(text, "$argon2d$")) {
        out.variant = Argon2Variant::D;
    } else {
        return std::nullopt;
    }
    if (take(text, "v=")) {
        if (!take_number(text, 1000, out.version) || !take(text, "$")) return std::nullopt;
        if (out.version != ARGON2_VERSION_10 && out.version != ARGON2_VERSION_13) return std::nullopt;
    } else {
        out.version = ARGON2_VERSION_13;
    }
    // The limits apply before anything is hashed, so a stored text cannot ask for more memory or
    // passes than they allow.
    if (!take(text, "m=") || !take_number(text, kPhcMaxMemoryKib, out.memory_kib)) return std::nullopt;
    if (!take(text, ",t=") || !take_number(text, kPhcMaxPasses, out.passes)) return std::nullopt;
    if (!take(text, ",p=") || !take_number(text, kPhcMaxLanes, out.lanes)) return std::nullopt;
    if (!take(text, "$")) return std::nullopt;
    // Argon2 needs 8 KiB for each lane: with p=4, m=31 is refused and m=32 accepted.
    if (out.passes < 1 || out.lanes < 1 || out.memory_kib < 8 * out.lanes) return std::nullopt;
    const std::size_t dollar = text.find('$');
    if (dollar == std::string_view::npos) return std::nullopt;
    if (!take_base64(text.substr(0, dollar), kPhcMinSalt, kPhcMaxSalt, out.salt)) return std::nullopt;
    if (!take_base64(text.substr(dollar + 1), kPhcMinHash, kPhcMaxHash, out.hash)) return std::nullopt;
    return out;
}

bool phc_verify(std::string_view phc, std::string_view password) {
    const auto parsed = parse_phc_string(phc);
    if (!parsed) return false;
    // Argon2 mixes the output length into its result, so the length must be that of the stored
    // hash.
    SecureBytes computed(parsed->hash.size());
    const int rc = argon2_hash(parsed->passes, parsed->memory_kib, parsed->lanes, password.data(), password.size(),
                               parsed->salt.data(), parsed->salt.size(), computed.data(), computed.size(), nullptr,
                               0, argon2_type_of(parsed->variant), parsed->version);
    // A failed computation gives the same answer as a wrong password or a malformed text.
    if (rc != ARGON2_OK) return false;
    // The comparison takes the same time wherever the bytes differ, unlike `memcmp`.
    return CRYPTO_memcmp(computed.data(), parsed->hash.data(), computed.size()) == 0;
}

Result<std::string> phc_hash(std::string_view password, std::span<const std::uint8_t> salt, Argon2Variant variant,
                             std::uint32_t version, std::uint32_t memory_kib, std::uint32_t passes,
                             std::uint32_t lanes, std::size_t hash_bytes) {
    // Lower limits for memory, passes and lanes are left to `argon2_hash`, whose refusal returns
    // the same error.
    if (salt.size() < kPhcMinSalt || salt.size() > kPhcMaxSalt || hash_bytes < kPhcMinHash ||
        hash_bytes > kPhcMaxHash || memory_kib > kPhcMaxMemoryKib || passes > kPhcMaxPasses ||
        lanes > kPhcMaxLanes || (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13)) {
        return fail(ErrorCode::E_APP_01);
    }
    SecureBytes hash(hash_bytes);
    const int rc = argon2_hash(passes, memory_kib, lanes, password.data(), password.size(), salt.data(), salt.size(),
                               hash.data(), hash.size(), nullptr, 0, argon2_type_of(variant), version);
    if (rc != ARGON2_OK) return fail(ErrorCode::E_APP_01);
    static constexpr std::string_view kNames[] = {"d", "i", "id"};
    std::string out = "$argon2";
    out += kNames[static_cast<std::size_t>(variant)];
    out += "$v=" + std::to_string(version) + "$m=" + std::to_string(memory_kib) + ",t=" + std::to_string(passes) +
           ",p=" + std::to_string(lanes) + "$";
    out += base64_encode(Base64::StandardNoPad, salt);
    out += '$';
    out += base64_encode(Base64::StandardNoPad, hash);
    return out;
}

Result<std::string> phc_hash_password(std::string_view password, std::optional<std::span<const std::uint8_t>> salt) {
    SecureBytes salt_bytes;
    if (salt) {
        // A given salt makes the result repeatable; its size is checked in `phc_hash`.
        salt_bytes.assign(salt->begin(), salt->end());
    } else {
        salt_bytes = random_secure_bytes(kFolderLockSaltBytes);
    }
    return phc_hash(password, salt_bytes, Argon2Variant::Id, ARGON2_VERSION_13, kFolderLockMemoryKib,
                    kFolderLockPasses, kFolderLockLanes, kFolderLockHashBytes);
}

}  // namespace dovar
