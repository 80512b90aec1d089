/*
 * Derives keys with HKDF and Argon2id, agrees on secrets over X25519, seals and opens bytes with
 * AES-256-GCM, and supplies the padding, base64 and big-endian helpers that the blob formats build
 * on. Block, chain, entity and key id derivations share one extract-then-expand step with a common
 * salt and differ only in input key and info bytes; the wrap key has a salt of its own. Failures
 * come back as one and the same error, so a caller cannot tell a bad length from a failed tag. The
 * mutable state shared between calls is the pair of atomic Argon2 settings.
 */
#include "dovar/sync/crypto/primitives.hpp"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>

#include "crypto/labels.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/common/hex.hpp"
#include "dovar/common/random.hpp"
#include "dovar/library/phc.hpp"
#include "dovar/storage/mac.hpp"

namespace dovar::sync {
namespace {

std::unexpected<AppError> refuse() { return std::unexpected(sync_crypto_error()); }

// These deleters let unique_ptr release the OpenSSL objects on every return path, early refusals
// included.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};

// Fetched once, on the first call, and kept for the life of the process. The result can be null
// when the fetch fails, so seal and open both test it before use.
const EVP_CIPHER* aes_256_gcm() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

// One HKDF call in the given mode into `out`.
bool run_hkdf(storage::HkdfMode mode, ByteSpan key, std::optional<ByteSpan> salt, ByteSpan info, std::uint8_t* out,
              std::size_t out_len) {
    return storage::hkdf_sha256(mode, key, salt, info, std::span(out, out_len));
}

// HKDF-SHA-256 with the sync context label as salt, 32 bytes.
Result<Key32> derive_with_context(const Key32& ikm, ByteSpan info) {
    // The label goes in as salt and the input key as key material. Changing either role would
    // change the derived keys, and what was sealed under the old ones would no longer open.
    auto prk = hkdf_sha256_extract(as_bytes(labels::kSyncContext), ikm.bytes());
    if (!prk) return std::unexpected(std::move(prk.error()));
    Key32 out;
    if (!run_hkdf(storage::HkdfMode::ExpandOnly, prk->key().bytes(), std::nullopt, info, out.data(), out.size()))
        return refuse();
    return out;
}

// label, one zero byte, the rest.
std::vector<std::uint8_t> labelled_info(std::string_view label, ByteSpan rest) {
    // The zero byte marks where the label ends: label "ab" with rest "c" and label "a" with rest
    // "bc" would otherwise give the same info, and so the same key.
    std::vector<std::uint8_t> info;
    info.reserve(label.size() + 1 + rest.size());
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(0);
    info.insert(info.end(), rest.begin(), rest.end());
    return info;
}

// The clamping OpenSSL would do as well; done here so that the bytes handed
// over are the scalar that is multiplied.
Key32 clamped(const Key32& secret) {
    // Works on a copy, so the caller's secret stays as it was. The low three bits are cleared, the
    // top bit is cleared and the one below it set: a first byte of 0xFF becomes 0xF8, a last byte
    // of 0xFF becomes 0x3F and then 0x7F.
    Key32 c = secret;
    c.data()[0] &= 0xF8;
    c.data()[31] &= 0x3F;
    c.data()[31] |= 0x40;
    return c;
}

// OpenSSL takes its own copy of the raw bytes, so the clamped local may go at the end of this
// call. Null on failure; callers check.
std::unique_ptr<EVP_PKEY, PkeyFree> private_key_of(const Key32& secret) {
    Key32 c = clamped(secret);
    return std::unique_ptr<EVP_PKEY, PkeyFree>(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, c.data(), c.size()));
}

}  // namespace

// open_sealed_with_folder_keys compares against this code to decide whether another key is worth
// trying, so a different code here would stop that search at the first key.
AppError sync_crypto_error() { return app_error(ErrorCode::E_SYNC_02); }

// ---- HKDF ----

Result<HkdfPrk> hkdf_sha256_extract(std::optional<ByteSpan> salt, ByteSpan ikm) {
    static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
    // An absent salt is replaced by 32 zero bytes, the HKDF default for a 32-byte hash.
    const ByteSpan s = salt ? *salt : ByteSpan(kZeroSalt);
    Key32 prk;
    if (!run_hkdf(storage::HkdfMode::ExtractOnly, ikm, s, {}, prk.data(), prk.size())) return refuse();
    return HkdfPrk(prk);
}

