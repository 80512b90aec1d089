/*
 * Turns password-protected DS2 bytes, fed in pieces of whatever size, into plain DS2 bytes.
 * feed_encrypted gathers the header, complete_header derives the key from the password and the
 * header's mask and checks it, and decrypt_ds2_blocks then works through the buffered blocks, with
 * next_chunk_key changing the key between chunks. State carries the buffers, the header key and
 * the error from one call to the next. Once a step fails, the key is dropped and feed_encrypted
 * keeps answering with that error.
 */
#include "crypto/ds2_encrypted.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace dovar::dss {

void wipe(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

namespace {

// ---------------------------------------------------------------------------
// AES key expansion. OpenSSL keeps its round keys to itself, and the chunk
// chain needs the last one, so the expansion is written out here.

constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    // Shift-and-add multiplication in GF(2^8): a bit shifted off the top of a is folded back in
    // with 0x1B. So gf_mul(0x80, 2) shifts 0x80 out to 0 and gives 0x1B.
    std::uint8_t p = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1) p ^= a;
        const bool high = (a & 0x80) != 0;
        a = static_cast<std::uint8_t>(a << 1);
        if (high) a ^= 0x1B;
        b >>= 1;
    }
    return p;
}

constexpr std::array<std::uint8_t, 256> make_sbox() {
    // Inverses through powers of the generator 3, then the affine map.
    std::array<std::uint8_t, 256> exp{};
    // log undoes exp: where exp[i] is v, log[v] is i. The 255 powers cover the nonzero bytes once
    // each, so zero has no logarithm and needs its own case below.
    std::array<std::uint8_t, 256> log{};
    std::uint8_t v = 1;
    for (int i = 0; i < 255; ++i) {
        exp[static_cast<std::size_t>(i)] = v;
        log[v] = static_cast<std::uint8_t>(i);
        v = gf_mul(v, 3);
    }
    std::array<std::uint8_t, 256> s{};
    for (int x = 0; x < 256; ++x) {
        // The inverse of 3^n is 3^(255-n). The modulo matters for x = 1, whose logarithm is 0: it
        // selects exp[0] = 1, whereas exp[255] was never filled.
        const std::uint8_t b = x == 0 ? 0 : exp[(255 - log[static_cast<std::size_t>(x)]) % 255];
        std::uint8_t r = b;
        // XORs in b rotated left by 1 to 4 bits; the cast drops what the int shift pushes above
        // bit 7.
        for (int i = 1; i <= 4; ++i) r ^= static_cast<std::uint8_t>((b << i) | (b >> (8 - i)));
        s[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(r ^ 0x63);
    }
    return s;
}

constexpr std::array<std::uint8_t, 256> kSbox = make_sbox();
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xED && kSbox[0xFF] == 0x16);

constexpr std::uint32_t sub_word(std::uint32_t w) {
    return (std::uint32_t{kSbox[w >> 24]} << 24) | (std::uint32_t{kSbox[(w >> 16) & 0xFF]} << 16) |
           (std::uint32_t{kSbox[(w >> 8) & 0xFF]} << 8) | std::uint32_t{kSbox[w & 0xFF]};
}

// Rotates by one byte: 0x01020304 becomes 0x02030401.
constexpr std::uint32_t rot_word(std::uint32_t w) { return (w << 8) | (w >> 24); }

// ---------------------------------------------------------------------------

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* c) const noexcept { EVP_CIPHER_free(c); }
};

DssError encrypted(std::string text) { return DssError::encrypted(std::move(text)); }

std::string hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v & 0xFFFF);
    return buf;
}

}  // namespace

// The top byte of a word goes out first, so 0x01020304 becomes 01 02 03 04. r must not exceed
// rounds: later words are unused zeros, and past 14 the index leaves the array.
SecretBytes<16> AesSchedule::round_key(unsigned r) const noexcept {
    SecretBytes<16> out;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint32_t w = words[4 * r + i];
        for (std::size_t j = 0; j < 4; ++j) out.bytes[4 * i + j] = static_cast<std::uint8_t>(w >> (24 - 8 * j));
    }
    return out;
}

