/*
 * Encrypts a byte buffer into an age file for one X25519 recipient. A random file key is wrapped
 * for the recipient through an ephemeral key exchange, and two further keys are derived from it,
 * one for the header MAC and one for the payload. The output grows front to back in a single
 * buffer, and the MAC is taken over exactly the bytes appended so far, so the order of the appends
 * is part of the format. A step that reports failure discards the whole result, so callers do not
 * get a partial file.
 */
#include "age.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>
#include <string>

#include "bech32.h"
#include "dovar/common/base64.hpp"
#include "dovar/common/random.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/storage/mac.hpp"

namespace dovar::storage::age {
namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kX25519Info = "age-encryption.org/v1/X25519";
constexpr std::size_t kFileKeySize = 16;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kStreamNonceSize = 16;

// Key material on the stack, zeroed when it goes out of scope.
template <std::size_t N>
struct SecretArray {
    std::array<std::uint8_t, N> bytes{};
    SecretArray() = default;
    // Copying is barred so that each secret has one place in memory to be zeroed.
    SecretArray(const SecretArray&) = delete;
    SecretArray& operator=(const SecretArray&) = delete;
    ~SecretArray() { secure_zero(bytes.data(), N); }
    std::uint8_t* data() noexcept { return bytes.data(); }
    const std::uint8_t* data() const noexcept { return bytes.data(); }
    static constexpr std::size_t size() noexcept { return N; }
};

struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const EVP_CIPHER* chacha20_poly1305() {
    // Fetched on first use and kept for the life of the process. A failed fetch leaves null for
    // good, which chacha_context turns into its own failure.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return cipher;
}

// HKDF-SHA-256 to 32 bytes. An empty salt is the hash length of zeros, as RFC 5869 has it.
bool hkdf_sha256(ByteSpan ikm, ByteSpan salt, std::string_view info, std::uint8_t* out) {
    // The caller must provide 32 writable bytes at out, since the span is made from a bare
    // pointer.
    return storage::hkdf_sha256(HkdfMode::ExtractAndExpand, ikm, salt, as_bytes(info), std::span(out, 32));
}

// ChaCha20-Poly1305 under a 12-byte nonce: ciphertext and tag appended to out.
bool seal_chacha(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce, ByteSpan plaintext, std::vector<std::uint8_t>& out) {
    // Kept as an offset, not a pointer, because the resize may move the buffer.
    const std::size_t at = out.size();
    out.resize(at + plaintext.size() + kTagSize);
    int len = 0;
    // Cipher and key are already in the context and only the nonce is set, so one context can seal
    // many chunks. The caller must not repeat a nonce under the same key.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return false;
    // An empty plaintext skips the update and yields just the 16-byte tag.
    if (!plaintext.empty() &&
        (EVP_EncryptUpdate(ctx, out.data() + at, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
         static_cast<std::size_t>(len) != plaintext.size())) {
        return false;
    }
    int tail = 0;
    // The cipher has no padding, so this step adds no bytes, but it must run before the tag can be
    // read.
    if (EVP_EncryptFinal_ex(ctx, out.data() + at + plaintext.size(), &tail) != 1 || tail != 0) return false;
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                               out.data() + at + plaintext.size()) == 1;
}

// Sets cipher and key but no nonce; each seal_chacha call brings its own.
std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> chacha_context(const std::uint8_t* key) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || chacha20_poly1305() == nullptr ||
        EVP_EncryptInit_ex(ctx.get(), chacha20_poly1305(), nullptr, key, nullptr) != 1) {
        return nullptr;
    }
    return ctx;
}

// The ephemeral share and the shared secret with the recipient; false for a
// recipient that yields the all-zero secret (a low-order point).
bool x25519_exchange(const X25519Recipient& recipient, std::array<std::uint8_t, 32>& share, SecretArray<32>& shared) {
    SecretArray<32> ephemeral;
    // Any 32 random bytes will do as a private key, because X25519 clamps the scalar itself.
    random_bytes(std::span<std::uint8_t>(ephemeral.bytes));
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ephemeral.data(), ephemeral.size()));
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, recipient.data(), recipient.size()));
    if (!own || !peer) return false;
    std::size_t len = share.size();
    if (EVP_PKEY_get_raw_public_key(own.get(), share.data(), &len) != 1 || len != share.size()) return false;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    len = shared.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
        return false;
    }
    const std::array<std::uint8_t, 32> zero{};
    return !constant_time_equal(shared.bytes, zero);
}

