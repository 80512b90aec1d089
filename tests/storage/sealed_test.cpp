/*
 * Tests the sealing of files under the data key: the byte layout, the label that has to match, the
 * error codes, and what stays on disk when a write fails. The fixture reads the key back out of
 * the store and repeats the format with plain EVP calls, so a mistake made alike in sealing and
 * opening still shows up. Its SetUp asks for the data key first, because the EVP helpers only look
 * at what is stored. Tests that swap or disable the stored key clear the key cache as well, or the
 * earlier key could still serve. The last test leaves the cipher out and calls the durable write
 * directly.
 */
#include "dovar/storage/sealed.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "dovar/common/base64.hpp"
#include "dovar/common/random.hpp"
#include "dovar/storage/durable.hpp"
#include "storage_fixture.h"
#include "store_labels.h"

namespace dovar::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened reads as an empty vector, so a missing file shows up as a failed
// comparison and not as an exception.
Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncating means a shorter content leaves no tail of a longer one written to the same path
// before.
void write_file(const std::filesystem::path& p, const Bytes& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The label is authenticated but not stored in the sealed bytes, so sealing and opening must be
// given exactly the same text.
constexpr std::string_view kLabel = "Dovar Ziror test store v1";

class SealedTest : public testing::StorageTest {
protected:
    // The base fixture is set up first. The key is then requested once, because data_key() only
    // peeks at the stored text and needs it to be there.
    void SetUp() override {
        testing::StorageTest::SetUp();
        ASSERT_TRUE(keychain_secret_32(KeychainItem::DataKey));
    }

    // The data key as the store holds it.
    Bytes data_key() {
        // The key is stored as standard Base64 text. Text that does not decode gives an empty
        // vector, while the EVP calls read 32 bytes through a bare pointer, so a test must have a
        // whole key in place before it uses the helpers.
        const auto text = store().peek(kKeychainService, "data-key");
        auto key = base64_decode(Base64::Standard, text.value_or(""));
        return key.value_or(Bytes{});
    }

    // Plain EVP: nonce ‖ ciphertext ‖ tag under the store's key.
    std::optional<Bytes> evp_open(const Bytes& sealed, std::string_view label) {
        // 28 is a 12-byte nonce plus a 16-byte tag, and exactly 28 bytes is a valid empty
        // plaintext. The check has to come before the subtraction below, which is unsigned and
        // would wrap.
        if (sealed.size() < 28) return std::nullopt;
        const Bytes key = data_key();
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        Bytes out(sealed.size() - 28);
        int len = 0;
        // The order matters: key and nonce, then the label (a null output marks it as additional
        // data), then the ciphertext, then the expected tag. Only the final call compares the tag.
        // The nonce length is never set because 12 bytes is the GCM default.
        bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
                  EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                                    static_cast<int>(label.size())) == 1 &&
                  EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data() + 12, static_cast<int>(out.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                      const_cast<std::uint8_t*>(sealed.data() + sealed.size() - 16)) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out.data() + out.size(), &len) == 1;
        // Freed before the result is looked at, so both ways out release the context.
        EVP_CIPHER_CTX_free(ctx);
        // When the tag does not match, the buffer already holds decrypted but unauthenticated
        // bytes; they are dropped here.
        if (!ok) return std::nullopt;
        return out;
    }

    // The reverse of evp_open, built in one buffer. A 19-byte plaintext gives 47 bytes: nonce at 0
    // to 11, ciphertext at 12 to 30, tag at 31 to 46.
    Bytes evp_seal(const Bytes& plain, std::string_view label) {
        const Bytes key = data_key();
        Bytes out(plain.size() + 28);
        // The nonce goes straight into its place in the output, and the init call below reads it
        // from there, so it must be filled first.
        random_bytes(std::span<std::uint8_t>(out.data(), 12));
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data());
        // GCM takes additional data only before the first plaintext byte.
        EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                          static_cast<int>(label.size()));
        EVP_EncryptUpdate(ctx, out.data() + 12, &len, plain.data(), static_cast<int>(plain.size()));
        // GCM adds no padding, so this writes nothing at the tag's place, but it must run before
        // the tag can be fetched.
        EVP_EncryptFinal_ex(ctx, out.data() + 12 + plain.size(), &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size());
        EVP_CIPHER_CTX_free(ctx);
        return out;
    }
};

