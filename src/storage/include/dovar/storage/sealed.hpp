#pragma once
// Sealed store files: AES-256-GCM under the data key, the store's context
// label as associated data. Layout: 12-byte nonce, ciphertext, 16-byte tag.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "dovar/common/bytes.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/storage/durable.hpp"

namespace dovar::storage {

inline constexpr std::size_t kSealNonceSize = 12;
inline constexpr std::size_t kSealTagSize = 16;
inline constexpr std::size_t kSealOverhead = kSealNonceSize + kSealTagSize;
// Longest plaintext or label that is sealed.
inline constexpr std::uint64_t kSealMaxSize = std::uint64_t{1} << 36;

// AES-256-GCM with one key; the key schedule is built once, the caller's key
// bytes are zeroed as soon as the cipher holds them. Move-only.
class AesGcmCipher {
public:
    // E-APP-01 when the cipher cannot be set up.
    static Result<AesGcmCipher> create(Key32& key);

    AesGcmCipher(AesGcmCipher&& other) noexcept;
    AesGcmCipher& operator=(AesGcmCipher&& other) noexcept;
    AesGcmCipher(const AesGcmCipher&) = delete;
    AesGcmCipher& operator=(const AesGcmCipher&) = delete;
    ~AesGcmCipher();

    // Nonce, ciphertext and tag under a fresh random nonce. E-APP-03 above kSealMaxSize.
    Result<std::vector<std::uint8_t>> seal(ByteSpan plaintext, ByteSpan associated_data);
    // The plaintext; E-APP-03 for anything that does not authenticate.
    Result<SecureBytes> open(ByteSpan sealed, ByteSpan associated_data);
    // The same into `out`, reusing its storage (a reader's chunk buffer): only
    // bytes it did not hold yet are zero-filled first, bytes past the new
    // size are wiped. On failure `out` is wiped and emptied.
    Status open_into(ByteSpan sealed, ByteSpan associated_data, SecureBytes& out);

private:
    AesGcmCipher() = default;
    void* enc_ = nullptr;  // EVP_CIPHER_CTX
    void* dec_ = nullptr;
};

// Held while a store file's bytes and the data key must belong together (a
// seal and its write, a read and its opening): the wipe waits for every one
// and lets none start while it removes the key and the files, so nothing
// sealed under the old key lands in the emptied folder and nothing read
// before the wipe is opened under the new key. Nests within one thread.
class KeyUse {
public:
    KeyUse();
    ~KeyUse();
    KeyUse(const KeyUse&) = delete;
    KeyUse& operator=(const KeyUse&) = delete;

private:
    bool held_ = false;
};

// Runs `work` with no `KeyUse` held anywhere else. Only the wipe uses it.
void with_keys_exclusive(const std::function<void()>& work);

// A cipher under the data key ("data-key"); E-APP-04 when it cannot be had.
Result<AesGcmCipher> data_key_cipher();

Result<std::vector<std::uint8_t>> seal_with_data_key(ByteSpan plaintext, std::string_view label);
Result<SecureBytes> open_sealed(ByteSpan sealed, std::string_view label);

// Seals and replaces the file durably through its temporary sibling
// (`sealed_temp_path`). The folder must exist.
Status write_sealed_file(const std::filesystem::path& path, ByteSpan plaintext, std::string_view label);
Result<SecureBytes> read_sealed_file(const std::filesystem::path& path, std::string_view label);

// Many sealed files of one folder written as one `DurableBatch`, all under
// one cipher of the data key.
class SealedBatch {
public:
    explicit SealedBatch(std::filesystem::path folder) : files_(std::move(folder)) {}

    // Seals `plaintext` under `label` and stages it as the next content of
    // `name`. E-APP-04 without the data key; otherwise as `DurableBatch::stage`.
    Status stage(std::string_view name, ByteSpan plaintext, std::string_view label);
    std::size_t staged() const noexcept { return files_.staged(); }
    void unstage(std::string_view name) { files_.unstage(name); }
    Status flush() { return files_.flush(); }
    // Lets go of the key with the commit: the next stage takes it again.
    Status commit();

private:
    // Taken with the cipher and kept while staged files wait for their commit.
    std::optional<KeyUse> key_use_;
    std::optional<AesGcmCipher> cipher_;
    DurableBatch files_;
};

// "index.bin" → "index.tmp"; a name without extension gets ".tmp" appended.
std::filesystem::path sealed_temp_path(const std::filesystem::path& target);

}  // namespace dovar::storage
