// The age writer and the Bech32 reader, checked against Debian's age and
// age-keygen. Suites are named so that the export's test selection runs them.

#include "age.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>

#include "bech32.h"
#include "diagnostics_support.h"
#include "dovar/common/base64.hpp"
#include "dovar/common/random.hpp"

namespace dovar::storage {
namespace {

using testing::Bytes;
namespace fs = std::filesystem;

constexpr std::string_view kAlphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// A plain BIP 173 encoder, written from the reference, to make test keys.
std::string bech32_encode(std::string_view hrp, const Bytes& bytes) {
    // Regroups the 8-bit input into 5-bit groups, highest bits first. 32 bytes are 256 bits: 51
    // full groups, then a 52nd that carries the last data bit and four zero padding bits.
    std::vector<std::uint8_t> groups;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const auto b : bytes) {
        // Used-up bits are not cleared but shift out at the top. At most four bits wait from the
        // byte before, so the 12 live bits fit the accumulator easily.
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) groups.push_back((acc >> (bits -= 5)) & 31);
    }
    if (bits > 0) groups.push_back((acc << (5 - bits)) & 31);
    auto polymod = [](const std::vector<std::uint8_t>& v) {
        const std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
        std::uint32_t chk = 1;
        for (const auto x : v) {
            const std::uint32_t top = chk >> 25;
            chk = (chk & 0x1ffffff) << 5 ^ x;
            for (int i = 0; i < 5; ++i)
                if ((top >> i) & 1) chk ^= gen[i];
        }
        return chk;
    };
    std::vector<std::uint8_t> values;
    // The prefix enters the checksum as the high three bits of its characters, a zero, then their
    // low five bits: 'a' (0x61) gives 3 and later 1. Case is not folded here, so callers pass a
    // lower-case prefix.
    for (const char c : hrp) values.push_back(static_cast<std::uint8_t>(c) >> 5);
    values.push_back(0);
    for (const char c : hrp) values.push_back(c & 31);
    values.insert(values.end(), groups.begin(), groups.end());
    // Six zero groups keep the place of the checksum; the xor with 1 below makes a reader's
    // polymod over the finished string come out as 1.
    values.insert(values.end(), 6, 0);
    const std::uint32_t mod = polymod(values) ^ 1;
    std::string out(hrp);
    out.push_back('1');
    for (const auto g : groups) out.push_back(kAlphabet[g]);
    for (int i = 0; i < 6; ++i) out.push_back(kAlphabet[(mod >> (5 * (5 - i))) & 31]);
    return out;
}

// Derives the public key with OpenSSL instead of the age code. The secret must be 32 bytes long;
// the caller asserts that first.
Bytes x25519_public_of(const Bytes& secret) {
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
    Bytes pub(32);
    std::size_t n = pub.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(k, pub.data(), &n), 1);
    EVP_PKEY_free(k);
    return pub;
}

// Gives each test its own temporary folder with an identity in it and the matching recipient
// parsed into to_. The asserts in SetUp are fatal and GoogleTest then skips the test body, so
// tests use to_ unchecked.
class diagnostics_export_age : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "dovar-age-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        id_ = testing::make_age_identity(dir_);
        auto to = age::parse_x25519_recipient(id_.recipient);
        ASSERT_TRUE(to);
        to_ = *to;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    testing::AgeIdentity id_;
    age::X25519Recipient to_{};
};

TEST_F(diagnostics_export_age, AgeDecryptsEveryChunkingCase) {
    const std::size_t k = age::kChunkSize;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, k - 1, k, k + 1, 3 * k, 3 * k + 17}) {
        SCOPED_TRACE(size);
        Bytes plain(size);
        random_bytes(std::span<std::uint8_t>(plain));
        const auto file = age::encrypt_x25519(plain, to_);
        ASSERT_TRUE(file);

        // Header, 16-byte nonce, then the chunks with their tags: a full last
        // chunk gets no empty chunk after it, an empty payload one empty chunk.
        const std::string text(file->begin(), file->end());
        const auto end = text.find("\n--- ");
        ASSERT_NE(end, std::string::npos);
        // Searching from end + 1 steps over the newline in front of the dashes; the next one
        // closes the MAC line, and the byte after it starts the nonce.
        const std::size_t header = text.find('\n', end + 1) + 1;
        // Rounds up: k gives 1, k + 1 gives 2, 3 * k + 17 gives 4. For size 0 the formula would
        // give 0, so the empty payload's single chunk is a case of its own.
        const std::size_t chunks = size == 0 ? 1 : (size + k - 1) / k;
        EXPECT_EQ(file->size(), header + 16 + size + 16 * chunks);
        EXPECT_TRUE(text.starts_with("age-encryption.org/v1\n-> X25519 "));

        const fs::path path = dir_ / "payload.age";
        testing::write_bytes(path, text);
        const auto back = testing::age_decrypt(id_, path);
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == plain);
    }
}