Result<AesSchedule> aes_expand_key(std::span<const std::uint8_t> key) {
    const std::size_t nk = key.size() / 4;
    // Tests the byte count, not nk, because the division rounds down: 17 bytes would also give nk
    // = 4.
    if (key.size() != 16 && key.size() != 24 && key.size() != 32)
        return fail(encrypted("unsupported AES key length " + std::to_string(key.size())));
    AesSchedule s;
    // Gives 10, 12 or 14 rounds; 14 needs 4 * 15 = 60 words, the full array.
    s.rounds = static_cast<unsigned>(nk + 6);
    for (std::size_t i = 0; i < nk; ++i)
        s.words[i] = (std::uint32_t{key[4 * i]} << 24) | (std::uint32_t{key[4 * i + 1]} << 16) |
                     (std::uint32_t{key[4 * i + 2]} << 8) | std::uint32_t{key[4 * i + 3]};
    std::uint32_t rcon = 0x01;
    for (std::size_t i = nk; i < 4 * (s.rounds + 1); ++i) {
        std::uint32_t t = s.words[i - 1];
        if (i % nk == 0) {
            t = sub_word(rot_word(t)) ^ (rcon << 24);
            // Doubles in the field, not as an integer: after 0x80 come 0x1B and 0x36, which a
            // 16-byte key uses at words 36 and 40.
            rcon = gf_mul(static_cast<std::uint8_t>(rcon), 2);
        } else if (nk > 6 && i % nk == 4) {
            // Reached with 32-byte keys alone (nk = 8), at words 12, 20, 28 and so on.
            t = sub_word(t);
        }
        s.words[i] = s.words[i - nk] ^ t;
    }
    return s;
}

Result<SecretBytes<16>> ds2_password_block(std::span<const std::uint8_t> password, std::span<const std::uint8_t, 16> mask) {
    if (password.size() > 16)
        return fail(encrypted("password longer than 16 bytes is not supported by current prototype"));
    SecretBytes<16> block;
    // Bytes past the password's end stay zero, so the XOR turns them into the mask: a 4-byte
    // password leaves mask bytes 4 to 15 as they are, and an empty one yields the mask itself.
    std::copy(password.begin(), password.end(), block.bytes.begin());
    for (std::size_t i = 0; i < 16; ++i) block.bytes[i] ^= mask[i];
    return block;
}

Result<ChunkKey> next_chunk_key(const AesSchedule& current) {
    ChunkKey next;
    // Since a chunk's key comes out of the schedule before it, the chunks of a block have to be
    // processed in order from the first.
    const SecretBytes<16> last = current.round_key(current.rounds);
    std::copy(last.bytes.begin(), last.bytes.end(), next.key.bytes.begin());
    next.length = 16;
    // 14 rounds means a 32-byte key, but a round key has 16 bytes. The second half repeats its
    // words swapped in pairs: w0 w1 w2 w3 is followed by w1 w0 w3 w2.
    if (current.rounds == 14) {
        static constexpr std::size_t kOrder[4] = {1, 0, 3, 2};
        for (std::size_t w = 0; w < 4; ++w)
            std::copy_n(last.bytes.begin() + static_cast<std::ptrdiff_t>(4 * kOrder[w]), 4,
                        next.key.bytes.begin() + static_cast<std::ptrdiff_t>(16 + 4 * w));
        next.length = 32;
    }
    // The buffer holds 32 bytes even for AES-128, so it must be cut to length; passing it whole
    // would select AES-256.
    auto schedule = aes_expand_key(std::span<const std::uint8_t>(next.key.bytes).first(next.length));
    if (!schedule) return fail(schedule.error());
    next.schedule = *schedule;
    return next;
}

void swap_byte_pairs(std::span<std::uint8_t> bytes) noexcept {
    // An odd last byte stays put. A second swap restores the order, which decrypt_ds2_blocks uses
    // to go to the cipher's byte order and back.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
}

