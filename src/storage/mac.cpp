/*
 * Computes HMAC-SHA-256 tags and HKDF-SHA-256 output through OpenSSL's EVP interface. An
 * HmacSha256 object takes its key once and can then tag many messages, while hmac_sha256 builds
 * one for a single message. Failures come back as false, and the output must not be used then.
 */
#include "dovar/storage/mac.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace dovar::storage {
namespace {

struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const noexcept { EVP_KDF_CTX_free(c); }
};

// Fetched once: an implicit fetch per call would search the provider store.
EVP_KDF* hkdf_kdf() {
    // The result is kept for the life of the process, a failed fetch included: after a null here
    // every later derivation returns false. The same holds for hmac_mac.
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

EVP_MAC* hmac_mac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

}  // namespace

HmacSha256::HmacSha256(ByteSpan key) noexcept {
    EVP_MAC* mac = hmac_mac();
    if (mac == nullptr) return;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    if (ctx == nullptr) return;
    // Stored before the key is set, so the destructor frees the context even when EVP_MAC_init
    // fails. A constructor cannot return an error; ready_ carries it to tag().
    ctx_ = ctx;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    // OpenSSL refuses a null key pointer even for an empty key.
    static const std::uint8_t kEmpty[1] = {0};
    const std::uint8_t* k = key.empty() ? kEmpty : key.data();
    ready_ = EVP_MAC_init(ctx, k, key.size(), params) == 1;
}

HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_)); }

// Works on the object's one context, so two threads must not call it on the same object at once.
bool HmacSha256::tag(ByteSpan data, std::span<std::uint8_t, 32> out) noexcept {
    if (!ready_) return false;
    auto* ctx = static_cast<EVP_MAC_CTX*>(ctx_);
    // No key again: the context starts over from the key it holds.
    if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1) return false;
    if (!data.empty() && EVP_MAC_update(ctx, data.data(), data.size()) != 1) return false;
    std::size_t written = 0;
    return EVP_MAC_final(ctx, out.data(), &written, out.size()) == 1 && written == out.size();
}

bool hmac_sha256(ByteSpan key, ByteSpan data, std::span<std::uint8_t, 32> out) noexcept {
    HmacSha256 mac(key);
    return mac.tag(data, out);
}

bool hkdf_sha256(HkdfMode mode, ByteSpan key, std::optional<ByteSpan> salt, ByteSpan info,
                 std::span<std::uint8_t> out) noexcept {
    static const std::uint8_t kZeroSalt[32] = {};
    // HKDF can expand to at most 255 blocks of 32 bytes: 8160 bytes are accepted, 8161 are
    // refused. Extraction alone yields one block, hence the exact size check below.
    if (out.empty() || out.size() > 255 * 32) return false;
    if (mode == HkdfMode::ExtractOnly && out.size() != 32) return false;
    EVP_KDF* kdf = hkdf_kdf();
    if (kdf == nullptr) return false;
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
    if (!ctx) return false;
    int ossl_mode = mode == HkdfMode::ExtractOnly  ? EVP_KDF_HKDF_MODE_EXTRACT_ONLY
                    : mode == HkdfMode::ExpandOnly ? EVP_KDF_HKDF_MODE_EXPAND_ONLY
                                                   : EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND;
    char digest[] = "SHA256";
    // Room for the fullest case: mode, digest, key, salt, info and the end mark. The entries point
    // at ossl_mode, digest and the caller's buffers, which must stay alive until the derive call
    // returns.
    OSSL_PARAM params[6];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &ossl_mode);
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
    if (mode != HkdfMode::ExpandOnly) {
        // A missing and an empty salt are treated alike and become one hash length of zero bytes.
        const bool zero = !salt || salt->empty();
        const void* s = zero ? kZeroSalt : salt->data();
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<void*>(s),
                                                        zero ? sizeof kZeroSalt : salt->size());
    }
    if (mode != HkdfMode::ExtractOnly && !info.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                                        info.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

}  // namespace dovar::storage