TEST_F(diagnostics_export_age, EveryFileHasItsOwnKeysAndTheHeaderIsAuthenticated) {
    const Bytes plain(100, 'x');
    const auto a = age::encrypt_x25519(plain, to_);
    const auto b = age::encrypt_x25519(plain, to_);
    ASSERT_TRUE(a && b);
    // The version line and "-> X25519 " take 32 bytes and the base64 share 43, so 80 bytes cover
    // the whole ephemeral share. Equal input for an equal recipient must still give a different
    // one.
    EXPECT_NE(std::string(a->begin(), a->begin() + 80), std::string(b->begin(), b->begin() + 80));

    // A changed share breaks the header MAC (or the unwrap): age refuses the file.
    std::string text(a->begin(), a->end());
    const auto share = text.find("X25519 ") + 7;
    text[share] = text[share] == 'A' ? 'B' : 'A';
    const fs::path path = dir_ / "tampered.age";
    testing::write_bytes(path, text);
    const auto r =
        testing::run_command(testing::shell_quote(DOVAR_AGE) + " -d -i " + testing::shell_quote(id_.file.string()) +
                             " " + testing::shell_quote(path.string()));
    EXPECT_NE(r.status, 0);
}

// The points 0, 1 and p - 1 have low order: X25519 yields an all-zero shared secret with them
// whatever the ephemeral key, so the wrapping would protect nothing. As text they are well formed,
// so parsing accepts them and the refusal has to come from encrypt_x25519.
TEST_F(diagnostics_export_age, LowOrderRecipientsAreRefused) {
    Bytes zero(32, 0);
    Bytes one(32, 0);
    one[0] = 1;
    Bytes minus_one(32, 0xff);  // p - 1
    // Little-endian: p = 2^255 - 19 starts with byte 0xed and ends with 0x7f.
    minus_one[0] = 0xec;
    minus_one[31] = 0x7f;
    for (const auto& point : {zero, one, minus_one}) {
        const auto to = age::parse_x25519_recipient(bech32_encode("age", point));
        ASSERT_TRUE(to);
        EXPECT_FALSE(age::encrypt_x25519(Bytes(10, 1), *to));
    }
}

TEST_F(diagnostics_export_age, KeygenOutputDecodesToAMatchingKeyPair) {
    const auto secret = bech32::decode_bytes(id_.secret, "age-secret-key-");
    ASSERT_TRUE(secret);
    ASSERT_EQ(secret->size(), 32u);
    EXPECT_EQ(x25519_public_of(*secret), Bytes(to_.begin(), to_.end()));
}

TEST(diagnostics_export_bech32, RecipientsRoundTripAndEveryOneCharacterChangeIsRejected) {
    const Bytes key = random_vector(32);
    const std::string text = bech32_encode("age", key);
    ASSERT_EQ(text.size(), 62u);
    const auto back = age::parse_x25519_recipient(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(Bytes(back->begin(), back->end()), key);

    int rejected = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The four added characters are the ones outside the alphabet; a '1' behind the real
        // separator also moves the point where the prefix ends.
        for (const char c : std::string(kAlphabet) + "1bio") {
            if (c == text[i]) continue;
            std::string changed = text;
            changed[i] = c;
            EXPECT_FALSE(age::parse_x25519_recipient(changed)) << changed;
            ++rejected;
        }
    }
    // 36 candidates less the one already there make 35 per position, 62 * 35 = 2170 in all; the
    // bound of 1860 shows that the loops really ran.
    EXPECT_GT(rejected, 62 * 30);
}

TEST(diagnostics_export_bech32, ReferenceVectors) {
    for (const std::string_view valid :
         {"A12UEL5L", "a12uel5l",
          "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
          "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
          "11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j",
          "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", "?1ezyfcl"}) {
        EXPECT_TRUE(bech32::decode(valid)) << valid;
    }
    EXPECT_EQ(bech32::decode("A12UEL5L")->hrp, "a");
    EXPECT_EQ(bech32::decode("abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw")->data.size(), 32u);
    // Some literals are split because a hex escape swallows the hex digits after it: \x20 followed
    // directly by 1 would be read as one longer escape.
    for (const std::string_view invalid :
         {std::string_view("\x20"
                           "1nwldj5"),
          std::string_view("\x7f"
                           "1axkwrx"),
          std::string_view("\x80"
                           "1eym55h"),
          std::string_view("pzry9x0s0muk"), std::string_view("1pzry9x0s0muk"), std::string_view("x1b4n0q5v"),
          std::string_view("li1dgmt3"), std::string_view("de1lg7wt\xff"), std::string_view("A1G7SGD8"),
          std::string_view("10a06t8"), std::string_view("1qzzfhee"), std::string_view("A12uEL5L"),
          std::string_view("")}) {
        EXPECT_FALSE(bech32::decode(invalid)) << invalid;
    }
}

TEST(diagnostics_export_bech32, RecipientsNeedTheAgePartThirtyTwoBytesAndCleanPadding) {
    const Bytes key = random_vector(32);
    EXPECT_FALSE(age::parse_x25519_recipient(bech32_encode("agf", key)));
    EXPECT_FALSE(age::parse_x25519_recipient(bech32_encode("age", random_vector(31))));
    EXPECT_FALSE(age::parse_x25519_recipient(bech32_encode("age", random_vector(33))));
    std::string upper = bech32_encode("age", key);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(age::parse_x25519_recipient(upper));
    // 32 bytes leave four padding bits in the last group; set one of them.
    EXPECT_FALSE(bech32::to_bytes(std::vector<std::uint8_t>(51, 0)));  // 255 bits: seven left over
    // 52 groups are 260 bits, four more than 32 bytes need. In the last group 1 (00001) sets a
    // padding bit and is refused, while 16 (10000) is the final data bit and is accepted.
    std::vector<std::uint8_t> groups(52, 0);
    groups.back() = 1;
    EXPECT_FALSE(bech32::to_bytes(groups));
    groups.back() = 16;
    EXPECT_TRUE(bech32::to_bytes(groups));
}

}  // namespace
}  // namespace dovar::storage
