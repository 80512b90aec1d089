/*
 * Encrypts and authenticates data with AES-256-GCM under the data key from the keychain, in
 * memory, as single files or as a batch of files. A sealed text is the nonce, then the ciphertext,
 * then the tag; the label is authenticated with it but not stored, so opening needs the same
 * label. File operations hold a shared gate from before the key is fetched until the file work
 * ends, and with_keys_exclusive takes the gate whole to keep them out. The hold is counted per
 * thread so that uses can nest.
 */
#include "dovar/storage/sealed.hpp"

#include <openssl/evp.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "dovar/common/random.hpp"
#include "dovar/storage/durable.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/sealed_testing.hpp"
#include "file_io.h"

namespace dovar::storage {
namespace {

// EVP lengths are int; large inputs go in below INT_MAX. Pieces that fit the
// cache also keep the zero-fill of the output cheap.
constexpr std::size_t kPiece = std::size_t{1} << 14;

const EVP_CIPHER* aes_256_gcm() {
    // Fetched once: an implicit fetch per call would search the provider store.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

EVP_CIPHER_CTX* ctx_of(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// A null output pointer tells EVP that the input is additional data. This has to come after the
// nonce is set and before the first piece of text.
bool feed_aad(EVP_CIPHER_CTX* ctx, ByteSpan aad, bool encrypt) {
    for (std::size_t pos = 0; pos < aad.size();) {
        const std::size_t n = std::min(aad.size() - pos, kPiece);
        int outl = 0;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &outl, aad.data() + pos, static_cast<int>(n))
                               : EVP_DecryptUpdate(ctx, nullptr, &outl, aad.data() + pos, static_cast<int>(n));
        if (ok != 1) return false;
        pos += n;
    }
    return true;
}

std::unexpected<AppError> unreadable() { return fail(ErrorCode::E_APP_03); }

// Fresh nonces taken from the kernel a block at a time: a run of seals (the
// records of a diagnostics batch) need not ask it for every 12 bytes. A
// forked child starts with an empty block, so it never repeats its parent's.
struct NonceBlock {
    std::array<std::uint8_t, kSealNonceSize * 32> bytes{};
    // Starts at the end of the block, which means empty, so the first draw on each thread fills
    // it.
    std::size_t used = kSealNonceSize * 32;
};
thread_local NonceBlock t_nonces;

void draw_nonce(std::uint8_t* out) {
    static std::once_flag once;
    std::call_once(once, [] { (void)::pthread_atfork(nullptr, nullptr, [] { t_nonces.used = t_nonces.bytes.size(); }); });
    NonceBlock& b = t_nonces;
    if (b.used == b.bytes.size()) {
        random_bytes(std::span<std::uint8_t>(b.bytes));
        b.used = 0;
    }
    std::copy_n(b.bytes.data() + b.used, kSealNonceSize, out);
    b.used += kSealNonceSize;  // each one is handed out once
}

}  // namespace

// Takes over the caller's key: it is wiped on success and on failure, after both contexts have set
// up their own key schedules. Sealing uses one context and opening the other, and each call
// changes its context, so an object must not seal, or open, on two threads at once.
Result<AesGcmCipher> AesGcmCipher::create(Key32& key) {
    AesGcmCipher c;
    const EVP_CIPHER* cipher = aes_256_gcm();
    c.enc_ = EVP_CIPHER_CTX_new();
    c.dec_ = EVP_CIPHER_CTX_new();
    const bool ok = cipher != nullptr && c.enc_ != nullptr && c.dec_ != nullptr &&
                    EVP_EncryptInit_ex(ctx_of(c.enc_), cipher, nullptr, key.data(), nullptr) == 1 &&
                    EVP_DecryptInit_ex(ctx_of(c.dec_), cipher, nullptr, key.data(), nullptr) == 1;
    zeroize_key32(key);
    if (!ok) return fail(ErrorCode::E_APP_01);
    return c;
}

AesGcmCipher::AesGcmCipher(AesGcmCipher&& other) noexcept
    : enc_(std::exchange(other.enc_, nullptr)), dec_(std::exchange(other.dec_, nullptr)) {}

AesGcmCipher& AesGcmCipher::operator=(AesGcmCipher&& other) noexcept {
    if (this != &other) {
        EVP_CIPHER_CTX_free(ctx_of(enc_));
        EVP_CIPHER_CTX_free(ctx_of(dec_));
        enc_ = std::exchange(other.enc_, nullptr);
        dec_ = std::exchange(other.dec_, nullptr);
    }
    return *this;
}

AesGcmCipher::~AesGcmCipher() {
    // EVP_CIPHER_CTX_free cleanses the key schedule.
    EVP_CIPHER_CTX_free(ctx_of(enc_));
    EVP_CIPHER_CTX_free(ctx_of(dec_));
}

Result<std::vector<std::uint8_t>> AesGcmCipher::seal(ByteSpan plaintext, ByteSpan aad) {
    if (plaintext.size() > kSealMaxSize || aad.size() > kSealMaxSize) return unreadable();
    EVP_CIPHER_CTX* ctx = ctx_of(enc_);
    std::vector<std::uint8_t> out;
    // With the full size reserved, the resizes below do not move the buffer.
    out.reserve(plaintext.size() + kSealOverhead);
    out.resize(kSealNonceSize);
    draw_nonce(out.data());
    // No cipher and no key are passed: only the nonce changes, and the key schedule from create()
    // is used again.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, out.data()) != 1 || !feed_aad(ctx, aad, true))
        return fail(ErrorCode::E_APP_01);
    for (std::size_t pos = 0; pos < plaintext.size();) {
        const std::size_t n = std::min(plaintext.size() - pos, kPiece);
        const std::size_t at = out.size();
        out.resize(at + n);  // zero-fills only a cache-sized piece
        int outl = 0;
        if (EVP_EncryptUpdate(ctx, out.data() + at, &outl, plaintext.data() + pos, static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(outl) != n)
            return fail(ErrorCode::E_APP_01);
        pos += n;
    }
    int outl = 0;
    std::uint8_t tail[16];
    // GCM produces as many bytes as it is given, so nothing may be left over here. The tag can be
    // fetched only after this call.
    if (EVP_EncryptFinal_ex(ctx, tail, &outl) != 1 || outl != 0) return fail(ErrorCode::E_APP_01);
    const std::size_t at = out.size();
    out.resize(at + kSealTagSize);
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagSize), out.data() + at) != 1)
        return fail(ErrorCode::E_APP_01);
    return out;
}

