/*
 * Creates the key behind the recovery words and reads and writes the Argon2 settings that go with
 * it. A random key and salt are run through the password derivation to give an X25519 secret, of
 * which only the public half is kept. The salt and settings are stored as text, so the same secret
 * can be derived again from the key.
 */
#include "dovar/sync/recovery/material.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string>

#include "dovar/common/base64.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/random.hpp"

namespace dovar::sync {
namespace {

// Being unsigned is not enough: 65536 passes, 4294967296 is out of range, and a number that
// carries its source text must consist of digits alone.
std::optional<std::uint32_t> u32_of(const json::Value& v) {
    const json::Number* n = v.as_number();
    if (!n || n->kind != json::NumberKind::Unsigned || n->u > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    // 3.0 or 1e3 are not integers as written.
    if (!n->raw.empty() && n->raw.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<std::uint32_t>(n->u);
}

}  // namespace

std::string write_argon2_params(const Argon2Params& params) {
    return R"({"memoryKiB":)" + std::to_string(params.memoryKiB) + R"(,"iterations":)" +
           std::to_string(params.iterations) + R"(,"parallelism":)" + std::to_string(params.parallelism) + "}";
}

// Takes an object with the three names or a plain array in the same order, so [65536,3,1] means
// memoryKiB 65536, iterations 3, parallelism 1. Repeated names are refused by the parser.
Result<Argon2Params> read_argon2_params(std::string_view text) {
    auto bad = [] { return fail(ErrorCode::E_SYNC_03); };
    auto value = json::parse_value(text, json::Repeats::Reject);
    if (!value) return bad();
    std::array<std::optional<std::uint32_t>, 3> fields;
    if (const json::Array* array = value->as_array()) {
        if (array->size() != 3) return bad();
        for (std::size_t i = 0; i < 3; ++i) fields[i] = u32_of((*array)[i]);
    } else if (value->is_object()) {
        constexpr std::array<std::string_view, 3> names{"memoryKiB", "iterations", "parallelism"};
        for (std::size_t i = 0; i < 3; ++i)
            if (const json::Value* member = value->find(names[i])) fields[i] = u32_of(*member);
    } else {
        return bad();
    }
    // Catches both a missing member and one that u32_of turned down, so the values below can be
    // read.
    for (const auto& f : fields)
        if (!f) return bad();
    return Argon2Params{*fields[0], *fields[1], *fields[2]};
}

Result<Key32> derive_recovery_secret(const Key32& key, ByteSpan salt, const Argon2Params& params) {
    auto secret = derive_password_key(key.bytes(), salt, params);
    if (!secret) return std::unexpected(secret.error());
    // The usual X25519 clamping: a first byte of 0xFF becomes 0xF8 and a last byte of 0xFF becomes
    // 0x7F.
    secret->data()[0] &= 0xF8;
    secret->data()[31] &= 0x3F;
    secret->data()[31] |= 0x40;
    return secret;
}

Result<RecoveryMaterial> new_recovery_material() {
    RecoveryMaterial material;
    random_bytes(material.key.bytes());
    std::array<std::uint8_t, 16> salt{};
    random_bytes(std::span<std::uint8_t>(salt));
    // One value serves both the derivation and the stored text. If they differed, the words would
    // later lead to another secret.
    const Argon2Params params = sync_argon2_params();
    auto secret = derive_recovery_secret(material.key, salt, params);
    if (!secret) return std::unexpected(secret.error());
    material.salt = base64_encode(Base64::UrlNoPad, salt);
    material.params = write_argon2_params(params);
    auto public_key = x25519_public_key(*secret);
    zeroize_key32(*secret);
    if (!public_key) return std::unexpected(public_key.error());
    material.publicKey = *public_key;
    return material;
}

}  // namespace dovar::sync
