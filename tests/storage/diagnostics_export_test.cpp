/*
 * Tests the encrypted export of the diagnostic log and the installation key that signs it. Records
 * are logged, bundled as JSON, signed and encrypted with age; the tests then walk that path
 * backwards: decrypt the file, take the envelope apart, verify the signature with openssl and
 * compare the bundle text. Refused exports are checked for their error code and for leaving no
 * file. The main fixture supplies published settings, a recipient whose identity it holds and a
 * folder for targets; an export also needs a dialog grant for its target beforehand.
 */
#include "dovar/storage/diagnostics_export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>

#include "age.h"
#include "diagnostics_support.h"
#include "dovar/common/base64.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "dovar/storage/signing_key.hpp"

namespace dovar::storage {
namespace {

using testing::Bytes;
using testing::parse_json;
using testing::shell_quote;
namespace fs = std::filesystem;

// Fixed, so that the expected bundle text can be written out in full.
constexpr std::string_view kInstallation = "5f0c2a9e-8d3b-4c71-9a26-e4b1f07d3c58";

// Exports go to out_, apart from root(), because a target inside root() is refused. The files
// handed to openssl are written there too.
class diagnostics_export : public testing::DiagnosticsTest {
protected:
    void SetUp() override {
        testing::DiagnosticsTest::SetUp();
        std::string tmpl = (fs::temp_directory_path() / "dovar-export-XXXXXX").string();
        // mkdtemp replaces the six X in place, so the template has to be a writable string, and it
        // holds the real path only after this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        out_ = tmpl;
        id_ = testing::make_age_identity(out_);
        // The export takes no installation id as an argument, so the one expected in the bundle
        // has to be in the published settings before a test starts.
        Settings s = default_settings();
        s.installationId = std::string(kInstallation);
        ASSERT_TRUE(publish_settings(s));
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: settings, folder, then the base fixture.
        testing::reset_settings_cell();
        fs::remove_all(out_);
        testing::DiagnosticsTest::TearDown();
    }

    // As after the save dialog chose the path.
    Status export_to(const fs::path& target, std::string_view recipient) {
        // The grant has to come before the export. Without it the same call ends in E-APP-02, as
        // the test with the ungranted target shows.
        platform::grant_dialog_answer(platform::DialogKind::Files, target);
        return export_diagnostics_to(target, recipient, clock_);
    }

    // Returns a null value if the file can't be decrypted with id_. The optional text receives the
    // plaintext as it was written, for checks on key order and spacing that a parsed value can't
    // answer.
    json::Value decrypt_envelope(const fs::path& file, std::string* text = nullptr) {
        const auto plain = testing::age_decrypt(id_, file);
        if (!plain) return json::Value();
        if (text != nullptr) text->assign(plain->begin(), plain->end());
        return parse_json(std::string(plain->begin(), plain->end()));
    }

    // openssl's verdict on the signature, with the bundle's own public key.
    testing::RunResult openssl_verify(const Bytes& bundle, const Bytes& signature, const Bytes& public_key) {
        // SubjectPublicKeyInfo of an Ed25519 key: a fixed prefix, then the 32 bytes.
        Bytes der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
        // 12 prefix bytes and 32 key bytes make 44, which is 60 base64 characters. That fits on
        // one PEM line, so the text needs no wrapping.
        der.insert(der.end(), public_key.begin(), public_key.end());
        testing::write_bytes(out_ / "pub.pem", "-----BEGIN PUBLIC KEY-----\n" + base64_encode(Base64::Standard, der) +
                                                   "\n-----END PUBLIC KEY-----\n");
        testing::write_bytes(out_ / "bundle.bin", as_text(bundle));
        testing::write_bytes(out_ / "bundle.sig", as_text(signature));
        // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin with the
        // whole bundle as input.
        return testing::run_command(shell_quote(DOVAR_OPENSSL) + " pkeyutl -verify -pubin -inkey " +
                                    shell_quote((out_ / "pub.pem").string()) + " -rawin -in " +
                                    shell_quote((out_ / "bundle.bin").string()) + " -sigfile " +
                                    shell_quote((out_ / "bundle.sig").string()));
    }