struct AesChunkDecryptor::Context {
    // Key length the cipher in ctx is set up for; 0 means that none is ready.
    std::size_t key_length = 0;
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx;
};

AesChunkDecryptor::AesChunkDecryptor() : context_(std::make_unique<Context>()) {}
// Defined here because releasing the unique_ptr needs the complete Context type.
AesChunkDecryptor::~AesChunkDecryptor() = default;
AesChunkDecryptor::AesChunkDecryptor(AesChunkDecryptor&&) noexcept = default;
AesChunkDecryptor& AesChunkDecryptor::operator=(AesChunkDecryptor&&) noexcept = default;

Result<void> AesChunkDecryptor::decrypt(std::span<const std::uint8_t> key, std::span<std::uint8_t, 16> chunk) {
    if (key.size() != 16 && key.size() != 32)
        return fail(encrypted("unsupported AES key length " + std::to_string(key.size())));
    if (!context_) context_ = std::make_unique<Context>();
    Context& c = *context_;
    // Null makes OpenSSL keep the cipher already in the context and load just the new key.
    const EVP_CIPHER* cipher = nullptr;
    if (c.key_length != key.size() || !c.ctx) {
        // A new cipher only when the key length changes; otherwise only the
        // key is set again.
        c.key_length = 0;
        c.cipher.reset(EVP_CIPHER_fetch(nullptr, key.size() == 16 ? "AES-128-ECB" : "AES-256-ECB", nullptr));
        if (!c.ctx) c.ctx.reset(EVP_CIPHER_CTX_new());
        if (!c.cipher || !c.ctx) return fail(encrypted("AES cipher unavailable"));
        cipher = c.cipher.get();
    }
    int len = 0;
    if (EVP_DecryptInit_ex2(c.ctx.get(), cipher, key.data(), nullptr, nullptr) != 1)
        return fail(encrypted("AES decryption failed"));
    if (cipher != nullptr) {
        // With padding on, OpenSSL would hold back the block for a final call and the update below
        // would report 0 bytes, not 16.
        if (EVP_CIPHER_CTX_set_padding(c.ctx.get(), 0) != 1) return fail(encrypted("AES decryption failed"));
        // Recorded last: if an earlier setup step fails, the length stays 0 and the next call sets
        // the cipher up again.
        c.key_length = key.size();
    }
    if (EVP_DecryptUpdate(c.ctx.get(), chunk.data(), &len, chunk.data(), 16) != 1 || len != 16)
        return fail(encrypted("AES decryption failed"));
    return {};
}

struct EncryptedDs2Input::State {
    std::vector<std::uint8_t> password;
    std::vector<std::uint8_t> header;
    bool header_done = false;
    unsigned key_mode = 0;
    SecretBytes<32> key;
    std::size_t key_length = 0;
    AesSchedule schedule;
    std::vector<std::uint8_t> blocks;
    std::size_t blocks_head = 0;
    std::optional<DssError> failed;
    AesChunkDecryptor aes;

    // A vector frees its memory without clearing it, so the password is zeroed by hand.
    ~State() {
        wipe(password.data(), password.size());
        forget_key();
    }

    void forget_key() noexcept {
        // Assigning fresh values overwrites the old bytes in place. With key_length at 0, a later
        // decrypt fails its length check.
        key = SecretBytes<32>{};
        schedule = AesSchedule{};
        key_length = 0;
        aes = AesChunkDecryptor{};  // the context's own schedule is cleansed when freed
    }

    Failure remember(DssError error) {
        forget_key();
        failed = error;
        return fail(std::move(error));
    }

    Result<std::vector<std::uint8_t>> complete_header();
};

