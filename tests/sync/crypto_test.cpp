#include "dovar/sync/crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/labels.hpp"
#include "dovar/common/base64.hpp"
#include "sync_fixture.h"

namespace dovar::sync {
namespace {

using sync_test::key_of;
using sync_test::unhex;

std::string hex_of(ByteSpan b) { return hex_encode(b); }

TEST(SyncCrypto, HkdfMatchesRfc5869) {
    struct Case {
        const char* ikm;
        const char* salt;  // nullptr: empty
        const char* info;
        std::size_t length;
        const char* prk;
        const char* okm;
    };
    const Case cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
         "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
         "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f"
         "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
         "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
         "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
         "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", nullptr, "", 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prk);
        const auto ikm = unhex(c.ikm);
        const auto salt = unhex(c.salt ? c.salt : "");
        // A.3 has no salt: the absent salt and the empty one give the same PRK.
        auto prk = c.salt ? hkdf_sha256_extract(ByteSpan(salt), ikm) : hkdf_sha256_extract(std::nullopt, ikm);
        ASSERT_TRUE(prk);
        EXPECT_EQ(hex_of(prk->key().bytes()), c.prk);
        auto okm = hkdf_sha256_expand(*prk, unhex(c.info), c.length);
        ASSERT_TRUE(okm);
        EXPECT_EQ(hex_of(*okm), c.okm);
    }
}