    fs::path out_;
    testing::AgeIdentity id_;
};

TEST_F(diagnostics_export, TheSupportDecryptsASignedBundleOfEveryRecord) {
    // 2,500 is more than the view shows, so a bundle cut like the view would be noticed.
    for (int i = 0; i < 2500; ++i) ASSERT_TRUE(log_ui(i % 2 == 0 ? "diag.view" : "diag.download"));
    auto log = read_diagnostic_log();
    ASSERT_TRUE(log);
    ASSERT_EQ(log->size(), 2500u);

    // The view: records 501 to 2,500, the chain over all of them.
    const auto view = parse_json(diagnostics_view_json(*log, kInstallation));
    const auto& view_lines = *view.find("lines")->as_array();
    ASSERT_EQ(view_lines.size(), 2000u);
    EXPECT_EQ(testing::u64_of(view_lines.front(), "seq"), 501u);
    EXPECT_EQ(testing::u64_of(view_lines.back(), "seq"), 2500u);
    EXPECT_EQ(testing::u64_of(*view.find("chain"), "lines"), 2500u);
    EXPECT_EQ(testing::string_of(view, "installation"), kInstallation);

    // Built from the log as read before the export, with the same record writer. The comparison
    // below therefore tests that all 2,500 records are there, in order and without extra spacing;
    // the format of a single record is tested with the log.
    std::string expected_lines;
    {
        json::Writer<std::string> w(expected_lines);
        w.begin_array();
        for (std::size_t i = 0; i < log->size(); ++i) write_diagnostic_record(w, (*log)[i]);
        w.end_array();
    }

    clock_.set_ms(testing::kNoonMs + 777);
    const fs::path target = out_ / "dovar-diagnose.age";
    ASSERT_TRUE(export_to(target, id_.recipient));

    std::string envelope_text;
    const auto envelope = decrypt_envelope(target, &envelope_text);
    ASSERT_TRUE(envelope_text.starts_with("{\"bundle\":\"")) << "compact, bundle first";
    const std::string signature_text = testing::string_of(envelope, "signature");
    // 64 signature bytes in padded base64: 22 groups of 4 characters. The 32 bytes of the public
    // key below give 11 groups, so 44.
    EXPECT_EQ(signature_text.size(), 88u);
    EXPECT_TRUE(envelope_text.ends_with(",\"signature\":\"" + signature_text + "\"}"));
    const auto bundle = base64_decode(Base64::Standard, testing::string_of(envelope, "bundle"));
    const auto signature = base64_decode(Base64::Standard, signature_text);
    ASSERT_TRUE(bundle && signature);

    const std::string bundle_text(bundle->begin(), bundle->end());
    const auto b = parse_json(bundle_text);
    const std::string public_key_text = testing::string_of(b, "publicKey");
    EXPECT_EQ(public_key_text.size(), 44u);
    const auto public_key = base64_decode(Base64::Standard, public_key_text);
    ASSERT_TRUE(public_key);
    // Verified over the decoded bytes exactly as they were in the envelope. Parsing the bundle and
    // writing it again could change a byte and break the signature.
    const auto verified = openssl_verify(*bundle, *signature, *public_key);
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_THAT(verified.output, ::testing::HasSubstr("Signature Verified Successfully"));

    // createdMs is noon plus the 777 ms set on the clock. The chain counts 2,500 lines because the
    // record of the export itself is not yet in the log when the bundle is made.
    EXPECT_EQ(bundle_text,
              "{\"format\":\"didoz-edazaduv/1\",\"installation\":\"" + std::string(kInstallation) +
                  "\",\"appVersion\":\"0.3.2\",\"createdMs\":1741348800777,\"publicKey\":\"" + public_key_text +
                  "\",\"chain\":{\"ok\":true,\"lines\":2500,\"breaks\":[]},\"lines\":" + expected_lines + "}");

    // The installation's own key signed it; a changed byte does not verify.
    auto key = load_installation_signing_key();
    ASSERT_TRUE(key);
    // The check with openssl used the key the bundle carries, which proves only that the two
    // belong together. This comparison ties that key to the installation.
    EXPECT_EQ(*public_key, Bytes(key->public_key().begin(), key->public_key().end()));
    Bytes tampered = *bundle;
    // Flips the lowest bit of the middle byte; the length stays the same, so only the content can
    // make the check fail.
    tampered[tampered.size() / 2] ^= 1;
    EXPECT_NE(openssl_verify(tampered, *signature, *public_key).status, 0);

    // The export is logged after the file was written.
    auto after = read_diagnostic_log();
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)[after->size() - 1].event, R"({"type":"export","kind":"diagnostics"})");
}

TEST_F(diagnostics_export, ARecipientChangedInOneCharacterGivesDiag01AndNoFile) {
    ASSERT_TRUE(log_ui());
    const std::string& good = id_.recipient;
    auto changed_at = [&](std::size_t i) {
        std::string s = good;
        // Both letters belong to the Bech32 alphabet, and the choice between them guarantees a
        // real change. In the data part the result still looks well formed, and only the checksum
        // gives it away.
        s[i] = s[i] == 'q' ? 'p' : 'q';
        return s;
    };
    // Bech32 allows all lower or all upper case but no mixture. The search starts at 4, behind
    // "age1", and skips digits because they have no upper case.
    std::string mixed = good;  // one letter of the data part in upper case
    const auto letter = mixed.find_first_not_of("0123456789", 4);
    mixed[letter] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[letter])));
    // A recipient has 62 characters, so the indexes run from 0 to 61: two in the prefix, the
    // separator at 3, then the first, a middle and the last character of the data. The other cases
    // are mixed case, one character too few, one too many, and nothing at all.
    const std::vector<std::string> broken = {
        changed_at(0),  changed_at(2), changed_at(3),      changed_at(4), changed_at(30),
        changed_at(61), mixed,         good.substr(0, 61), good + "q",    "",
    };
    for (std::size_t i = 0; i < broken.size(); ++i) {
        SCOPED_TRACE(broken[i]);
        const fs::path target = out_ / ("broken-" + std::to_string(i) + ".age");
        const auto r = export_to(target, broken[i]);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "E-DIAG-01");
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(diagnostics_export, AnExistingFileIsReplaced) {
    ASSERT_TRUE(log_ui());
    const fs::path target = out_ / "old.age";
    // 1 MiB of old content. A write that left the old tail in place would keep that size, while an
    // export of one record stays below 4 KiB.
    testing::write_bytes(target, std::string(1 << 20, 'z'));
    ASSERT_TRUE(export_to(target, id_.recipient));
    EXPECT_LT(fs::file_size(target), 4096u);
    const auto envelope = decrypt_envelope(target);
    EXPECT_NE(envelope.find("bundle"), nullptr);
}

