#pragma once
// The installation's identity towards the makers and the cloud: an Ed25519
// key whose seed is the keychain secret "installation-signing-key"; and the
// process-wide sign-in flag of the cloud account.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dovar/common/bytes.hpp"
#include "dovar/common/error.hpp"

namespace dovar::storage {

// True while a cloud account is signed in on this machine; false at process
// start. Start-up and the account code set it; read without a lock.
inline std::atomic<bool> cloud_signed_in{false};

// An Ed25519 private key held by the crypto library, which zeroes it when the
// key is released. Move-only.
class InstallationSigningKey {
public:
    static constexpr std::size_t kPublicKeySize = 32;
    static constexpr std::size_t kSignatureSize = 64;
    using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
    using Signature = std::array<std::uint8_t, kSignatureSize>;

    InstallationSigningKey(InstallationSigningKey&& other) noexcept;
    InstallationSigningKey& operator=(InstallationSigningKey&& other) noexcept;
    InstallationSigningKey(const InstallationSigningKey&) = delete;
    InstallationSigningKey& operator=(const InstallationSigningKey&) = delete;
    ~InstallationSigningKey();

    const PublicKey& public_key() const noexcept { return public_key_; }
    // Pure Ed25519 (RFC 8032, no context) over the message; E-APP-01 when the
    // crypto library fails.
    Result<Signature> sign(ByteSpan message) const;

private:
    friend Result<InstallationSigningKey> load_installation_signing_key();
    InstallationSigningKey() = default;
    void* pkey_ = nullptr;  // EVP_PKEY
    PublicKey public_key_{};
};

// The key from the keychain secret (created on first use). The seed's copy is
// zeroed on every path. E-APP-04 when the secret cannot be had.
Result<InstallationSigningKey> load_installation_signing_key();

}  // namespace dovar::storage
