/*
 * Holds an Ed25519 key as an OpenSSL handle together with a copy of its raw public bytes, and
 * signs messages with it. The loader turns a 32-byte keychain seed into the handle and then
 * derives the public half, so a key returned without error has both. The handle has one owner:
 * moving leaves null behind, and signing with a null handle returns an error.
 */
#include "dovar/storage/signing_key.hpp"

#include <openssl/evp.h>

#include <memory>
#include <utility>

#include "dovar/storage/keychain.hpp"

namespace dovar::storage {
namespace {

EVP_PKEY* pkey_of(void* p) { return static_cast<EVP_PKEY*>(p); }

struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};

}  // namespace

InstallationSigningKey::InstallationSigningKey(InstallationSigningKey&& other) noexcept
    : pkey_(std::exchange(other.pkey_, nullptr)), public_key_(other.public_key_) {}

InstallationSigningKey& InstallationSigningKey::operator=(InstallationSigningKey&& other) noexcept {
    if (this != &other) {
        EVP_PKEY_free(pkey_of(pkey_));
        pkey_ = std::exchange(other.pkey_, nullptr);
        public_key_ = other.public_key_;
    }
    return *this;
}

// EVP_PKEY_free clears the private key bytes before releasing them.
InstallationSigningKey::~InstallationSigningKey() { EVP_PKEY_free(pkey_of(pkey_)); }

Result<InstallationSigningKey::Signature> InstallationSigningKey::sign(ByteSpan message) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    Signature sig{};
    std::size_t len = sig.size();
    // Ed25519 does its own hashing, so no digest is named and the message goes in as one call. len
    // enters as the capacity and comes back as the written length.
    if (!ctx || pkey_ == nullptr || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_of(pkey_)) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
        return fail(ErrorCode::E_APP_01);
    }
    return sig;
}

Result<InstallationSigningKey> load_installation_signing_key() {
    // Key32 zeroes the seed when it goes out of scope, on every return below.
    auto seed = keychain_secret_32(KeychainItem::InstallationSigningKey);
    if (!seed) return std::unexpected(std::move(seed.error()));
    InstallationSigningKey key;
    key.pkey_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size());
    zeroize_key32(*seed);
    if (key.pkey_ == nullptr) return fail(ErrorCode::E_APP_01);
    std::size_t len = key.public_key_.size();
    // On failure the destructor of key frees the handle.
    if (EVP_PKEY_get_raw_public_key(pkey_of(key.pkey_), key.public_key_.data(), &len) != 1 ||
        len != key.public_key_.size()) {
        return fail(ErrorCode::E_APP_01);
    }
    return key;
}

}  // namespace dovar::storage
