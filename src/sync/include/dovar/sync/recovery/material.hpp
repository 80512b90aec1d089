#pragma once
// The recovery holder's material: a random recovery key, the Argon2id salt
// and cost parameters, and the X25519 public key of the derived secret.

#include <string>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/enable.hpp"

namespace dovar::sync {

// {"memoryKiB":…,"iterations":…,"parallelism":…}
std::string write_argon2_params(const Argon2Params& params);
// The object with its keys in any order (unknown keys skipped, a missing or
// repeated key refused) or an array of exactly the three numbers. Each an
// unsigned 32-bit integer. E-SYNC-03 on any failure.
Result<Argon2Params> read_argon2_params(std::string_view text);

// The clamped Argon2id secret of a recovery key and salt; E-SYNC-02 when
// the derivation refuses.
Result<Key32> derive_recovery_secret(const Key32& key, ByteSpan salt, const Argon2Params& params);

// One Argon2id run with the built-in parameters; blocks for its duration.
// The salt is 16 bytes in URL-safe base64 without padding, the parameters
// the text of write_argon2_params.
Result<RecoveryMaterial> new_recovery_material();

}  // namespace dovar::sync