Result<std::vector<std::uint8_t>> EncryptedDs2Input::State::complete_header() {
    // Needs at least ENCRYPTED_HEADER_BYTES in header, which feed_encrypted checks before calling.
    // The 16-bit fields are little-endian: bytes 02 00 mean mode 2.
    std::span<const std::uint8_t> h(header);
    const unsigned mode = h[ENCRYPTED_KEY_MODE_AT] | (unsigned{h[ENCRYPTED_KEY_MODE_AT + 1]} << 8);
    if (mode != 1 && mode != 2) return remember(encrypted("unsupported encrypted DS2 key mode " + std::to_string(mode)));
    auto block = ds2_password_block(password, h.subspan<ENCRYPTED_MASK_AT, 16>());
    if (!block) return remember(block.error());

    SecretBytes<EVP_MAX_MD_SIZE> digest;
    unsigned digest_len = 0;
    // The digest supplies the key and, right after it, two check bytes: mode 1 takes bytes 0-15
    // and 16-17 of SHA-1's 20, mode 2 bytes 0-31 and 32-33 of SHA-384's 48.
    const std::size_t key_len = mode == 1 ? 16 : 32;
    if (EVP_Digest(block->bytes.data(), block->bytes.size(), digest.bytes.data(), &digest_len,
                   mode == 1 ? EVP_sha1() : EVP_sha384(), nullptr) != 1 ||
        digest_len < key_len + 2)
        return remember(encrypted("digest unavailable"));
    const unsigned stored = h[ENCRYPTED_DESCRIPTOR_AT] | (unsigned{h[ENCRYPTED_DESCRIPTOR_AT + 1]} << 8);
    const unsigned computed = digest.bytes[key_len] | (unsigned{digest.bytes[key_len + 1]} << 8);
    if (stored != computed)
        return remember(encrypted("password rejected by descriptor check: expected 0x" + hex4(stored) + ", computed 0x" +
                                  hex4(computed)));

    // Stored after the check has passed, so a rejected password never puts a key into State.
    std::copy_n(digest.bytes.begin(), key_len, key.bytes.begin());
    key_length = key_len;
    auto expanded = aes_expand_key(std::span<const std::uint8_t>(key.bytes).first(key_len));
    if (!expanded) return remember(expanded.error());
    schedule = *expanded;

    key_mode = mode;
    header_done = true;

    std::vector<std::uint8_t> out(header.begin(), header.begin() + ENCRYPTED_HEADER_BYTES);
    // Restores the plain magic; the mode, mask and descriptor fields pass through unchanged.
    out[0] = 0x03;
    out[1] = 'd';
    out[2] = 's';
    out[3] = '2';
    // A feed may run past the header: of 2000 gathered bytes, 464 belong to the blocks. This has
    // to happen before header is emptied.
    blocks.assign(header.begin() + ENCRYPTED_HEADER_BYTES, header.end());
    header = {};
    return out;
}

EncryptedDs2Input::EncryptedDs2Input(std::span<const std::uint8_t> password) : state_(std::make_unique<State>()) {
    state_->password.assign(password.begin(), password.end());
}
EncryptedDs2Input::~EncryptedDs2Input() = default;
EncryptedDs2Input::EncryptedDs2Input(EncryptedDs2Input&&) noexcept = default;
EncryptedDs2Input& EncryptedDs2Input::operator=(EncryptedDs2Input&&) noexcept = default;

// A moved-from input has no state_; the accessors then answer false or 0.
bool EncryptedDs2Input::header_done() const noexcept { return state_ && state_->header_done; }
std::size_t EncryptedDs2Input::header_bytes_held() const noexcept {
    return state_ && !state_->header_done ? state_->header.size() : 0;
}
std::size_t EncryptedDs2Input::block_bytes_held() const noexcept {
    return state_ ? state_->blocks.size() - state_->blocks_head : 0;
}
unsigned EncryptedDs2Input::key_mode() const noexcept { return state_ ? state_->key_mode : 0; }