void append(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

std::optional<X25519Recipient> parse_x25519_recipient(std::string_view text) {
    const auto bytes = bech32::decode_bytes(text, "age");
    // The length check also keeps the copy below inside the 32-byte array.
    if (!bytes || bytes->size() != 32) return std::nullopt;
    X25519Recipient out;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

std::optional<std::vector<std::uint8_t>> encrypt_x25519(ByteSpan plaintext, const X25519Recipient& recipient) {
    SecretArray<kFileKeySize> file_key;
    random_bytes(std::span<std::uint8_t>(file_key.bytes));

    // The recipient stanza: the file key wrapped under a key from the exchange.
    std::array<std::uint8_t, 32> share{};
    SecretArray<32> shared;
    if (!x25519_exchange(recipient, share, shared)) return std::nullopt;
    // The salt is the ephemeral share followed by the recipient's key, which ties the wrap key to
    // both public keys. A reader has to rebuild it in the same order.
    std::array<std::uint8_t, 64> salt{};
    std::copy(share.begin(), share.end(), salt.begin());
    std::copy(recipient.begin(), recipient.end(), salt.begin() + 32);
    SecretArray<32> wrap_key;
    if (!hkdf_sha256(shared.bytes, salt, kX25519Info, wrap_key.data())) return std::nullopt;
    auto wrap = chacha_context(wrap_key.data());
    if (!wrap) return std::nullopt;
    // A fixed nonce is acceptable here because the wrap key comes from a fresh exchange and seals
    // this one message.
    const std::uint8_t zero_nonce[12] = {};
    std::vector<std::uint8_t> wrapped;
    if (!seal_chacha(wrap.get(), zero_nonce, file_key.bytes, wrapped)) return std::nullopt;

    // The body (32 bytes, 43 characters) fits one line below the 64-column wrap.
    std::vector<std::uint8_t> out;
    // Rounds up, with at least one chunk so that even an empty payload has a final chunk. 65536
    // bytes give one chunk, 65537 give two, the second holding a single byte.
    const std::size_t chunks = plaintext.empty() ? 1 : (plaintext.size() + kChunkSize - 1) / kChunkSize;
    out.reserve(256 + kStreamNonceSize + plaintext.size() + chunks * kTagSize);
    append(out, kVersionLine);
    append(out, "\n-> X25519 ");
    append(out, base64_encode(Base64::StandardNoPad, share));
    append(out, "\n");
    append(out, base64_encode(Base64::StandardNoPad, wrapped));
    // The MAC covers the header up to and including these dashes, but not the space after them, so
    // it has to be computed before anything more is appended.
    append(out, "\n---");

    SecretArray<32> header_key;
    if (!hkdf_sha256(file_key.bytes, {}, "header", header_key.data())) return std::nullopt;
    std::uint8_t mac[32];
    if (!hmac_sha256(ByteSpan(header_key.data(), header_key.size()), ByteSpan(out.data(), out.size()), mac)) {
        return std::nullopt;
    }
    append(out, " ");
    append(out, base64_encode(Base64::StandardNoPad, ByteSpan(mac, sizeof mac)));
    append(out, "\n");

    // The payload: a fresh nonce, then STREAM chunks; the last one carries the flag.
    std::array<std::uint8_t, kStreamNonceSize> stream_nonce{};
    random_bytes(std::span<std::uint8_t>(stream_nonce));
    out.insert(out.end(), stream_nonce.begin(), stream_nonce.end());
    SecretArray<32> payload_key;
    // The stream nonce goes in as the HKDF salt and is not part of the chunk nonces, which can
    // therefore start from zero in every file.
    if (!hkdf_sha256(file_key.bytes, stream_nonce, "payload", payload_key.data())) return std::nullopt;
    auto stream = chacha_context(payload_key.data());
    if (!stream) return std::nullopt;
    std::uint8_t nonce[12] = {};
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::size_t at = i * kChunkSize;
        // For empty input both at and n are 0, and the single chunk consists of its tag alone.
        const std::size_t n = std::min(kChunkSize, plaintext.size() - at);
        std::uint64_t counter = i;
        // Bytes 0 to 10 hold the chunk index in big-endian order: index 258 puts 2 in byte 10 and
        // 1 in byte 9. The differing index keeps nonces unique under the payload key.
        for (int b = 10; b >= 0; --b, counter >>= 8) nonce[b] = static_cast<std::uint8_t>(counter);
        // The final flag lets a reader notice a file cut off at a chunk boundary.
        nonce[11] = i + 1 == chunks ? 1 : 0;
        if (!seal_chacha(stream.get(), nonce, plaintext.subspan(at, n), out)) return std::nullopt;
    }
    return out;
}

}  // namespace dovar::storage::age