Result<SecureBytes> hkdf_sha256_expand(const HkdfPrk& prk, ByteSpan info, std::size_t length) {
    // HKDF counts its output blocks in one byte, so 255 blocks of 32 bytes, 8160 in all, is the
    // most it can give. An empty output is refused too.
    if (length == 0 || length > 255 * 32) return refuse();
    SecureBytes out(length);
    if (!run_hkdf(storage::HkdfMode::ExpandOnly, prk.key().bytes(), std::nullopt, info, out.data(), out.size()))
        return refuse();
    return out;
}

// ---- Derivations ----

Result<Key32> derive_block_key(const Key32& epoch_key, std::string_view block_id) {
    return derive_with_context(epoch_key, labelled_info(labels::kBlock, as_bytes(block_id)));
}

// The epoch is written big-endian after the label, so the info does not depend on the machine: for
// epoch 5 it is the label, a zero byte, then 00 00 00 05.
Result<Key32> derive_chain_key(const Key32& newer_key, std::uint32_t older_epoch) {
    std::uint8_t be[4];
    put_u32_be(be, older_epoch);
    return derive_with_context(newer_key, labelled_info(labels::kChain, ByteSpan(be, 4)));
}

// The id comes from its own derivation and not from the key bytes, so it can be shown without
// giving the key away. The first 16 of the 32 bytes are kept, which makes 32 hex characters.
Result<std::string> derive_key_id(const Key32& key) {
    auto id = derive_with_context(key, as_bytes(labels::kKeyId));
    if (!id) return std::unexpected(std::move(id.error()));
    return hex_encode(ByteSpan(id->data(), 16));
}

Result<Key32> derive_wrap_key(const Key32& shared_secret, const PublicKey32& ephemeral_public,
                              const PublicKey32& recipient_public) {
    // The salt is the ephemeral key followed by the recipient's key. Both ends must use this
    // order, or they arrive at different wrap keys; it also ties the result to this pair of public
    // keys.
    std::array<std::uint8_t, 64> salt;
    std::copy(ephemeral_public.begin(), ephemeral_public.end(), salt.begin());
    std::copy(recipient_public.begin(), recipient_public.end(), salt.begin() + 32);
    auto prk = hkdf_sha256_extract(ByteSpan(salt), shared_secret.bytes());
    if (!prk) return std::unexpected(std::move(prk.error()));
    Key32 out;
    if (!run_hkdf(storage::HkdfMode::ExpandOnly, prk->key().bytes(), std::nullopt, as_bytes(labels::kWrap),
                  out.data(), out.size()))
        return refuse();
    return out;
}

Result<Key32> derive_entity_key(const Key32& first_epoch_key) {
    return derive_with_context(first_epoch_key, as_bytes(labels::kEntity));
}

// ---- X25519 ----

Result<PublicKey32> x25519_public_key(const Key32& secret) {
    auto key = private_key_of(secret);
    if (!key) return refuse();
    PublicKey32 out{};
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) return refuse();
    return out;
}

// Both sides get the same value: one's secret with the other's public key. The result is raw curve
// output and is meant as input to derive_wrap_key, not as a cipher key itself.
Result<Key32> x25519_shared_secret(const Key32& secret, ByteSpan peer_public) {
    if (peer_public.size() != 32) return refuse();
    auto own = private_key_of(secret);
    std::unique_ptr<EVP_PKEY, PkeyFree> peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
    if (!own || !peer) return refuse();
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    // The last argument turns off OpenSSL's own check of the peer key; the all-zero test below
    // catches the points that matter for X25519.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1)
        return refuse();
    Key32 out;
    std::size_t len = out.size();
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) return refuse();
    static constexpr std::array<std::uint8_t, 32> kZero{};
    // Peer keys of small order give an all-zero secret whatever our own secret is, so such a
    // result is refused. CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (CRYPTO_memcmp(out.data(), kZero.data(), kZero.size()) == 0) return refuse();
    return out;
}

