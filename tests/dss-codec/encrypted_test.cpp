/*
 * Checks the decryption of password-protected DS2 files from the bottom up: the AES key schedule,
 * one-chunk decryption, the chaining of chunk keys, the masked password block, then the streaming
 * reader. The AES parts are held to fixed vectors. The reader is fed files that
 * encoder::encrypt_ds2 builds from plain ones, mostly through decrypt_in_pieces, and its output
 * has to equal the encoder's `plain` member. Failure cases patch single header bytes of such a
 * file and compare the error text.
 */
#include <gtest/gtest.h>

#include "encoder.hpp"
#include "internal.hpp"

namespace dovar::dss {
namespace {

using encoder::Bytes;

// Reads two digits at a time, so "2b7e" gives 0x2b, 0x7e. An odd last digit is dropped, and
// testing s[0] before s[1] keeps the loop from reading past the terminator.
Bytes hex(const char* s) {
    Bytes out;
    for (; s[0] && s[1]; s += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
    return out;
}

// The vectors fix the round count, the word order and where the schedule ends. A schedule has 4 *
// (rounds + 1) words, so 10 rounds end at word 43 and 12 rounds at word 51.
TEST(AesExpandKey, Fips197AppendixA) {
    auto a1 = aes_expand_key(hex("2b7e151628aed2a6abf7158809cf4f3c"));
    ASSERT_TRUE(a1);
    EXPECT_EQ(a1->rounds, 10u);
    // Word 4 is the first derived one, as words 0 to 3 are the key itself. Words are big-endian:
    // word 43, 0xb6630ca6, reappears as the last four bytes of round key 10.
    EXPECT_EQ(a1->words[4], 0xa0fafe17u);
    EXPECT_EQ(a1->words[43], 0xb6630ca6u);
    const auto last128 = a1->round_key(10);
    EXPECT_EQ(Bytes(last128.bytes.begin(), last128.bytes.end()), hex("d014f9a8c9ee2589e13f0cc8b6630ca6"));

    auto a2 = aes_expand_key(hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"));
    ASSERT_TRUE(a2);
    EXPECT_EQ(a2->rounds, 12u);
    EXPECT_EQ(a2->words[51], 0x01002202u);

    auto a3 = aes_expand_key(hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"));
    ASSERT_TRUE(a3);
    EXPECT_EQ(a3->rounds, 14u);
    // Word 8 is the first one derived from a 32-byte key. Word 12 takes the step that only 256-bit
    // keys have, a byte substitution without rotation, so a schedule lacking it fails here.
    EXPECT_EQ(a3->words[8], 0x9ba35411u);
    EXPECT_EQ(a3->words[12], 0xa8b09c1au);
    const auto last256 = a3->round_key(14);
    EXPECT_EQ(Bytes(last256.bytes.begin(), last256.bytes.end()), hex("fe4890d1e6188d0b046df344706c631e"));

    // An empty key, one byte too few, a whole number of words that is still no AES size, and one
    // byte too many. The length has to appear in the message.
    for (std::size_t n : {0u, 15u, 20u, 33u}) {
        auto bad = aes_expand_key(Bytes(n, 1));
        ASSERT_FALSE(bad);
        EXPECT_EQ(fmt_dss_error(bad.error()), "encrypted DS2 error: unsupported AES key length " + std::to_string(n));
    }
}

TEST(AesChunkDecryptor, InvertsFips197AppendixC) {
    struct Case {
        const char* key;
        const char* cipher;
    };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    AesChunkDecryptor aes;
    // Twice over, so that re-keying one context between lengths is covered.
    for (int round = 0; round < 2; ++round) {
        // Within a round the key grows from 16 to 32 bytes; going into the second round it shrinks
        // back to 16.
        for (const auto& c : cases) {
            Bytes chunk = hex(c.cipher);
            // Decryption works in place: the span points into `chunk`, which is then compared with
            // the plaintext. The fixed extent requires exactly 16 bytes.
            ASSERT_TRUE(aes.decrypt(hex(c.key), std::span<std::uint8_t, 16>(chunk.data(), 16)));
            EXPECT_EQ(chunk, hex("00112233445566778899aabbccddeeff")) << c.key;
        }
    }
    Bytes chunk(16, 0);
    // The context has already decrypted four chunks here, so a bad key length must be reported
    // even after earlier successes.
    auto bad = aes.decrypt(Bytes(20, 0), std::span<std::uint8_t, 16>(chunk.data(), 16));
    ASSERT_FALSE(bad);
    EXPECT_EQ(fmt_dss_error(bad.error()), "encrypted DS2 error: unsupported AES key length 20");
}

// A 16-byte key is followed by the last round key. A 32-byte key needs twice as much, so the same
// four words follow again, swapped within each pair: A B C D, then B A D C.
TEST(NextChunkKey, LastRoundKeyAndForAes256ItsSwappedWords) {
    auto s128 = aes_expand_key(hex("2b7e151628aed2a6abf7158809cf4f3c"));
    auto n128 = next_chunk_key(*s128);
    ASSERT_TRUE(n128);
    EXPECT_EQ(n128->length, 16u);
    // Only the first `length` bytes of the key buffer count; with AES-128 that is half of what the
    // AES-256 case below compares.
    EXPECT_EQ(Bytes(n128->key.bytes.begin(), n128->key.bytes.begin() + 16), hex("d014f9a8c9ee2589e13f0cc8b6630ca6"));
    // The result brings its own expanded schedule, whose word 0 is the start of the new key, so it
    // can be chained again directly.
    EXPECT_EQ(n128->schedule.words[0], 0xd014f9a8u);

    auto s256 = aes_expand_key(hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"));
    auto n256 = next_chunk_key(*s256);
    ASSERT_TRUE(n256);
    EXPECT_EQ(n256->length, 32u);
    EXPECT_EQ(Bytes(n256->key.bytes.begin(), n256->key.bytes.end()),
              hex("fe4890d1e6188d0b046df344706c631e" "e6188d0bfe4890d1706c631e046df344"));
    EXPECT_EQ(n256->schedule.rounds, 14u);
}

// The password is filled up with zeros to 16 bytes and XORed with the mask. An empty one therefore
// gives the mask itself, and with "ab" byte 2 is 0 ^ 0xA2 = 0xA2.
TEST(Ds2PasswordBlock, PaddedAndMasked) {
    std::array<std::uint8_t, 16> mask{};
    for (std::size_t i = 0; i < 16; ++i) mask[i] = static_cast<std::uint8_t>(0xA0 + i);
    auto empty = ds2_password_block({}, mask);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->bytes, mask);
    const Bytes pw{'a', 'b'};
    auto two = ds2_password_block(pw, mask);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->bytes[0], 'a' ^ 0xA0);
    EXPECT_EQ(two->bytes[1], 'b' ^ 0xA1);
    EXPECT_EQ(two->bytes[2], 0xA2);
    // Sixteen bytes is the longest password accepted; one more is an error and is not cut short.
    EXPECT_TRUE(ds2_password_block(Bytes(16, 'x'), mask));
    auto long_pw = ds2_password_block(Bytes(17, 'x'), mask);
    ASSERT_FALSE(long_pw);
    EXPECT_EQ(fmt_dss_error(long_pw.error()),
              "encrypted DS2 error: password longer than 16 bytes is not supported by current prototype");
}

// Passed to the encoder by the tests below. The reader is given only the password, so it has to
// take the mask from the file header.
constexpr std::array<std::uint8_t, 16> kMask{0x13, 0x57, 0x9b, 0xdf, 0x24, 0x68, 0xac, 0xe0,
                                             0x31, 0x75, 0xb9, 0xfd, 0x42, 0x86, 0xca, 0x0e};

// Plain files of the three codecs, each with a 1536-byte header.
std::vector<std::pair<const char*, Bytes>> plain_files() {
    // The fixed seed gives the same files on each run. The gain limits 15 and 43 below keep the
    // adaptive gains under 1.0.
    std::mt19937_64 rng(71);
    std::vector<std::pair<const char*, Bytes>> out;
    out.emplace_back("SP", encoder::ds2_sp_file(encoder::random_frames(rng, 60, 15)).file);
    encoder::QpWriter six(6, 10);
    for (int i = 0; i < 40; ++i) {
        six.add(encoder::pack_qp_frame(encoder::random_qp_params(rng, 43)));
        // The gap comes after the 26th frame, so the remaining 14 form a second segment.
        if (i == 25) six.gap(8);
    }
    out.emplace_back("mode 6", six.build().file);
    encoder::QpWriter seven(7, 0);
    for (int i = 0; i < 60; ++i) {
        // Records 0, 3, 6 and so on are the short kind with noise gains, the others full, so both
        // record sizes cross block borders at changing offsets.
        seven.add(encoder::pack_format7_record(encoder::random_format7_record(rng, i % 3 != 0, 43)));
        if (i == 40) seven.gap(4);
    }
    out.emplace_back("format 7", seven.build().file);
    return out;
}

// Feeds the file to one reader and joins the output, returning the first error. Seed 0 feeds it in
// a single call; other seeds cut it at random places.
Result<Bytes> decrypt_in_pieces(const Bytes& file, std::span<const std::uint8_t> password, std::uint64_t seed) {
    EncryptedDs2Input input(password);
    std::mt19937_64 rng(seed);
    Bytes out;
    for (std::size_t at = 0; at < file.size();) {
        // Random pieces are 0 to 1299 bytes long, so a call may bring nothing, stay inside a
        // block, or complete several. The minimum keeps the last piece within the file.
        const std::size_t n = std::min<std::size_t>(seed == 0 ? file.size() : rng() % 1300, file.size() - at);
        auto got = feed_encrypted(input, std::span<const std::uint8_t>(file).subspan(at, n));
        if (!got) return fail(got.error());
        // Nothing comes out before the password is checked.
        if (at + n < ENCRYPTED_HEADER_BYTES && !got->empty()) std::abort();
        out.insert(out.end(), got->begin(), got->end());
        at += n;
    }
    return out;
}

// Three files, two key modes, three passwords and two ways of cutting make 36 decryptions. Each
// encrypted file is also decoded whole and must give the same samples as its plain source.
TEST(EncryptedDs2Input, RoundTripsOfEveryCodecKeyModeAndPasswordLength) {
    const Bytes passwords[] = {{}, {'1', '2', '3', '4', '5'}, Bytes(16, 0xE9)};
    for (const auto& [name, plain] : plain_files()) {
        auto reference = dss_decode_bytes(plain, std::nullopt);
        ASSERT_TRUE(reference) << name;
        for (unsigned mode : {1u, 2u}) {
            for (const auto& pw : passwords) {
                const auto enc = encoder::encrypt_ds2(plain, pw, mode, kMask);
                const std::string what = std::string(name) + " mode " + std::to_string(mode) + " password " +
                                         std::to_string(pw.size());
                ASSERT_NE(enc.file, enc.plain) << what;
                for (std::uint64_t seed : {0u, 7u}) {
                    auto out = decrypt_in_pieces(enc.file, pw, seed);
                    ASSERT_TRUE(out) << what << ": " << fmt_dss_error(out.error());
                    // The comparison is with enc.plain, not `plain`, because the decrypted header
                    // keeps the key mode, mask and descriptor.
                    EXPECT_EQ(*out, enc.plain) << what;
                }
                // The clear parts of the blocks pass through as they were.
                for (std::size_t at = 1536; at + 512 <= enc.file.size(); at += 512) {
                    // Of 512 bytes, 6 at the front and 10 at the back stay clear; the 496 between
                    // them are 31 chunks of 16 bytes.
                    EXPECT_TRUE(std::equal(enc.file.begin() + at, enc.file.begin() + at + 6, plain.begin() + at));
                    EXPECT_TRUE(std::equal(enc.file.begin() + at + 502, enc.file.begin() + at + 512, plain.begin() + at + 502));
                }
                auto decoded = dss_decode_bytes(enc.file, std::span<const std::uint8_t>(pw));
                ASSERT_TRUE(decoded) << what << ": " << fmt_dss_error(decoded.error());
                EXPECT_EQ(decoded->samples, reference->samples) << what;
                EXPECT_EQ(decoded->format, reference->format) << what;
                // Detection needs no password: the mode is byte 4 of the first block, file offset
                // 1540, which lies in the clear front part.
                EXPECT_EQ(dss_detect_format(enc.file), reference->format) << what;
            }
        }
    }
}

TEST(EncryptedDs2Input, BlocksEachStartFromTheHeaderKey) {
    // Two equal plain blocks encrypt to equal blocks: the chain starts again.
    Bytes plain(1536 + 1024, 0);
    plain[0] = 3;
    plain[1] = 'd';
    plain[2] = 's';
    plain[3] = '2';
    // Both blocks get the same bytes. The cast keeps the low eight bits, so i = 37 gives 259 - 256
    // = 3.
    for (std::size_t i = 0; i < 512; ++i) plain[1536 + i] = plain[2048 + i] = static_cast<std::uint8_t>(i * 7);
    const Bytes pw{'k'};
    for (unsigned mode : {1u, 2u}) {
        const auto enc = encoder::encrypt_ds2(plain, pw, mode, kMask);
        EXPECT_TRUE(std::equal(enc.file.begin() + 1536, enc.file.begin() + 2048, enc.file.begin() + 2048));
        // Chunks of one block differ: each has its own key.
        EXPECT_FALSE(std::equal(enc.file.begin() + 1542, enc.file.begin() + 1558, enc.file.begin() + 1558));
        auto out = decrypt_in_pieces(enc.file, pw, 0);
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, enc.plain);
    }
}

// The header of an encrypted file for the password "pw".
Bytes encrypted_header(std::size_t size, unsigned mode = 1) {
    // The encoder expects a full 1536-byte header, so a smaller size is built at that length and
    // cut afterwards.
    Bytes plain(std::max<std::size_t>(size, 1536), 0);
    plain[0] = 3;
    plain[1] = 'd';
    plain[2] = 's';
    plain[3] = '2';
    const Bytes pw{'p', 'w'};
    Bytes file = encoder::encrypt_ds2(plain, pw, mode, kMask).file;
    file.resize(size);
    return file;
}

TEST(EncryptedDs2Input, HeaderFailures) {
    const Bytes pw{'p', 'w'};
    struct Case {
        const char* name;
        Bytes file;
        Bytes password;
        std::string text;
    };
    Bytes mode3 = encrypted_header(1536);
    // Offset 326 holds the key mode.
    mode3[326] = 3;
    Bytes wrong_descriptor = encrypted_header(1536);
    // The descriptor is stored low byte first: 161, 0 reads as 0x00a1, the expected value in the
    // message.
    wrong_descriptor[344] = 161;
    wrong_descriptor[345] = 0;
    // The password is right in that case, so the computed value in the message is the true
    // descriptor for key mode 1.
    const std::uint16_t computed = encoder::ds2_descriptor(pw, 1, kMask);
    char computed_hex[8];
    std::snprintf(computed_hex, sizeof computed_hex, "%04x", computed);
    const Case cases[] = {
        {"wrong magic", Bytes{3, 'e', 'n', 'd'}, pw, "encrypted DS2 error: expected encrypted DS2 magic \\x03enc"},
        {"key mode 3", mode3, pw, "encrypted DS2 error: unsupported encrypted DS2 key mode 3"},
        {"17-byte password", encrypted_header(1536), Bytes(17, 'p'),
         "encrypted DS2 error: password longer than 16 bytes is not supported by current prototype"},
        {"descriptor 161", wrong_descriptor, pw,
         std::string("encrypted DS2 error: password rejected by descriptor check: expected 0x00a1, computed 0x") +
             computed_hex},
        {"wrong password", encrypted_header(1536, 2), Bytes{'P', 'w'},
         "encrypted DS2 error: password rejected by descriptor check: expected 0x"},
    };
    for (const auto& c : cases) {
        // Fed in small pieces: the magic fails as soon as four bytes are in,
        // the rest once the header is complete; nothing is output before.
        EncryptedDs2Input input(c.password);
        std::optional<DssError> error;
        std::size_t failed_at = 0;
        for (std::size_t at = 0; at < c.file.size() && !error; at += 3) {
            auto out = feed_encrypted(input, std::span<const std::uint8_t>(c.file).subspan(at, std::min<std::size_t>(3, c.file.size() - at)));
            if (!out) {
                error = out.error();
                // Counts the bytes offered, rounded up to whole steps of 3. The four-byte file
                // fails in its second piece, giving 6; a 1536-byte header fails in the piece
                // starting at 1533, giving exactly 1536.
                failed_at = at + 3;
            } else {
                EXPECT_TRUE(out->empty()) << c.name;
            }
        }
        ASSERT_TRUE(error) << c.name;
        // Only the beginning is compared, since the wrong-password case leaves out the two
        // descriptor values.
        EXPECT_EQ(fmt_dss_error(*error).substr(0, c.text.size()), c.text) << c.name;
        EXPECT_GE(failed_at, c.file.size() < 1536 ? 4u : 1536u) << c.name;
        EXPECT_FALSE(input.header_done());
        // The reader stays failed.
        EXPECT_FALSE(feed_encrypted(input, Bytes(512, 0))) << c.name;
    }
}

TEST(EncryptedDs2Input, PartialBlockStaysBuffered) {
    Bytes plain(1536 + 1024, 0);
    // Only byte 0 is set; the "ds2" checked at the end is put there by decryption.
    plain[0] = 3;
    const Bytes pw;
    auto enc = encoder::encrypt_ds2(plain, pw, 2, kMask);
    enc.file.resize(1536 + 700);
    EncryptedDs2Input input(pw);
    auto out = feed_encrypted(input, enc.file);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 1536u + 512);
    EXPECT_TRUE(std::equal(out->begin(), out->end(), enc.plain.begin()));
    // 700 - 512 = 188 bytes of the second block wait for the rest. The feed itself reports no
    // error for them.
    EXPECT_EQ(input.block_bytes_held(), 188u);
    EXPECT_EQ(input.key_mode(), 2u);
    EXPECT_EQ((*out)[0], 3);
    EXPECT_EQ((*out)[1], 'd');
    EXPECT_EQ((*out)[2], 's');
    EXPECT_EQ((*out)[3], '2');
}

}  // namespace
}  // namespace dovar::dss