Result<std::vector<std::uint8_t>> decrypt_ds2_blocks(EncryptedDs2Input& input) {
    std::vector<std::uint8_t> out;
    if (!input.state_ || !input.state_->header_done) return out;
    EncryptedDs2Input::State& s = *input.state_;
    const std::size_t complete = (s.blocks.size() - s.blocks_head) / BLOCK_BYTES_ENCRYPTED;
    out.reserve(complete * BLOCK_BYTES_ENCRYPTED);
    for (std::size_t b = 0; b < complete; ++b) {
        const auto from = s.blocks.begin() + static_cast<std::ptrdiff_t>(s.blocks_head);
        out.insert(out.end(), from, from + BLOCK_BYTES_ENCRYPTED);
        s.blocks_head += BLOCK_BYTES_ENCRYPTED;
        // Points at bytes 6 to 501 of the copy just appended to out; the buffered original is not
        // decrypted in place.
        std::span<std::uint8_t> payload =
            std::span<std::uint8_t>(out).subspan(out.size() - BLOCK_BYTES_ENCRYPTED + ENCRYPTED_FIRST_BYTE, 16 * ENCRYPTED_CHUNKS);
        swap_byte_pairs(payload);
        // Every block starts again from the header key.
        ChunkKey current;
        // Works on a copy, because the chunk loop replaces current while s.key must stay at the
        // header key.
        std::copy(s.key.bytes.begin(), s.key.bytes.end(), current.key.bytes.begin());
        current.length = s.key_length;
        current.schedule = s.schedule;
        for (std::size_t c = 0; c < ENCRYPTED_CHUNKS; ++c) {
            // OpenSSL expands the key bytes itself; current.schedule serves next_chunk_key alone.
            auto ok = s.aes.decrypt(std::span<const std::uint8_t>(current.key.bytes).first(current.length),
                                    payload.subspan(16 * c).first<16>());
            // An error also discards out, including blocks decrypted earlier in this call.
            if (!ok) return s.remember(ok.error());
            if (c + 1 < ENCRYPTED_CHUNKS) {
                auto next = next_chunk_key(current.schedule);
                if (!next) return s.remember(next.error());
                current = *next;
            }
        }
        swap_byte_pairs(payload);
    }
    // Drop consumed bytes once they are at least half of the buffer.
    if (s.blocks_head > 0 && s.blocks_head * 2 >= s.blocks.size()) {
        // Less than one block is left after the loop, so a single consumed block already meets the
        // condition: of 700 bytes 512 are used, 1024 >= 700, and the other 188 move to the front.
        s.blocks.erase(s.blocks.begin(), s.blocks.begin() + static_cast<std::ptrdiff_t>(s.blocks_head));
        s.blocks_head = 0;
    }
    return out;
}

Result<std::vector<std::uint8_t>> feed_encrypted(EncryptedDs2Input& input, std::span<const std::uint8_t> bytes) {
    // A moved-from input starts over with an empty password.
    if (!input.state_) input.state_ = std::make_unique<EncryptedDs2Input::State>();
    EncryptedDs2Input::State& s = *input.state_;
    if (s.failed) return fail(*s.failed);
    if (s.header_done) {
        s.blocks.insert(s.blocks.end(), bytes.begin(), bytes.end());
        return decrypt_ds2_blocks(input);
    }
    s.header.insert(s.header.end(), bytes.begin(), bytes.end());
    // Tested as soon as four bytes are there, so a wrong magic fails without waiting for the full
    // header.
    if (s.header.size() >= 4 && !(s.header[0] == 0x03 && s.header[1] == 'e' && s.header[2] == 'n' && s.header[3] == 'c'))
        return s.remember(encrypted("expected encrypted DS2 magic \\x03enc"));
    if (s.header.size() < ENCRYPTED_HEADER_BYTES) return std::vector<std::uint8_t>{};
    auto out = s.complete_header();
    if (!out) return out;
    // The same feed may already contain blocks: 2148 bytes at once return 1536 + 512 and leave 100
    // buffered.
    auto rest = decrypt_ds2_blocks(input);
    if (!rest) return fail(rest.error());
    out->insert(out->end(), rest->begin(), rest->end());
    return out;
}

}  // namespace dovar::dss