// ---- AES-256-GCM ----

Nonce12 random_nonce12() noexcept { return random_array<12>(); }

// Returns the ciphertext with the tag appended and leaves the nonce out, so the caller must store
// the nonce itself. A nonce must not be used twice with one key, as GCM loses both secrecy and
// integrity then.
Result<std::vector<std::uint8_t>> sync_aes_gcm_seal(const Key32& key, const Nonce12& nonce, ByteSpan plaintext,
                                                    ByteSpan aad) {
    // OpenSSL takes lengths as int. The tag size is subtracted from the limit so that the sealed
    // result still fits the same bound in sync_aes_gcm_open.
    if (plaintext.size() > INT_MAX - kGcmTagSize || aad.size() > INT_MAX) return refuse();
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = aes_256_gcm();
    if (!ctx || cipher == nullptr ||
        EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1)
        return refuse();
    int outl = 0;
    // A null output pointer marks these bytes as associated data: covered by the tag but not part
    // of the output. They have to go in before the plaintext.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1)
        return refuse();
    std::vector<std::uint8_t> out(plaintext.size() + kGcmTagSize);
    if (!plaintext.empty() && (EVP_EncryptUpdate(ctx.get(), out.data(), &outl, plaintext.data(),
                                                 static_cast<int>(plaintext.size())) != 1 ||
                               static_cast<std::size_t>(outl) != plaintext.size()))
        return refuse();
    std::uint8_t tail[16];
    // GCM has no padding, so finishing writes no bytes and only completes the tag, which can be
    // read only after this call.
    if (EVP_EncryptFinal_ex(ctx.get(), tail, &outl) != 1 || outl != 0) return refuse();
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                            out.data() + plaintext.size()) != 1)
        return refuse();
    return out;
}

Result<SecureBytes> sync_aes_gcm_open(const Key32& key, ByteSpan nonce, ByteSpan sealed, ByteSpan aad) {
    // The lower bound on `sealed` keeps the subtraction of the tag size from wrapping. Input of
    // exactly the tag size is valid and opens to an empty plaintext.
    if (nonce.size() != 12 || sealed.size() < kGcmTagSize || sealed.size() > INT_MAX || aad.size() > INT_MAX)
        return refuse();
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = aes_256_gcm();
    if (!ctx || cipher == nullptr ||
        EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1)
        return refuse();
    int outl = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1)
        return refuse();
    const std::size_t n = sealed.size() - kGcmTagSize;
    SecureBytes out(n);
    if (n > 0 &&
        (EVP_DecryptUpdate(ctx.get(), out.data(), &outl, sealed.data(), static_cast<int>(n)) != 1 ||
         static_cast<std::size_t>(outl) != n))
        return refuse();
    std::uint8_t tag[kGcmTagSize];
    std::memcpy(tag, sealed.data() + n, kGcmTagSize);
    std::uint8_t tail[16];
    // The decrypted bytes are unverified until the final call has compared the tag, so nothing is
    // returned before it succeeds.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), tail, &outl) != 1)
        return refuse();  // `out` is zeroed as it goes
    return out;
}

// ---- Padding ----