// Checks the format in both directions: EVP opens what the library wrote, and the library opens
// what EVP sealed. A round trip through the library alone would not pin the layout.
TEST_F(SealedTest, WrittenFilesAreNonceCiphertextTagUnderTheDataKeyAndLabel) {
    const Bytes plain = text_bytes("{\"entries\":[1,2,3]}");
    const auto path = root() / "index.bin";
    ASSERT_TRUE(write_sealed_file(path, plain, kLabel));
    const Bytes file = read_file(path);
    // The 19 bytes of text become 47, since GCM ciphertext is as long as its plaintext.
    EXPECT_EQ(file.size(), plain.size() + 28);
    EXPECT_EQ(evp_open(file, kLabel), plain);
    EXPECT_FALSE(evp_open(file, "Dovar Ziror other store v1"));
    // The temporary file must have been renamed to the target, not copied and left behind.
    EXPECT_FALSE(std::filesystem::exists(root() / "index.tmp"));

    auto back = read_sealed_file(path, kLabel);
    ASSERT_TRUE(back) << debug_string(back.error());
    EXPECT_EQ(Bytes(back->begin(), back->end()), plain);

    const Bytes foreign = evp_seal(plain, kLabel);
    auto opened = open_sealed(foreign, kLabel);
    ASSERT_TRUE(opened) << debug_string(opened.error());
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), plain);
}

// Under one key a repeated GCM nonce would expose the XOR of two plaintexts and make tags
// forgeable, so each call needs its own.
TEST_F(SealedTest, EverySealingTakesAFreshNonce) {
    const Bytes plain = text_bytes("same text");
    auto a = seal_with_data_key(plain, kLabel);
    auto b = seal_with_data_key(plain, kLabel);
    ASSERT_TRUE(a && b);
    // Text, key and label are the same, so only the nonce can make the two results differ.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(evp_open(*a, kLabel), plain);
    EXPECT_EQ(evp_open(*b, kLabel), plain);
}

TEST_F(SealedTest, EmptyPlaintextGivesA28ByteFile) {
    const auto path = root() / "empty.bin";
    ASSERT_TRUE(write_sealed_file(path, {}, kLabel));
    // 12 bytes of nonce, no ciphertext and 16 bytes of tag. This is the smallest size that opens;
    // 27 bytes are refused further down.
    EXPECT_EQ(std::filesystem::file_size(path), 28u);
    auto back = read_sealed_file(path, kLabel);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->empty());
}

TEST_F(SealedTest, LargePlaintextRoundTrips) {
    // 196625 bytes: past three times 64 KiB, and one byte over a multiple of the 16-byte cipher
    // block, so the last block is a partial one.
    Bytes plain(3 * 65536 + 17);
    random_bytes(std::span<std::uint8_t>(plain));
    auto sealed = seal_with_data_key(plain, kLabel);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(evp_open(*sealed, kLabel), plain);
    auto back = open_sealed(*sealed, kLabel);
    ASSERT_TRUE(back);
    // The form with four iterators compares the lengths too, so a truncated result cannot pass.
    EXPECT_TRUE(std::equal(back->begin(), back->end(), plain.begin(), plain.end()));
}

// A reader keeps one buffer for its chunks: a longer earlier plaintext must
// not show through a shorter one, and a failure leaves nothing in it.
TEST_F(SealedTest, OpeningIntoAKeptBufferHoldsExactlyThePlaintext) {
    auto cipher = data_key_cipher();
    ASSERT_TRUE(cipher);
    Bytes long_plain(40000), short_plain(100);
    random_bytes(std::span<std::uint8_t>(long_plain));
    random_bytes(std::span<std::uint8_t>(short_plain));
    auto sealed_long = cipher->seal(long_plain, as_bytes(kLabel));
    auto sealed_short = cipher->seal(short_plain, as_bytes(kLabel));
    ASSERT_TRUE(sealed_long && sealed_short);

    SecureBytes buffer;
    // The order makes the buffer grow, shrink and grow again. It has to end on the long plaintext,
    // because the pointer check after the loop reopens that size.
    for (const Bytes* plain : {&short_plain, &long_plain, &short_plain, &long_plain}) {
        // Compares addresses, not contents, to pick the sealed form that belongs to this
        // plaintext.
        const auto& sealed = plain == &long_plain ? *sealed_long : *sealed_short;
        ASSERT_TRUE(cipher->open_into(sealed, as_bytes(kLabel), buffer));
        EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), *plain);
    }
    const std::uint8_t* kept = buffer.data();
    ASSERT_TRUE(cipher->open_into(*sealed_long, as_bytes(kLabel), buffer));
    EXPECT_EQ(buffer.data(), kept) << "the same size reuses the storage";

    Bytes damaged = *sealed_short;
    // The last byte belongs to the tag, so the ciphertext is intact and nothing but the tag check
    // can refuse it.
    damaged.back() ^= 0x01;
    auto refused = cipher->open_into(damaged, as_bytes(kLabel), buffer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "E-APP-03");
    // The buffer held 40000 bytes before this call; a refusal must not leave the old plaintext
    // there either.
    EXPECT_TRUE(buffer.empty());
    EXPECT_FALSE(cipher->open_into(Bytes(27), as_bytes(kLabel), buffer));
    ASSERT_TRUE(cipher->open_into(*sealed_short, as_bytes(kLabel), buffer)) << "the cipher stays usable";
    EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), short_plain);
}

