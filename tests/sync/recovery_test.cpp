/*
 * Checks how a 32-byte recovery key becomes 24 words and comes back from typed text, and how key,
 * salt and Argon2 parameters lead to an X25519 public key. The word tests go from the committed
 * list to encoding and then to decoding, so a fault in the list shows up first. Where possible,
 * results are compared with an independent tool: a shell pipeline, a Python script or the argon2
 * command. The recovery_store test alone uses stored keys and their cache; the others work on
 * values in memory and on files of the source tree.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "dovar/common/base64.hpp"
#include "dovar/common/hex.hpp"
#include "dovar/common/random.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/recovery/material.hpp"
#include "dovar/sync/recovery/words.hpp"
#include "sync_fixture.h"
#include "support/test_paths.h"

// Suites are lower-case so that the area's test selection by "recovery" finds them.
namespace dovar::sync {
namespace {

const std::string kSource = DOVAR_SOURCE_DIR;

// Binary mode keeps carriage returns visible to the caller. A file that cannot be opened gives an
// empty string and no error, so the word list test asserts that the text is not empty.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Puts the separator between words only, with none at the end. The SHA-256 check depends on that,
// because the hashed text has no final line feed.
std::string join(const std::vector<std::string>& words, std::string_view sep = " ") {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += sep;
        out += w;
    }
    return out;
}

std::string key_hex(const Key32& key) { return hex_encode(key.bytes()); }

TEST(recovery_words, TheCommittedListKeepsItsRules) {
    const std::string text = read_text(kSource + "/src/sync/recovery/recovery-words-de.txt");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // The final line feed is a precondition of the loop below: with it, each search for a line end
    // succeeds and no line is cut off or read past the end.
    ASSERT_EQ(text.back(), '\n');
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = text.find('\n', pos);
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    // 2048 is 2 to the power of 11, so a word's position in the list stands for exactly 11 bits.
    // The seven lines before are the header.
    ASSERT_EQ(lines.size(), 7u + 2048u);
    for (std::size_t i = 0; i < 7; ++i) EXPECT_TRUE(lines[i].starts_with("# ")) << lines[i];
    const std::vector<std::string> words(lines.begin() + 7, lines.end());

    const auto embedded = load_recovery_wordlist();
    // An assert, because std::equal below takes no end for the embedded list and would read past a
    // shorter one.
    ASSERT_EQ(embedded.size(), 2048u);
    EXPECT_TRUE(std::equal(words.begin(), words.end(), embedded.begin()));

    const std::regex shape("[a-z]{4,8}");
    std::set<std::string> prefixes;
    std::size_t four = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        EXPECT_TRUE(std::regex_match(words[i], shape)) << words[i];
        // Strictly ascending order also rules out duplicates.
        if (i > 0) EXPECT_LT(words[i - 1], words[i]);
        // No two words share their first four letters, which is what lets a four-letter prefix
        // select a word. The insert reports false for a repeated prefix.
        EXPECT_TRUE(prefixes.insert(words[i].substr(0, 4)).second) << words[i];
        four += words[i].size() == 4;
    }
    EXPECT_EQ(four, 325u);

    // Both ends of the list are pinned. A word inserted or removed would shift the index of the
    // words after it, and words already written down would then decode to another key.
    const std::vector<std::string> head = {"abakus", "abdruck", "abend",   "abfahrt",  "abgabe", "abglanz",
                                           "abhang", "abitur",  "ablage",  "ableger",  "abnahme", "abonnent",
                                           "abriss", "abruf",   "absatz",  "absender", "absicht", "abstand",
                                           "abteil", "abwasch", "abzug",   "achat",    "achse",   "achtel"};
    const std::vector<std::string> tail = {"zukunft", "zunge", "zutat", "zweig", "zwerg", "zwickel", "zwiebel", "zwirn"};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), words.begin()));
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), words.end() - 8));
    for (const char* cited : {"bruecke", "boerse", "buegel", "amboss"})
        EXPECT_NE(std::find(words.begin(), words.end(), cited), words.end()) << cited;

    // No word the block list names: exact entries ("$") and stems.
    std::istringstream block(read_text(kSource + "/tools/recovery-words-blocklist.txt"));
    for (std::string line; std::getline(block, line);) {
        // Cuts the line at its first '#'. Without one, find gives npos and substr keeps the whole
        // line; several entries may share a line.
        std::istringstream entries(line.substr(0, line.find('#')));
        for (std::string entry; entries >> entry;) {
            // For example, an entry "zwerg$" would block only "zwerg", while "zwerg" would block
            // each word that starts with it.
            const bool exact = entry.ends_with('$');
            if (exact) entry.pop_back();
            for (const auto& w : words)
                EXPECT_FALSE(exact ? w == entry : w.starts_with(entry)) << w << " blocked by " << entry;
        }
    }

    // The size line carries the SHA-256 of the words joined with line feeds.
    const std::string joined = join(words, "\n");
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    EXPECT_NE(lines[4].find(hex_encode(ByteSpan(digest, sizeof digest))), std::string::npos) << lines[4];
    // Recomputes the digest outside the program: grep drops the header, and head removes the last
    // line feed so that the bytes equal the joined words. sha256sum prints 64 hex digits before
    // the file name, hence the substr.
    const std::string sum = sync_test::run_command("grep -v '^#' '" + kSource +
                                                   "/src/sync/recovery/recovery-words-de.txt' | head -c -1 | sha256sum");
    EXPECT_EQ(sum.substr(0, 64), hex_encode(ByteSpan(digest, sizeof digest)));

    // Each word decodes from itself and from its four-letter prefix: a key
    // whose first 11 bits are the word's index, typed with that word first.
    for (unsigned index = 0; index < words.size(); ++index) {
        Key32 key;
        // The index goes in with its highest bit first: eight bits fill byte 0 and the remaining
        // three the top of byte 1. Index 1234 gives 1234 >> 3 = 154 and (1234 & 7) << 5 = 64.
        key.data()[0] = static_cast<std::uint8_t>(index >> 3);
        key.data()[1] = static_cast<std::uint8_t>((index & 7) << 5);
        auto typed = recovery_words_from_key(key);
        ASSERT_EQ(typed[0], words[index]);
        // Only the first word is replaced; the other 23, which carry the checksum, stay as
        // encoded. So the text decodes to the key only if the typed form selects the same index.
        for (const std::string first : {words[index], words[index].substr(0, 4)}) {
            typed[0] = first;
            auto back = recovery_key_from_words(join(typed));
            ASSERT_TRUE(back) << first;
            EXPECT_TRUE(*back == key) << first;
        }
    }
}

TEST(recovery_words, EncodingAgreesWithTheCheckTool) {
    const auto zero = recovery_words_from_key(Key32{});
    ASSERT_EQ(zero.size(), 24u);
    // The first 23 words cover 253 key bits, all zero here, so each has index 0. The 24 words hold
    // 264 bits for a 256-bit key; the extra eight are why the last word is not "abakus" as well.
    for (std::size_t i = 0; i < 23; ++i) EXPECT_EQ(zero[i], "abakus");
    EXPECT_EQ(zero[23], load_recovery_wordlist()[102]);

    std::vector<Key32> keys(200);
    std::string input;
    for (auto& key : keys) {
        random_bytes(key.bytes());
        input += key_hex(key) + "\n";
    }
    // The process id keeps test processes that run at the same time from sharing one file.
    const std::filesystem::path keys_file =
        std::filesystem::temp_directory_path() / ("dovar-recovery-keys-" + std::to_string(::getpid()));
    // The temporary stream closes at the end of the statement, so the keys are on disk before the
    // script reads them.
    std::ofstream(keys_file) << input;
    const std::string out = sync_test::run_command(std::string(DOVAR_PYTHON3) + " '" + kSource +
                                                   "/tools/recovery_words_check.py' < '" + keys_file.string() + "'");
    std::filesystem::remove(keys_file);
    std::istringstream lines(out);
    // The script's output lines are matched to the keys by order, one line each. The assert stops
    // the test if the output ends early.
    for (const auto& key : keys) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        const auto words = recovery_words_from_key(key);
        EXPECT_EQ(join(words), line);
        auto back = recovery_key_from_words(join(words, "\n"));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_TRUE(*back == key);
    }
}

TEST(recovery_words, DecodingTable) {
    Key32 key;
    // A fixed key with varied bytes; the cast keeps the value modulo 256, so byte 7 is 7 * 37 + 11
    // = 270, stored as 14.
    for (std::size_t i = 0; i < 32; ++i) key.data()[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const auto words = recovery_words_from_key(key);
    std::string sheet;  // as pasted from the recovery sheet
    // One-digit numbers get a leading space, as in " 1.  word" and "10.  word", so the decoder has
    // to skip padding, numbers and dots.
    for (std::size_t i = 0; i < 24; ++i) sheet += (i < 9 ? " " : "") + std::to_string(i + 1) + ".  " + words[i] + "\n";
    auto replaced = [&](std::size_t index, std::string typed) {
        auto copy = words;
        copy[index] = std::move(typed);
        return join(copy);
    };
    // Two different words swapped; the first pair whose swap breaks the checksum.
    std::string swapped_text;
    // The search is needed because swapping two equal words changes nothing, and with only eight
    // check bits some swaps of different words still pass by chance.
    for (std::size_t i = 1; i < 24 && swapped_text.empty(); ++i) {
        auto s = words;
        std::swap(s[0], s[i]);
        if (s[0] != words[0] && !recovery_key_from_words(join(s))) swapped_text = join(s);
    }
    ASSERT_FALSE(swapped_text.empty());

    struct Case {
        std::string name;
        std::string text;
        // In the failing cases this is the exact error of decode_recovery_words: the number of
        // words found, the word that was not accepted, or "checksum".
        std::string detail;  // empty: decodes to the key
    };
    const Case cases[] = {
        {"sheet lines", sheet, ""},
        {"two sheets", sheet + sheet, "48"},
        {"upper case and commas", [&] {
             std::string t;
             for (const auto& w : words) t += utf8_uppercase(w) + ", ";
             return t;
         }(), ""},
        {"four-letter prefixes", [&] {
             std::vector<std::string> p;
             for (const auto& w : words) p.push_back(w.substr(0, 4));
             return join(p, ";");
         }(), ""},
        {"only separators", " ,;\n\t\u00a0", "0"},
        {"23 words", join(std::vector<std::string>(words.begin(), words.end() - 1)), "23"},
        {"25 words", join(words) + " " + words[0], "25"},
        {"too short", replaced(3, "aba"), "aba"},
        {"one letter more", replaced(3, "abakusx"), "abakusx"},
        {"typo after the prefix", replaced(3, "abakis"), "abakis"},
        {"swapped", swapped_text, "checksum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decode_recovery_words(c.text);
        // The same text goes through the second entry point, which must agree on success but
        // reports each failure under the one code E-SYNC-03.
        auto as_error = recovery_key_from_words(c.text);
        if (c.detail.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_TRUE(*got == key);
            ASSERT_TRUE(as_error);
            EXPECT_TRUE(*as_error == key);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.detail);
            ASSERT_FALSE(as_error);
            EXPECT_EQ(as_error.error().code, "E-SYNC-03");
            // The message never carries what was typed.
            EXPECT_EQ(as_error.error().message.find(c.detail), std::string::npos);
        }
    }
}

TEST(recovery_words, SplittingAndNormalising) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    // The table fixes these rules: umlauts become two letters whether composed or decomposed, and
    // the capital sharp s becomes "ss". Hyphens and dots vanish without splitting a word. Sheet
    // numbers such as "12." leave no word behind, and wide Unicode spaces separate like plain
    // ones.
    const Case cases[] = {
        {"Brücke, ABEND;abfahrt", {"bruecke", "abend", "abfahrt"}},
        {"Bru\u0308cke, ABEND;abfahrt", {"bruecke", "abend", "abfahrt"}},  // decomposed
        {"abak abaku abakus", {"abak", "abaku", "abakus"}},
        {"ab-end abend.", {"abend", "abend"}},
        {" 1.  abakus\n12.  zwirn\n", {"abakus", "zwirn"}},
        {"GRÜẞE \u0130", {"gruesse", "i"}},
        {"\u2003Öl\u3000ÄRA", {"oel", "aera"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_recovery_input(c.text), c.words);
    }
    // abak, abaku and abakus all select the same word.
    auto words = recovery_words_from_key(Key32{});
    // The first word of the zero key is "abakus", so each shorter form must lead back to the zero
    // key.
    for (const char* typed : {"abak", "abaku", "abakus"}) {
        words[0] = typed;
        auto key = recovery_key_from_words(join(words));
        ASSERT_TRUE(key) << typed;
        EXPECT_TRUE(key->is_zero());
    }
}

class recovery_store : public sync_test::SyncTest {};

TEST_F(recovery_store, LoadingTheWordsOfTheStoredKey) {
    auto none = load_recovery_words();
    // A missing key file is no error: the call succeeds and holds an empty optional. The same goes
    // further down for stored keys without a recovery key.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    SyncKeys keys;
    keys.vaultId = "vault-1";
    keys.epochs[1] = sync_test::filled_key(7);
    ASSERT_TRUE(save_sync_keys(keys));
    auto without = load_recovery_words();
    ASSERT_TRUE(without);
    EXPECT_FALSE(*without);

    keys.recovery = sync_test::filled_key(9);
    ASSERT_TRUE(save_sync_keys(keys));
    auto with = load_recovery_words();
    ASSERT_TRUE(with);
    ASSERT_TRUE(*with);
    // The first dereference opens the result, the second the optional inside it.
    EXPECT_EQ(**with, recovery_words_from_key(sync_test::filled_key(9)));

    // Without dropping the cache, the next load could be answered from memory and never see the
    // damaged file.
    drop_sync_key_cache();
    {
        std::ofstream(sync_keys_path(), std::ios::trunc) << "not json";
    }
    auto broken = load_recovery_words();
    ASSERT_FALSE(broken);
    // A file that exists but cannot be parsed is an error, unlike a missing one.
    EXPECT_EQ(broken.error().code, "E-APP-03");
}

TEST(recovery_material, ParametersTable) {
    struct Case {
        const char* text;
        bool accepted;
    };
    // Accepted are an object with the three members in whatever order, even with an extra one, and
    // an array of exactly three numbers. Refused are missing or repeated members, negative,
    // fractional and quoted numbers, and 4294967296, which is 2 to the power of 32 and one more
    // than 32 bits hold.
    const Case cases[] = {
        {R"({"memoryKiB":65536,"iterations":3,"parallelism":1})", true},
        {R"({"parallelism":1,"memoryKiB":65536,"iterations":3})", true},
        {R"({"memoryKiB":65536,"iterations":3,"parallelism":1,"version":19})", true},
        {"[65536,3,1]", true},
        {R"({"memoryKiB":65536,"iterations":3})", false},
        {R"({"memoryKiB":65536,"iterations":3,"parallelism":1,"iterations":3})", false},
        {"[65536,3]", false},
        {"[65536,3,1,1]", false},
        {R"({"memoryKiB":-1,"iterations":3,"parallelism":1})", false},
        {R"({"memoryKiB":4294967296,"iterations":3,"parallelism":1})", false},
        {R"({"memoryKiB":65536.5,"iterations":3,"parallelism":1})", false},
        {R"({"memoryKiB":"65536","iterations":3,"parallelism":1})", false},
        {"", false},
        {"65536", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto params = read_argon2_params(c.text);
        EXPECT_EQ(params.has_value(), c.accepted);
        if (params) {
            // The accepted spellings all stand for the same parameters, so order, extra member and
            // array form must not change the result.
            EXPECT_EQ(*params, kSyncArgon2Params);
        } else {
            EXPECT_EQ(params.error().code, "E-SYNC-03");
        }
    }
    EXPECT_EQ(write_argon2_params(kSyncArgon2Params), R"({"memoryKiB":65536,"iterations":3,"parallelism":1})");

    // Read, but beyond what the derivation takes: refused before any memory is taken.
    auto huge = read_argon2_params(R"({"memoryKiB":1000000,"iterations":3,"parallelism":1})");
    ASSERT_TRUE(huge);
    auto derived = derive_recovery_secret(Key32{}, as_bytes(std::string_view("dovar-test-salt!")), *huge);
    ASSERT_FALSE(derived);
    // Reading and deriving refuse with different codes: E-SYNC-03 for text that does not parse,
    // E-SYNC-02 for parameters out of range.
    EXPECT_EQ(derived.error().code, "E-SYNC-02");
}

TEST(recovery_material, PublicKeyAgreesWithArgon2AndPythonCryptography) {
    const std::string argon2 = DOVAR_ARGON2;
    ASSERT_FALSE(argon2.empty()) << "the argon2 command is missing";
    Key32 key;
    // The bytes run from 65 ('A') to 96. That range has no single quote either, so the key fits
    // between the shell quotes, and printf with %s leaves its backslash alone.
    for (std::size_t i = 0; i < 32; ++i) key.data()[i] = static_cast<std::uint8_t>('A' + i);  // no NUL, no LF
    const std::string salt = "dovar-test-salt!";
    const std::string key_text(reinterpret_cast<const char*>(key.data()), key.size());
    // The command takes memory as a power of two: -m 16 means 65536 KiB, the value in
    // kSyncArgon2Params. With -r it prints the raw hash as hex.
    const std::string raw = sync_test::run_command("printf '%s' '" + key_text + "' | " + argon2 + " " + salt +
                                                   " -id -t 3 -m 16 -p 1 -l 32 -r");
    // 32 bytes as hex plus the line feed make 65 characters.
    ASSERT_EQ(raw.size(), 65u) << raw;
    const std::string expected = sync_test::run_command(
        std::string(DOVAR_PYTHON3) +
        " -c 'import sys; from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey as K; "
        "s = bytearray(bytes.fromhex(sys.argv[1])); s[0] &= 0xF8; s[31] = (s[31] & 0x3F) | 0x40; "
        "print(K.from_private_bytes(bytes(s)).public_key().public_bytes_raw().hex())' " +
        raw.substr(0, 64));
    ASSERT_EQ(expected.size(), 65u) << expected;

    auto secret = derive_recovery_secret(key, as_bytes(std::string_view(salt)), kSyncArgon2Params);
    ASSERT_TRUE(secret);
    auto public_key = x25519_public_key(*secret);
    ASSERT_TRUE(public_key);
    // The line feed is added because Python's print ends its output with one.
    EXPECT_EQ(hex_encode(ByteSpan(*public_key)) + "\n", expected);
}

TEST(recovery_material, NewMaterialIsConsistent) {
    auto m = new_recovery_material();
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->key.is_zero());
    // 16 bytes are 128 bits; at six bits a character that takes 22 characters without padding.
    EXPECT_EQ(m->salt.size(), 22u);
    EXPECT_EQ(m->params, R"({"memoryKiB":65536,"iterations":3,"parallelism":1})");
    auto salt = decode_sync_base64(m->salt);
    ASSERT_TRUE(salt);
    ASSERT_EQ(salt->size(), 16u);
    // Repeats the derivation from the returned key and the decoded salt, so the public key is
    // shown to belong to the texts that are handed out with it.
    auto secret = derive_recovery_secret(m->key, *salt, kSyncArgon2Params);
    ASSERT_TRUE(secret);
    auto public_key = x25519_public_key(*secret);
    ASSERT_TRUE(public_key);
    EXPECT_EQ(*public_key, m->publicKey);
}

}  // namespace
}  // namespace dovar::sync