std::size_t size_bucket_for(std::size_t n) noexcept {
    // The four bytes set apart in each limit are the length prefix of pad_to_size_bucket. A
    // payload of 4092 bytes fits 4096, one of 4093 goes to 65536. Above the fixed steps the size
    // rounds up to whole 4 MiB: 4194301 bytes need 4194305 with the prefix and so get 8 MiB.
    constexpr std::size_t k4M = std::size_t{4} << 20;
    if (n <= 4'092) return 4'096;
    if (n <= 65'532) return 65'536;
    if (n <= k4M - 4) return k4M;
    return (n + 4 + k4M - 1) / k4M * k4M;
}

std::vector<std::uint8_t> pad_to_size_bucket(ByteSpan payload) {
    // The vector starts out zeroed, so whatever follows the payload is zero padding. The length
    // prefix is what tells payload and padding apart; an empty payload gives a frame of 4096
    // zeros.
    std::vector<std::uint8_t> frame(size_bucket_for(payload.size()));
    put_u32_be(frame.data(), static_cast<std::uint32_t>(payload.size()));
    if (!payload.empty()) std::memcpy(frame.data() + 4, payload.data(), payload.size());
    return frame;
}

// ---- Argon2id ----

namespace {
std::atomic<std::uint32_t> g_memory{kSyncArgon2Params.memoryKiB};
std::atomic<std::uint32_t> g_iterations{kSyncArgon2Params.iterations};
}  // namespace

Argon2Params sync_argon2_params() noexcept {
    return Argon2Params{g_memory.load(), g_iterations.load(), kSyncArgon2Params.parallelism};
}

// Only memory and iterations are taken over; the parallelism passed in is ignored. The values are
// not checked here but in derive_password_key, when they are used.
void testing::set_sync_argon2_params(Argon2Params params) noexcept {
    g_memory = params.memoryKiB;
    g_iterations = params.iterations;
}

bool argon2_params_in_bounds(const Argon2Params& p) noexcept {
    if (p.parallelism < 1 || p.parallelism > kPhcMaxLanes) return false;
    if (p.iterations < 1 || p.iterations > kPhcMaxPasses) return false;
    if (p.memoryKiB < 8 || p.memoryKiB > kPhcMaxMemoryKib) return false;
    // Argon2 needs at least 8 KiB for each lane, so two lanes need 16 KiB. The product is computed
    // in 64 bits and cannot wrap.
    return p.memoryKiB >= std::uint64_t{8} * p.parallelism;
}

Result<Key32> derive_password_key(ByteSpan secret, ByteSpan salt, const Argon2Params& p) {
    // Checked before any memory is claimed, so that parameters out of range cannot ask for an
    // excessive amount of memory or time.
    if (!argon2_params_in_bounds(p)) return refuse();
    Key32 out;
    const int rc = argon2id_hash_raw(p.iterations, p.memoryKiB, p.parallelism, secret.data(), secret.size(),
                                     salt.data(), salt.size(), out.data(), out.size());
    if (rc != ARGON2_OK) {
        zeroize_key32(out);
        return refuse();
    }
    return out;
}

// ---- Texts and blobs ----

Result<std::vector<std::uint8_t>> decode_sync_base64(std::string_view text) {
    auto bytes = base64_decode(Base64::UrlNoPad, text);
    if (!bytes) return refuse();
    return std::move(*bytes);
}

std::string encode_sync_base64(ByteSpan bytes) { return base64_encode(Base64::UrlNoPad, bytes); }

// Keys use the standard alphabet, unlike the URL-safe unpadded text of decode_sync_base64, so the
// two decoders are not interchangeable.
Result<Key32> decode_key32_base64(std::string_view text) {
    auto bytes = base64_decode_secure(Base64::Standard, text);
    if (!bytes) return refuse();
    return key32_from_bytes(*bytes);  // the decoded buffer zeroes itself
}

SecureString encode_key32_base64(const Key32& key) { return base64_encode_secure(Base64::Standard, key.bytes()); }

Status check_blob_magic(ByteSpan blob, std::string_view magic, std::size_t minimum_length) {
    // The separate test against 4 keeps memcmp inside the blob even when the caller's minimum is
    // smaller. The minimum is also what lets callers take fixed subspans afterwards without
    // further checks.
    if (magic.size() != 4 || blob.size() < minimum_length || blob.size() < 4 ||
        std::memcmp(blob.data(), magic.data(), 4) != 0)
        return refuse();
    return {};
}

Result<Key32> key32_from_bytes(ByteSpan bytes) {
    if (bytes.size() != Key32::kSize) return refuse();
    return Key32(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

Result<std::uint32_t> read_blob_u32_be(ByteSpan blob, std::size_t offset) {
    // The offset is compared first so that the subtraction cannot wrap. In a 12-byte blob offset 8
    // is the last one accepted; offset 9 leaves three bytes and is refused.
    if (offset > blob.size() || blob.size() - offset < 4) return refuse();
    const std::uint8_t* p = blob.data() + offset;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The caller must provide four writable bytes. 0x01020304 is stored as 01 02 03 04, which
// read_blob_u32_be turns back into the same number.
void put_u32_be(std::uint8_t* out, std::uint32_t v) noexcept {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

}  // namespace dovar::sync