TEST(SyncCrypto, X25519MatchesRfc7748) {
    // Section 5.2: scalar times u-coordinate (the second with the top bit set).
    const char* scalar_cases[][3] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        // One iteration from k = u = 9.
        {"0900000000000000000000000000000000000000000000000000000000000000",
         "0900000000000000000000000000000000000000000000000000000000000000",
         "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"},
    };
    for (const auto& c : scalar_cases) {
        auto out = x25519_shared_secret(key_of(c[0]), unhex(c[1]));
        ASSERT_TRUE(out) << c[0];
        EXPECT_EQ(hex_of(out->bytes()), c[2]);
    }
    // Section 6.1: both public keys and the shared secret.
    const Key32 alice = key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Key32 bob = key_of("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    auto alice_public = x25519_public_key(alice);
    auto bob_public = x25519_public_key(bob);
    ASSERT_TRUE(alice_public && bob_public);
    EXPECT_EQ(hex_of(*alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex_of(*bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    auto k1 = x25519_shared_secret(alice, *bob_public);
    auto k2 = x25519_shared_secret(bob, *alice_public);
    ASSERT_TRUE(k1 && k2);
    EXPECT_EQ(hex_of(k1->bytes()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(*k1, *k2);
}

TEST(SyncCrypto, SmallOrderAndMisshapenPeerKeysAreRefused) {
    const Key32 secret = key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const char* points[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",  // 0
        "0100000000000000000000000000000000000000000000000000000000000000",  // 1
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
    };
    for (const char* p : points) {
        auto out = x25519_shared_secret(secret, unhex(p));
        ASSERT_FALSE(out) << p;
        EXPECT_EQ(out.error().code, "E-SYNC-02");
    }
    EXPECT_FALSE(x25519_shared_secret(secret, std::vector<std::uint8_t>(31, 9)));
    EXPECT_FALSE(x25519_shared_secret(secret, std::vector<std::uint8_t>(33, 9)));
}

TEST(SyncCrypto, GcmMatchesThePublishedTestCases13To16) {
    const std::string zero_key(64, '0');
    const std::string key = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
    const std::string p60 =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
        "aa0de657ba637b39";
    const std::string c60 =
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
        "93ba7a0abcc9f662";
    struct Case {
        std::string key, iv, plain, aad, cipher, tag;
    };
    const Case cases[] = {
        {zero_key, "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {zero_key, "000000000000000000000000", "00000000000000000000000000000000", "",
         "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {key, "cafebabefacedbaddecaf888", p60 + "1aafd255", "", c60 + "898015ad", "b094dac5d93471bdec1a502270e3cc6c"},
        {key, "cafebabefacedbaddecaf888", p60, "feedfacedeadbeeffeedfacedeadbeefabaddad2", c60,
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        Nonce12 nonce;
        const auto iv = unhex(c.iv);
        std::copy(iv.begin(), iv.end(), nonce.begin());
        auto sealed = sync_aes_gcm_seal(key_of(c.key), nonce, unhex(c.plain), unhex(c.aad));
        ASSERT_TRUE(sealed);
        EXPECT_EQ(hex_of(*sealed), c.cipher + c.tag);
        auto opened = sync_aes_gcm_open(key_of(c.key), nonce, *sealed, unhex(c.aad));
        ASSERT_TRUE(opened);
        EXPECT_EQ(hex_of(*opened), c.plain);
        // One changed byte of associated data or ciphertext, a short input.
        auto aad = unhex(c.aad);
        aad.push_back(0);
        EXPECT_FALSE(sync_aes_gcm_open(key_of(c.key), nonce, *sealed, aad));
        auto bent = *sealed;
        bent[0] ^= 1;
        EXPECT_FALSE(sync_aes_gcm_open(key_of(c.key), nonce, bent, unhex(c.aad)));
        EXPECT_FALSE(sync_aes_gcm_open(key_of(c.key), nonce, ByteSpan(sealed->data(), 15), unhex(c.aad)));
    }
}

TEST(SyncCrypto, Argon2idEqualsDebiansArgon2Command) {
    const std::string argon2 = DOVAR_ARGON2;
    ASSERT_FALSE(argon2.empty()) << "the argon2 command is missing";
    const std::string password = "correct horse battery staple";
    const std::string salt = "dovar-salt-16byt";
    for (std::uint32_t lanes : {1u, 2u}) {
        SCOPED_TRACE(lanes);
        const std::string out = sync_test::run_command("printf '%s' '" + password + "' | " + argon2 + " " + salt +
                                                       " -id -t 3 -m 16 -p " + std::to_string(lanes) +
                                                       " -l 32 -r");
        auto key = derive_password_key(as_bytes(password), as_bytes(salt), {65'536, 3, lanes});
        ASSERT_TRUE(key);
        EXPECT_EQ(hex_of(key->bytes()) + "\n", out);
    }
}

TEST(SyncCrypto, Argon2ParametersOutsideTheBoundsFailBeforeHashing) {
    struct Case {
        Argon2Params params;
        bool accepted;
    };
    const Case cases[] = {
        {{8, 1, 1}, true},        {{65'536, 3, 1}, true},  {{262'144, 16, 16}, true},
        {{64, 1, 0}, false},      {{64, 0, 1}, false},     {{7, 1, 1}, false},
        {{8, 1, 2}, false},       {{262'145, 1, 1}, false}, {{64, 17, 1}, false},
        {{256, 1, 17}, false},    {{1u << 31, 3, 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.params.memoryKiB << "/" << c.params.iterations << "/"
                                          << c.params.parallelism);
        EXPECT_EQ(argon2_params_in_bounds(c.params), c.accepted);
        if (!c.accepted) {
            auto key = derive_password_key(as_bytes("pw"), as_bytes("saltsalt"), c.params);
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().code, "E-SYNC-02");
        }
    }
    EXPECT_TRUE(derive_password_key(as_bytes("pw"), as_bytes("saltsalt"), {8, 1, 1}));
}

TEST(SyncCrypto, PaddingFillsTheBucket) {
    struct Case {
        std::size_t n, bucket;
    };
    const Case cases[] = {{0, 4'096},           {4'092, 4'096},         {4'093, 65'536},
                          {65'532, 65'536},     {65'533, 4'194'304},    {4'194'300, 4'194'304},
                          {4'194'301, 8'388'608}, {8'388'604, 8'388'608}, {8'388'605, 12'582'912}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(size_bucket_for(c.n), c.bucket);
    }
    std::vector<std::uint8_t> payload(4'093, 0xAB);
    const auto frame = pad_to_size_bucket(payload);
    ASSERT_EQ(frame.size(), 65'536u);
    EXPECT_EQ(*read_blob_u32_be(frame, 0), 4'093u);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + 4));
    EXPECT_TRUE(std::all_of(frame.begin() + 4 + 4'093, frame.end(), [](auto b) { return b == 0; }));
    const auto empty = pad_to_size_bucket({});
    EXPECT_EQ(empty.size(), 4'096u);
    EXPECT_TRUE(std::all_of(empty.begin(), empty.end(), [](auto b) { return b == 0; }));
}

TEST(SyncCrypto, WireBase64IsUrlSafeWithoutPadding) {
    // 0xfb 0xff: "-_8" URL-safe, "+/8=" standard.
    const std::vector<std::uint8_t> bytes{0xfb, 0xff};
    EXPECT_EQ(encode_sync_base64(bytes), "-_8");
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {{"-_8", true}, {"", true},   {"-_8=", false}, {"+/8", false},
                          {"+/8=", false}, {"-_\n8", false}, {"-_8 ", false}, {"-_9", false}};
    for (const auto& c : cases) {
        auto out = decode_sync_base64(c.text);
        EXPECT_EQ(out.has_value(), c.ok) << c.text;
        if (!out) {
            EXPECT_EQ(out.error().code, "E-SYNC-02");
        }
    }
    EXPECT_EQ(*decode_sync_base64("-_8"), bytes);
}

TEST(SyncCrypto, KeyTextsAreExactly32BytesOfStandardBase64) {
    for (std::size_t n : {31u, 32u, 33u}) {
        const std::vector<std::uint8_t> raw(n, 0xfb);
        const std::string text = base64_encode(Base64::Standard, raw);
        auto key = decode_key32_base64(text);
        EXPECT_EQ(key.has_value(), n == 32) << n;
        if (!key) {
            EXPECT_EQ(key.error().code, "E-SYNC-02");
        }
    }
    const std::vector<std::uint8_t> raw(32, 0xfb);
    EXPECT_FALSE(decode_key32_base64(base64_encode(Base64::UrlNoPad, raw)));
    const Key32 k = sync_test::filled_key(7);
    EXPECT_EQ(*decode_key32_base64(encode_key32_base64(k).view()), k);
}

TEST(SyncCrypto, DerivationsKeepTheirShapes) {
    const Key32 k = sync_test::filled_key(3);
    auto id = derive_key_id(k);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    // The key id is the first half of the key-id expansion.
    auto prk = hkdf_sha256_extract(as_bytes(labels::kSyncContext), k.bytes());
    auto full = hkdf_sha256_expand(*prk, as_bytes(labels::kKeyId), 32);
    EXPECT_EQ(*id, hex_of(ByteSpan(full->data(), 16)));
    // Chain keys of epochs 1 and 256 differ (only the info's last bytes do).
    EXPECT_NE(*derive_chain_key(k, 1), *derive_chain_key(k, 256));
    EXPECT_NE(*derive_block_key(k, "a"), *derive_block_key(k, "b"));
}

TEST(SyncCrypto, BlobHeadersAreCheckedBeforeAnyOffsetIsRead) {
    const std::vector<std::uint8_t> blob{'V', 'U', 'Z', '1', 0, 0, 0, 7};
    EXPECT_TRUE(check_blob_magic(blob, "VUZ1", 8));
    EXPECT_FALSE(check_blob_magic(blob, "VUZ1", 9));
    EXPECT_FALSE(check_blob_magic(blob, "DAD1", 8));
    EXPECT_EQ(*read_blob_u32_be(blob, 4), 7u);
    EXPECT_FALSE(read_blob_u32_be(blob, 5));
    EXPECT_FALSE(key32_from_bytes(blob));
}

}  // namespace
}  // namespace dovar::sync