TEST_F(SealedTest, AnythingThatDoesNotAuthenticateIsEApp03) {
    const Bytes plain = text_bytes("twenty bytes of text");
    auto sealed = seal_with_data_key(plain, kLabel);
    ASSERT_TRUE(sealed);
    // Returns a changed copy, so each case starts from the intact bytes. The 20-byte text seals to
    // 48: index 3 is in the nonce, 17 in the ciphertext and 47 in the tag.
    auto flipped = [&](std::size_t at) {
        Bytes b = *sealed;
        b[at] ^= 0x04;
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        std::string_view label;
    };
    // The first three are shorter than the 28-byte minimum, the next three have one bit changed in
    // each part, and the last two carry intact bytes under a label that differs.
    const std::vector<Case> cases = {
        {"12 bytes", Bytes(sealed->begin(), sealed->begin() + 12), kLabel},
        {"20 bytes", Bytes(sealed->begin(), sealed->begin() + 20), kLabel},
        {"27 bytes", Bytes(sealed->begin(), sealed->begin() + 27), kLabel},
        {"flipped nonce bit", flipped(3), kLabel},
        {"flipped ciphertext bit", flipped(12 + 5), kLabel},
        {"flipped tag bit", flipped(sealed->size() - 1), kLabel},
        {"another label", *sealed, labels::kAudioManifest},
        {"label one byte short", *sealed, kLabel.substr(0, kLabel.size() - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case goes through memory and through a file, and both ways must give the same code.
        auto opened = open_sealed(c.bytes, c.label);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code, "E-APP-03");
        const auto path = root() / "damaged.bin";
        write_file(path, c.bytes);
        auto read = read_sealed_file(path, c.label);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code, "E-APP-03");
        // Reading must not delete, move or rewrite a file that it cannot open.
        EXPECT_EQ(read_file(path), c.bytes) << "the file stays as it is";
    }
}

TEST_F(SealedTest, AnotherInstallationsKeyIsEApp03) {
    const auto path = root() / "store.bin";
    ASSERT_TRUE(write_sealed_file(path, text_bytes("secret"), kLabel));
    // The replacement is well formed, 32 bytes in Base64, so fetching the key succeeds and the
    // refusal comes from the tag. That is why the code is E-APP-03 and not the key store's
    // E-APP-04.
    store().put_raw(kKeychainService, "data-key", base64_encode(Base64::Standard, Bytes(32, 0x5a)));
    clear_key_cache();
    auto read = read_sealed_file(path, kLabel);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, "E-APP-03");
}