TEST_F(diagnostics_export, OnlyAGrantedTargetOutsideTheDataFolderIsWritten) {
    ASSERT_TRUE(log_ui());
    const fs::path ungranted = out_ / "ungranted.age";
    auto r = export_diagnostics_to(ungranted, id_.recipient, clock_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "E-APP-02");
    EXPECT_THAT(r.error().message, ::testing::HasSubstr("permission denied"));
    EXPECT_FALSE(fs::exists(ungranted));

    // This target does get its grant, through export_to, so its place under root() is the only
    // reason left for the refusal.
    const fs::path inside = root() / "export.age";
    r = export_to(inside, id_.recipient);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "E-APP-02");
    EXPECT_FALSE(fs::exists(inside));
}

TEST_F(diagnostics_export, AnUnreadableLogOrKeychainFailsBeforeAnyFile) {
    ASSERT_TRUE(log_ui());
    const fs::path target = out_ / "never.age";

    // Logging has already used the data key. Without clearing the cache, that copy could serve the
    // export and the failing store would go unnoticed.
    clear_key_cache();
    store().fail_always(platform::SecretStoreError::Unavailable);
    auto r = export_to(target, id_.recipient);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "E-APP-04");
    store().fail_always(std::nullopt);

    // Appended with its line feed, so it counts as a complete damaged line and not as the torn end
    // of an interrupted append.
    testing::write_bytes(day_file(), "garbage\n", true);
    r = export_to(target, id_.recipient);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "E-APP-03");
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(diagnostics_export, TheBuiltInRecipientIsAUsableAgeKey) {
    const auto text = builtin_diagnostics_recipient();
    EXPECT_EQ(text.size(), 62u);
    EXPECT_TRUE(text.starts_with("age1"));
    EXPECT_TRUE(age::parse_x25519_recipient(text));

    ASSERT_TRUE(log_ui());
    const fs::path target = out_ / "support.age";
    // Granted by hand, because export_diagnostics is called directly here: it takes no recipient
    // and uses the built-in one.
    platform::grant_dialog_answer(platform::DialogKind::Files, target);
    ASSERT_TRUE(export_diagnostics(target, clock_));
    EXPECT_TRUE(testing::read_text(target).starts_with("age-encryption.org/v1\n-> X25519 "));
    // Nobody here holds the support's identity.
    const auto r = testing::run_command(shell_quote(DOVAR_AGE) + " -d -i " + shell_quote(id_.file.string()) + " " +
                                        shell_quote(target.string()));
    EXPECT_NE(r.status, 0);
}

class diagnostics_export_signing : public testing::StorageTest {};

TEST_F(diagnostics_export_signing, TheKeyComesFromTheKeychainSeedAndSignsPureEd25519) {
    auto first = load_installation_signing_key();
    ASSERT_TRUE(first);
    // Makes the second load go back to the keychain. A key that was generated but not stored would
    // come back different.
    clear_key_cache();
    auto second = load_installation_signing_key();
    ASSERT_TRUE(second);
    EXPECT_EQ(first->public_key(), second->public_key());

    // The public key is the one of the stored seed.
    const auto seed =
        base64_decode(Base64::Standard, store().peek(kKeychainService, "installation-signing-key").value());
    ASSERT_TRUE(seed);
    // The raw private key of Ed25519 is its 32-byte seed, and OpenSSL derives the public key from
    // it. The expected value is thus computed without the class under test.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size());
    InstallationSigningKey::PublicKey expected{};
    // Capacity on the way in, number of bytes written on the way out.
    std::size_t n = expected.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey, expected.data(), &n), 1);
    EVP_PKEY_free(pkey);
    EXPECT_EQ(first->public_key(), expected);

    const std::string message = "bundle bytes";
    const auto sig = first->sign(as_bytes(message));
    ASSERT_TRUE(sig);
    EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, expected.data(), expected.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no digest type, so that argument has to be null, and the message is verified
    // in a single call.
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pub), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                               message.size()),
              1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pub);

    // Moving keeps one owner of the key.
    InstallationSigningKey moved = std::move(*second);
    EXPECT_TRUE(moved.sign(as_bytes(message)));
}

TEST_F(diagnostics_export_signing, AnUnusableKeychainIsAppFour) {
    // A locked store gives the same code as the unavailable one in the export test; callers can't
    // tell the two apart by it.
    store().fail_always(platform::SecretStoreError::Locked);
    const auto key = load_installation_signing_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, "E-APP-04");
}

}  // namespace
}  // namespace dovar::storage