Result<SecureBytes> AesGcmCipher::open(ByteSpan sealed, ByteSpan aad) {
    SecureBytes out;
    if (auto opened = open_into(sealed, aad, out); !opened) return std::unexpected(std::move(opened.error()));
    return out;
}

// Reuses the buffer in `out`, whatever it held before. Plain text is written there before the tag
// is checked, so the contents count only when the call succeeds; on failure they are wiped.
Status AesGcmCipher::open_into(ByteSpan sealed, ByteSpan aad, SecureBytes& out) {
    // Nothing of a text that does not authenticate leaves this function.
    auto refuse = [&out] {
        zeroize_free_bytes(out);
        return unreadable();
    };
    if (sealed.size() < kSealOverhead) return refuse();
    if (aad.size() > kSealMaxSize) return refuse();
    EVP_CIPHER_CTX* ctx = ctx_of(dec_);
    const std::size_t n = sealed.size() - kSealOverhead;
    const std::uint8_t* ct = sealed.data() + kSealNonceSize;
    std::uint8_t tag[kSealTagSize];
    std::copy_n(sealed.data() + kSealNonceSize + n, kSealTagSize, tag);
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, sealed.data()) != 1 || !feed_aad(ctx, aad, false))
        return refuse();
    // The surplus of an earlier, longer text is zeroed before the shrink, since resize alone would
    // leave those bytes in memory.
    if (out.size() > n) {
        secure_zero(out.data() + n, out.size() - n);
        out.resize(n);
    }
    out.reserve(n);
    for (std::size_t pos = 0; pos < n;) {
        const std::size_t k = std::min(n - pos, kPiece);
        if (out.size() < pos + k) out.resize(pos + k);
        int outl = 0;
        if (EVP_DecryptUpdate(ctx, out.data() + pos, &outl, ct + pos, static_cast<int>(k)) != 1 ||
            static_cast<std::size_t>(outl) != k) {
            return refuse();
        }
        pos += k;
    }
    std::uint8_t tail[16];
    int outl = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagSize), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx, tail, &outl) != 1) {
        return refuse();
    }
    return {};
}

namespace {

std::shared_mutex& key_gate() {
    static std::shared_mutex gate;
    return gate;
}

// This thread's hold on the gate, shared or whole: a nested use takes nothing.
thread_local int t_key_holds = 0;

std::mutex g_hook_mutex;
std::function<void(std::string_view)> g_use_hook;
std::function<void()> g_wait_hook;

// The hook is copied under the mutex and called without it, so it may block or set another hook
// without a deadlock.
void run_use_hook(std::string_view moment) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_use_hook;
    }
    if (hook) hook(moment);
}