TEST_F(SealedTest, TemporaryFileIsTheTargetWithExtensionTmp) {
    struct Case {
        const char* target;
        const char* temp;
    };
    // Only the last extension is replaced, so "a.b.bin" gives "a.b.tmp", and a name without one
    // gets ".tmp" appended.
    for (const Case c : {Case{"index.bin", "index.tmp"}, Case{"x", "x.tmp"}, Case{"a.b.bin", "a.b.tmp"}}) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(sealed_temp_path(root() / c.target), root() / c.temp);
        // With the temporary name taken by a folder, the write cannot go through it.
        const auto target = root() / c.target;
        ASSERT_TRUE(write_sealed_file(target, text_bytes("old"), kLabel));
        const Bytes before = read_file(target);
        std::filesystem::create_directory(root() / c.temp);
        auto s = write_sealed_file(target, text_bytes("new"), kLabel);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code, "E-APP-02");
        // The old sealed bytes must still be there in full, since the target is only replaced once
        // the new content is complete.
        EXPECT_EQ(read_file(target), before);
        std::filesystem::remove(root() / c.temp);
        // With the folder gone the same write succeeds, so the failed attempt left nothing that
        // blocks a later one.
        ASSERT_TRUE(write_sealed_file(target, text_bytes("new"), kLabel));
        auto back = read_sealed_file(target, kLabel);
        ASSERT_TRUE(back);
        EXPECT_EQ(Bytes(back->begin(), back->end()), text_bytes("new"));
    }
}

TEST_F(SealedTest, MissingFolderIsEntityNotFoundAndCreatesNothing) {
    const auto folder = root() / "vorgaenge";
    auto s = write_sealed_file(folder / "index.bin", text_bytes("x"), kLabel);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, "E-APP-02");
    // E-APP-02 also stands for other failed writes, so the message is what tells a missing folder
    // apart.
    EXPECT_NE(s.error().message.find("entity not found"), std::string::npos) << s.error().message;
    EXPECT_FALSE(std::filesystem::exists(folder));

    auto r = read_sealed_file(root() / "missing.bin", kLabel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "E-APP-02");
    EXPECT_NE(r.error().message.find("entity not found"), std::string::npos);
}

TEST_F(SealedTest, UnusableKeyStoreIsEApp04AndTouchesNoFile) {
    const auto path = root() / "store.bin";
    ASSERT_TRUE(write_sealed_file(path, text_bytes("kept"), kLabel));
    const Bytes before = read_file(path);
    // Without this the cached key would answer and the failing store would never be asked. The
    // file above has to be written before the store starts to fail.
    clear_key_cache();
    store().fail_always(platform::SecretStoreError::Unavailable);

    auto s = write_sealed_file(path, text_bytes("lost"), kLabel);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, "E-APP-04");
    auto r = read_sealed_file(path, kLabel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "E-APP-04");
    EXPECT_EQ(read_file(path), before);
    // No temporary file either: the key is needed before anything is created on disk.
    EXPECT_EQ(names_in(root()), std::vector<std::string>{"store.bin"});
    // Too short to be sealed: decided before the key is needed.
    auto o = open_sealed(Bytes(12), kLabel);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().code, "E-APP-03");
}

// ---- the durable write itself ----

TEST_F(SealedTest, DurableWriteReplacesTheTargetOrLeavesItAsItWas) {
    const auto target = root() / "settings.json";
    const auto temp = root() / "settings.json.tmp";
    // The caller chooses the temporary path. Here ".tmp" is appended to the full name, while
    // sealed_temp_path replaces the extension.
    auto put = [&](std::string_view text) {
        return write_file_durably(target, temp, std::as_bytes(std::span(text.data(), text.size())));
    };
    ASSERT_TRUE(put("one"));
    ASSERT_TRUE(put("two"));
    EXPECT_EQ(read_file(target), text_bytes("two"));
    EXPECT_FALSE(std::filesystem::exists(temp));

    // A link left in place of the temporary file is replaced, not written through.
    const auto outside = root() / "outside";
    // The unnamed stream closes at the end of this statement, so the text is in the file before
    // the link to it is made.
    std::ofstream(outside) << "untouched";
    std::filesystem::create_symlink(outside, temp);
    ASSERT_TRUE(put("three"));
    EXPECT_EQ(read_file(target), text_bytes("three"));
    EXPECT_EQ(read_file(outside), text_bytes("untouched"));

    // A rename that cannot replace the target (a folder there) removes the temporary file.
    const auto blocked = root() / "blocked";
    // The inner folder makes the target a non-empty directory, which a rename of a file cannot
    // replace.
    std::filesystem::create_directories(blocked / "inside");
    // The length of 1 leaves out the literal's terminating zero.
    auto s = write_file_durably(blocked, root() / "blocked.tmp", std::as_bytes(std::span("x", 1)));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, "E-APP-02");
    EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
    EXPECT_FALSE(std::filesystem::exists(root() / "blocked.tmp"));
}

}  // namespace
}  // namespace dovar::storage
