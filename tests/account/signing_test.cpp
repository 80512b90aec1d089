/*
 * Checks how cloud requests are signed and how cloud failures are worded. The signing text is
 * compared byte by byte, then signed with a key kept in the temporary data folder's secret store.
 * One test uses a published key with a known signature, another a fresh key whose signature the
 * openssl program verifies independently. The last test maps call errors to their codes and to
 * English and German texts.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/temp_data_folder.h"
#include "dovar/account/cloud_error.hpp"
#include "dovar/account/signing.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/common/hex.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/signing_key.hpp"

namespace dovar::account {
namespace {

// The SHA-256 of empty input; a request without a body still ends its signing text with this
// digest.
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// RFC 8032, section 7.1, test 1.
constexpr std::string_view kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

TEST(SigningText, FiveLinesWithTheBodyDigestLast) {
    // Both labels are 13 characters long, so only their content keeps the two kinds of signed text
    // apart.
    EXPECT_EQ(kRequestSigningLabel.size(), 13u);
    EXPECT_EQ(kRefreshProofLabel.size(), 13u);
    EXPECT_NE(kRequestSigningLabel, kRefreshProofLabel);

    EXPECT_EQ(build_request_signing_text(1700000000, "get", "/sync/events", {}),
              "dovar-request\n1700000000\nGET\n/sync/events\n" + std::string(kEmptySha256));
    const std::string body = R"({"query":"{ me { id } }"})";
    // The target goes in exactly as given: "%20" is not decoded and the query stays. Anyone
    // checking the signature has to use the same raw form.
    const std::string text = build_request_signing_text(0, "post", "/graphql?x=1&y=%20", as_bytes(body));
    EXPECT_EQ(text, "dovar-request\n0\nPOST\n/graphql?x=1&y=%20\n" + sha256_hex(as_bytes(body)));
    EXPECT_FALSE(text.ends_with("\n"));
    // Only a-z are raised.
    EXPECT_EQ(build_request_signing_text(5, "p\xC3\xB6st", "/", {}).substr(16, 5), "P\xC3\xB6ST");
    EXPECT_EQ(sha256_hex(as_bytes(std::string_view("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class InstallationKey : public ::testing::Test {
protected:
    InstallationKey() : folder_("dovar-signing") {}

    // Must run before the key is used. The seed is stored as padded standard base64, and the cache
    // is cleared so that the next load takes this seed instead of a key read earlier.
    void store_rfc_seed() {
        const auto seed = hex_decode(kRfcSeed);
        ASSERT_TRUE(seed);
        folder_.secrets()->put_raw(storage::kKeychainService, "installation-signing-key",
                                   base64_encode(Base64::Standard, *seed));
        storage::clear_key_cache();
    }

    test_support::TempDataFolder folder_;
};

TEST_F(InstallationKey, SignsAsRfc8032Test1) {
    store_rfc_seed();
    auto signature = sign_with_installation_key("");
    ASSERT_TRUE(signature) << signature.error().message;
    const auto expected = hex_decode(kRfcSignature);
    ASSERT_TRUE(expected);
    // Ed25519 signatures are deterministic, so the exact value can be compared. Its 64 bytes make
    // 86 characters in base64url without padding.
    EXPECT_EQ(*signature, base64_encode(Base64::UrlNoPad, *expected));
    EXPECT_EQ(signature->size(), 86u);
    EXPECT_EQ(signature->find_first_of("+/="), std::string::npos);
    auto key = storage::load_installation_signing_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(hex_encode(key->public_key()), kRfcPublic);
}

TEST_F(InstallationKey, SignaturesVerifyWithOpenssl) {
    auto key = storage::load_installation_signing_key();  // a fresh random seed
    ASSERT_TRUE(key);
    const std::string text =
        build_request_signing_text(1766000000, "POST", "/sync/push?cursor=a%2Fb", as_bytes(std::string_view("{}")));
    auto signature = sign_with_installation_key(text);
    ASSERT_TRUE(signature);
    auto raw = base64_decode(Base64::UrlNoPad, *signature);
    ASSERT_TRUE(raw);

    const std::filesystem::path dir = folder_.root();
    // The public key as SubjectPublicKeyInfo: the fixed Ed25519 prefix, then the point.
    std::vector<std::uint8_t> spki = *hex_decode("302a300506032b6570032100");
    spki.insert(spki.end(), key->public_key().begin(), key->public_key().end());
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before openssl reads them.
    std::ofstream(dir / "pub.pem") << "-----BEGIN PUBLIC KEY-----\n"
                                   << base64_encode(Base64::Standard, spki) << "\n-----END PUBLIC KEY-----\n";
    std::ofstream(dir / "msg", std::ios::binary) << text;
    std::ofstream(dir / "sig", std::ios::binary).write(reinterpret_cast<const char*>(raw->data()),
                                                       static_cast<std::streamsize>(raw->size()));
    const auto verify = [&](const std::string& message_file) {
        // Ed25519 signs the message itself, so -rawin passes the file unhashed. Exit status 0
        // means that the signature matched.
        const std::string command = std::string(DOVAR_OPENSSL) + " pkeyutl -verify -pubin -inkey '" +
                                    (dir / "pub.pem").string() + "' -rawin -in '" + (dir / message_file).string() +
                                    "' -sigfile '" + (dir / "sig").string() + "' >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    };
    EXPECT_TRUE(verify("msg"));
    // One added space must break the signature. The success just before shows that the command
    // runs at all, so this failure comes from the changed text.
    std::ofstream(dir / "other", std::ios::binary) << text << " ";
    EXPECT_FALSE(verify("other"));
}

TEST_F(InstallationKey, AnUnusableSecretStoreIsAKeychainError) {
    // A store that cannot be reached must end in an error, not in a signature from some temporary
    // key.
    folder_.secrets()->fail_always(platform::SecretStoreError::Unavailable);
    auto signature = sign_with_installation_key("x");
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().code, "E-APP-04");
}

TEST(AccountErrors, MapToTheirCodesAndTexts) {
    struct Case {
        CloudCallError error;
        std::string_view code;
        std::string_view english;
        std::string_view german;
    };
    // The German "Prüfe" is split into two literals because a hex escape takes in every hex digit
    // after it and would swallow the "fe".
    const std::vector<Case> cases{
        {CloudCallError::unreachable(), "E-ACCOUNT-01", "No connection to Dovar Cloud. Check your internet connection.",
         "Keine Verbindung zur Dovar Cloud. Pr\xC3\xBC" "fe Deine Internetverbindung."},
        {CloudCallError::unauthorized(), "E-ACCOUNT-04", "Please sign in again.", "Bitte melde Dich wieder an."},
        {CloudCallError::device_blocked(true), "E-ACCOUNT-05", "This device was blocked.",
         "Dieses Ger\xC3\xA4t wurde gesperrt."},
        {CloudCallError::refused("quota"), "E-ACCOUNT-06", "Dovar Cloud declined: quota",
         "Die Dovar Cloud hat abgelehnt: quota"},
        {CloudCallError::strict_offline(), "E-NET-01", "\xE2\x80\x9CStrictly offline\xE2\x80\x9D is on. Dovar makes no connection.",
         "\xC2\xBBStreng offline\xC2\xAB ist an. Dovar baut keine Verbindung auf."},
    };
    const std::string before = current_ui_language();
    for (const Case& c : cases) {
        set_ui_language("en");
        // The text is chosen when the error is mapped, so the language has to be set before each
        // call.
        const AppError en = map_account_error(c.error);
        set_ui_language("de");
        const AppError de = map_account_error(c.error);
        EXPECT_EQ(en.code, c.code);
        EXPECT_EQ(en.message, c.english);
        EXPECT_EQ(de.message, c.german);
    }
    // A detail reaches only the refusal.
    CloudCallError unreachable = CloudCallError::unreachable();
    // Only the refusal, as in "declined: quota", shows its detail; here the extra text must not
    // reach the message.
    unreachable.detail = "ignored";
    set_ui_language("en");
    EXPECT_EQ(map_account_error(unreachable).message, "No connection to Dovar Cloud. Check your internet connection.");
    set_ui_language(before);
}

}  // namespace
}  // namespace dovar::account
