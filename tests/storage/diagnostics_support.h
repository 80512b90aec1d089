/*
 * Gives a storage test its surroundings: a fixture with a folder, a fake clock and a reset writer,
 * and helpers that read or alter files, recompute chain values and run commands. Parsing and
 * reading helpers record a test failure and return a fallback value, so a test can go on. The age
 * helpers quote their paths, run the tool through the shell and judge it by exit status, with the
 * captured output as the failure message.
 */
#pragma once
// Shared by the diagnostics and age tests: a writer-state reset around each
// test, file helpers, and the age and openssl commands that check our output
// from outside.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dovar/common/bytes.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "storage_fixture.h"

namespace dovar::storage::testing {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// 2025-03-07T12:00:00Z
inline constexpr std::uint64_t kNoonMs = 1'741'348'800'000;

// A file that cannot be opened gives an empty vector, just as an empty file does.
inline Bytes read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string read_text(const fs::path& p) {
    const Bytes b = read_bytes(p);
    return std::string(b.begin(), b.end());
}

// Replaces the file unless append is set, which adds bytes after what the writer has stored.
// Binary mode keeps line feeds as given.
inline void write_bytes(const fs::path& p, std::string_view bytes, bool append = false) {
    std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// SHA-256 chain step computed on plain EVP, independent of the writer.
inline std::string chain_after(std::string_view prev, std::string_view record) {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    // Two updates hash the same bytes as prev and record joined together. The prev value goes in
    // as text and is not decoded from hex.
    EVP_DigestUpdate(ctx, prev.data(), prev.size());
    EVP_DigestUpdate(ctx, record.data(), record.size());
    EVP_DigestFinal_ex(ctx, d, &n);
    EVP_MD_CTX_free(ctx);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        // The high half comes first: byte 0xa7 gives "a", then "7", so 32 bytes become 64
        // characters.
        out.push_back(kHex[d[i] >> 4]);
        out.push_back(kHex[d[i] & 15]);
    }
    return out;
}

inline json::Value parse_json(std::string_view text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

// A missing or non-numeric member gives 2^64 - 1, so it cannot be mistaken for a stored 0.
inline std::uint64_t u64_of(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr && m->as_number() != nullptr ? m->as_number()->u : ~std::uint64_t{0};
}

// The marker keeps a missing or non-string member apart from an empty string.
inline std::string string_of(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr && m->as_string() != nullptr ? *m->as_string() : std::string("<absent>");
}

// The plaintexts of a day file as texts.
inline std::vector<std::string> record_texts(const fs::path& file) {
    auto records = read_day_file_records(file);
    EXPECT_TRUE(records.has_value()) << (records ? "" : debug_string(records.error()));
    std::vector<std::string> out;
    if (records) {
        for (const auto& r : *records) out.emplace_back(r.begin(), r.end());
    }
    return out;
}

struct RunResult {
    // Stays -1 when the pipe cannot be opened, and is also -1 when the command did not exit
    // normally, for example after a signal.
    int status = -1;
    std::string output;  // stdout and stderr
};

// A single quote cannot be escaped inside single quotes, so each one closes the quoting, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
inline std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (const char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out += "'";
    return out;
}

inline RunResult run_command(const std::string& command) {
    RunResult r;
    // The redirection is added to the end of the text, so in a line of several commands it applies
    // to the last one.
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    // The output is read to its end before this wait, since a child blocked on a full pipe would
    // not finish. The result is a wait status, from which the exit code must be extracted.
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A fresh identity made by age-keygen, the way the support's key was made.
struct AgeIdentity {
    fs::path file;
    std::string recipient;  // "age1…"
    std::string secret;     // "AGE-SECRET-KEY-1…"
};

inline AgeIdentity make_age_identity(const fs::path& dir) {
    AgeIdentity id;
    id.file = dir / "support-identity.txt";
    const auto made = run_command(shell_quote(DOVAR_AGE_KEYGEN) + " -o " + shell_quote(id.file.string()));
    EXPECT_EQ(made.status, 0) << DOVAR_AGE_KEYGEN << ": " << made.output;
    const std::string text = read_text(id.file);
    const auto pk = text.find("# public key: ");
    // The prefix is 14 characters long; the recipient runs from there up to the line feed.
    if (pk != std::string::npos) id.recipient = text.substr(pk + 14, text.find('\n', pk) - pk - 14);
    const auto sk = text.find("AGE-SECRET-KEY-1");
    if (sk != std::string::npos) id.secret = text.substr(sk, text.find('\n', sk) - sk);
    // "age1" takes 4 characters, the 32-byte key 52 and the checksum 6, which makes 62.
    EXPECT_EQ(id.recipient.size(), 62u) << text;
    return id;
}

// `age -d` of a file with the identity; the plaintext, or none when age refuses it.
inline std::optional<Bytes> age_decrypt(const AgeIdentity& id, const fs::path& encrypted) {
    // The plaintext goes beside the encrypted file with ".plain" added, and is removed once read.
    const fs::path out = encrypted.string() + ".plain";
    const auto r = run_command(shell_quote(DOVAR_AGE) + " -d -i " + shell_quote(id.file.string()) + " -o " +
                               shell_quote(out.string()) + " " + shell_quote(encrypted.string()));
    if (r.status != 0) {
        // A refusal also fails the running test, so this helper suits only files that are expected
        // to decrypt.
        ADD_FAILURE() << "age -d: " << r.output;
        return std::nullopt;
    }
    Bytes plain = read_bytes(out);
    fs::remove(out);
    return plain;
}

// A private data folder with "diagnose" in it and a writer as after a process start.
class DiagnosticsTest : public StorageTest {
protected:
    void SetUp() override {
        // The base comes first because folder() is built on its root(). TearDown runs in the
        // opposite order.
        StorageTest::SetUp();
        fs::create_directories(folder());
        reset_diagnostics_writer();
    }
    void TearDown() override {
        // Writer state lives outside the fixture, so it is cleared here too and does not reach the
        // next test.
        reset_diagnostics_writer();
        StorageTest::TearDown();
    }

    fs::path folder() const { return root() / "diagnose"; }
    // The name is worked out from the clock at each call, so moving the clock changes the path.
    fs::path day_file() const { return folder() / diagnostics_day_file_name(clock_.now_ms()); }
    Status log_ui(std::string_view action = "view.overview") {
        return log_diagnostic_event(UiEvent{std::string(action)}, clock_);
    }

    FakeClock clock_{kNoonMs};
};

}  // namespace dovar::storage::testing