void run_wait_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_wait_hook;
    }
    if (hook) hook();
}

}  // namespace

// Only the outermost use on a thread locks the gate. A nested one must therefore end before the
// outer one, and each must end on the thread that started it, as both the count and the lock
// belong to that thread.
KeyUse::KeyUse() {
    if (t_key_holds++ == 0) {
        key_gate().lock_shared();
        held_ = true;
    }
}

KeyUse::~KeyUse() {
    --t_key_holds;
    if (held_) key_gate().unlock_shared();
}

// Waits until the key uses of other threads have ended. The calling thread must not be inside a
// KeyUse, or it would wait for itself.
void with_keys_exclusive(const std::function<void()>& work) {
    std::unique_lock lock(key_gate(), std::try_to_lock);
    if (!lock.owns_lock()) {
        // Runs only when the gate was busy, just before the blocking wait.
        run_wait_hook();
        lock.lock();
    }
    // Key uses inside `work` on this thread nest in the whole hold.
    struct Nested {
        Nested() { ++t_key_holds; }
        ~Nested() { --t_key_holds; }
    } nested;
    work();
}

Result<AesGcmCipher> data_key_cipher() {
    auto key = keychain_secret_32(KeychainItem::DataKey);
    if (!key) return std::unexpected(std::move(key.error()));
    return AesGcmCipher::create(*key);
}

Result<std::vector<std::uint8_t>> seal_with_data_key(ByteSpan plaintext, std::string_view label) {
    auto cipher = data_key_cipher();
    if (!cipher) return std::unexpected(std::move(cipher.error()));
    return cipher->seal(plaintext, as_bytes(label));
}

Result<SecureBytes> open_sealed(ByteSpan sealed, std::string_view label) {
    // Input too short to hold more than a nonce is refused before the keychain is asked, so it
    // cannot cause a data key to be created.
    if (sealed.size() <= kSealNonceSize) return unreadable();
    auto cipher = data_key_cipher();
    if (!cipher) return std::unexpected(std::move(cipher.error()));
    return cipher->open(sealed, as_bytes(label));
}

std::filesystem::path sealed_temp_path(const std::filesystem::path& target) {
    // The temporary file sits beside its target: "a/notes.bin" gives "a/notes.tmp".
    std::filesystem::path temp = target;
    temp.replace_extension("tmp");
    return temp;
}

Status write_sealed_file(const std::filesystem::path& path, ByteSpan plaintext, std::string_view label) {
    // Held until the file is written, so exclusive work cannot run between sealing under a key and
    // storing the result.
    const KeyUse key_use;
    const auto temp = sealed_temp_path(path);
    auto sealed = seal_with_data_key(plaintext, label);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    run_use_hook("sealed");
    return write_file_durably(path, temp, std::as_bytes(std::span<const std::uint8_t>(*sealed)));
}

Status SealedBatch::stage(std::string_view name, ByteSpan plaintext, std::string_view label) {
    if (!cipher_) {
        // The gate is taken before the key is read and kept across calls; a retry after a failed
        // key fetch finds it already held. The cipher is then shared by all files of the batch.
        // Stage and commit on the same thread.
        if (!key_use_) key_use_.emplace();
        auto cipher = data_key_cipher();
        if (!cipher) return std::unexpected(std::move(cipher.error()));
        cipher_.emplace(std::move(*cipher));
    }
    auto sealed = cipher_->seal(plaintext, as_bytes(label));
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    return files_.stage(name, std::as_bytes(std::span<const std::uint8_t>(*sealed)));
}

Status SealedBatch::commit() {
    auto committed = files_.commit();
    // The cipher and the gate are released only after the files are committed, and also when the
    // commit fails. A later stage() fetches the key anew.
    cipher_.reset();
    key_use_.reset();
    return committed;
}

Result<SecureBytes> read_sealed_file(const std::filesystem::path& path, std::string_view label) {
    // Covers both the read and the decryption, so the bytes and the key belong together even if
    // exclusive work is waiting.
    const KeyUse key_use;
    auto bytes = detail::read_whole_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    run_use_hook("read");
    return open_sealed(*bytes, label);
}

namespace testing {

void set_key_use_hook(std::function<void(std::string_view moment)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_use_hook = std::move(hook);
}

void set_key_wait_hook(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_wait_hook = std::move(hook);
}

}  // namespace testing

}  // namespace dovar::storage
