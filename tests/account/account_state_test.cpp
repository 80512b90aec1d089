/*
 * Checks how the account state is turned into text, sealed into a file, read back, cached and
 * shown as a status view. Saving and modifying write the file, while loading may answer from
 * memory. Tests about the disk therefore drop the cache first, and tests about the cache change
 * the file behind its back. Further tests cover damaged files, the cloud address in the view,
 * change events and writers on several threads.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "../support/damaged_copies.h"
#include "cloud_fixture.h"
#include "dovar/common/base64.hpp"
#include "dovar/platform/hardware.hpp"
#include "dovar/storage/cache_drop.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/sealed.hpp"

namespace dovar::account {
namespace {

using testing::CloudTest;

// The exact text of an empty state: unset values are written as null instead of being left out.
// The field order matters too, since the array form accepted by the parser uses the same
// positions.
constexpr std::string_view kDefaultText =
    R"({"user":null,"deviceId":null,"lastDeviceId":null,"signedInMs":null,"cloudApp":null,"knownDevices":[],)"
    R"("newDevices":[],"blocked":false,"wiped":false})";

// Must stay equal to the array form spelled out in the parsing test; a value changed here has to
// change there too.
AccountState full_state() {
    AccountState s;
    // The positions are id, email, name, hasCustomAvatar, locale and twoFactorEnabled.
    s.user = CloudUser{"u1", "a@b.c", "Ana", true, "de", false};
    s.deviceId = "dev-1";
    s.lastDeviceId = "dev-1";
    s.signedInMs = 1'700'000'000'000;
    s.cloudApp = "https://app.example.org";
    s.knownDevices = {"dev-1", "dev-2"};
    DeviceView d;
    d.id = "dev-2";
    d.kind = "desktop";
    d.name = "Laptop";
    d.createdMs = 5;
    d.lastSeenMs = 6;
    d.fingerprint = "TV-AAAA-BBBB";
    s.newDevices = {d};
    s.blocked = false;
    s.wiped = false;
    return s;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AccountStateTest : public CloudTest {
protected:
    std::filesystem::path konto() const { return folder_.data() / "profil" / "konto.bin"; }
};

TEST_F(AccountStateTest, TheFileIsAesGcmUnderTheAccountLabelAndReadsBackEqual) {
    EXPECT_EQ(write_account_state(AccountState{}), kDefaultText);
    const AccountState state = full_state();
    ASSERT_TRUE(save_account_state(state));
    // Forces the load below to open and decrypt the file.
    drop_account_state_cache();
    EXPECT_EQ(load_account_state(), state);

    // Opened apart from the store code: nonce, ciphertext, tag, the label as associated data.
    const auto sealed = file_bytes(konto());
    // 28 is the 12-byte nonce plus the 16-byte tag, so anything longer holds at least one byte of
    // ciphertext.
    ASSERT_GT(sealed.size(), 28u);
    // The secret store holds the key as base64 text; AES-256 needs exactly 32 bytes once decoded.
    const auto key = base64_decode(Base64::Standard, *folder_.secrets()->peek("Dovar Ziror", "data-key"));
    ASSERT_TRUE(key && key->size() == 32);
    const std::string label = "dovar-account-v1";
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<std::uint8_t> plain(sealed.size());
    int len = 0;
    int total = 0;
    // No nonce length is set because OpenSSL's GCM default is 12 bytes, read here from the front
    // of the file.
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->data(), sealed.data()), 1);
    // A null output pointer feeds the label in as associated data, which has to happen before any
    // ciphertext.
    ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                                static_cast<int>(label.size())),
              1);
    // A file of 128 bytes would hold 100 bytes of ciphertext at offsets 12 to 111 and the tag in
    // the last 16.
    ASSERT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data() + 12, static_cast<int>(sealed.size() - 28)), 1);
    total = len;
    std::vector<std::uint8_t> tag(sealed.end() - 16, sealed.end());
    // The tag has to be set before the final call, which compares it.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
    // Succeeds only if key, nonce, label and ciphertext all fit the tag, so a file sealed under
    // another label fails here.
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + total, &len), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + total), write_account_state(state));
}

TEST_F(AccountStateTest, ReadingAcceptsMoreThanIsWrittenAndNothingBroken) {
    const std::string full = write_account_state(full_state());
    struct Case {
        std::string text;
        std::optional<AccountState> expected;
    };
    AccountState signed_in;
    signed_in.deviceId = "d";
    // An empty user object yields a user with default fields, which is different from having no
    // user.
    AccountState empty_user;
    empty_user.user = CloudUser{};
    // Accepted are missing, reordered and unknown keys, surrounding whitespace, and an array by
    // position that may stop early. Refused are a known key given twice, null where the field is
    // not optional, a tenth array element, trailing text and empty input.
    const std::vector<Case> cases = {
        {full, full_state()},
        {" \t\n" + full + "\r\n", full_state()},
        {R"([{"id":"u1","email":"a@b.c","name":"Ana","hasCustomAvatar":true,"locale":"de","twoFactorEnabled":false},)"
         R"("dev-1","dev-1",1700000000000,"https://app.example.org",["dev-1","dev-2"],)"
         R"([["dev-2","desktop","Laptop",null,null,null,null,"TV-AAAA-BBBB",5,6]],false,false])",
         full_state()},
        {R"({"wiped":false,"deviceId":"d","future":{"x":[1]}})", signed_in},
        {R"(["d"])", std::nullopt},  // the first element is the user
        {R"([null,"d"])", signed_in},
        {R"({"user":{}})", empty_user},
        {R"({"deviceId":"d","deviceId":"e"})", std::nullopt},
        {R"({"knownDevices":null})", std::nullopt},
        {R"({"user":{"id":null}})", std::nullopt},
        {R"({"blocked":null})", std::nullopt},
        {R"({"user":{"id":"a","id":"b"}})", std::nullopt},
        {R"([null,null,null,null,null,[],[],false,false,1])", std::nullopt},
        {full + "x", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_account_state(c.text), c.expected);
    }
    // A broken file reads as the default state and stays on disk.
    ASSERT_TRUE(std::filesystem::create_directories(konto().parent_path()) || true);
    // Sealed correctly under the right label, so it decrypts and fails only at parsing, because of
    // the repeated key.
    const std::string bad = R"({"deviceId":"d","deviceId":"e"})";
    ASSERT_TRUE(storage::write_sealed_file(konto(), as_bytes(bad), "dovar-account-v1"));
    // Taken before the load, to show that reading a broken file does not rewrite it.
    const auto before = file_bytes(konto());
    EXPECT_EQ(load_account_state(), AccountState{});
    EXPECT_EQ(file_bytes(konto()), before);
    // The first write keeps the damaged bytes aside, and the state works again.
    AccountState after;
    after.deviceId = "d";
    ASSERT_TRUE(save_account_state(after));
    auto copies = test_support::damaged_copies(konto());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(file_bytes(copies[0]), before);
    EXPECT_EQ(load_account_state().deviceId, "d");
    // A change that reads first does the same.
    ASSERT_TRUE(storage::write_sealed_file(konto(), as_bytes(bad), "dovar-account-v1"));
    const auto again = file_bytes(konto());
    // The state with "d" is in memory from the load above. Without the drop, the change could
    // start from it and never meet the broken file.
    drop_account_state_cache();
    ASSERT_TRUE(modify_account_state([](AccountState& a) { a.deviceId = "e"; }));
    copies = test_support::damaged_copies(konto());
    ASSERT_EQ(copies.size(), 2u);
    // The earlier copy is expected first and must survive the second incident untouched.
    EXPECT_EQ(file_bytes(copies[0]), before);
    EXPECT_EQ(file_bytes(copies[1]), again);
    EXPECT_EQ(load_account_state().deviceId, "e");
}

TEST_F(AccountStateTest, TheViewWithoutAFileAndJustAfterSignIn) {
    const AccountStatus view = build_account_status();
    EXPECT_FALSE(view.signedIn);
    EXPECT_FALSE(view.pending);
    EXPECT_FALSE(view.user);
    EXPECT_FALSE(view.blocked);
    EXPECT_FALSE(view.wiped);
    EXPECT_TRUE(view.newDevices.empty());
    EXPECT_EQ(view.device.name, platform::describe_device().name);
    EXPECT_EQ(view.device.osVersion, platform::describe_device().os_version);
    EXPECT_EQ(view.cloud, cloud_.base_url());
    // The fixture points the cloud address at the local fake, which counts as a custom cloud.
    EXPECT_TRUE(view.customCloud);
    ASSERT_TRUE(view.device.fingerprint);
    EXPECT_TRUE(view.device.fingerprint->starts_with("TV-"));
    const std::string text = write_account_status(view);
    EXPECT_TRUE(text.starts_with(R"({"signedIn":false,"pending":false,"user":null,"device":{"name":)")) << text;
    EXPECT_TRUE(text.ends_with(R"("blocked":false,"wiped":false,"newDevices":[]})")) << text;

    // Only the device id is set, which is enough for signedIn below; the user may still be missing
    // at that point.
    ASSERT_TRUE(modify_account_state([](AccountState& s) { s.deviceId = "dev-9"; }));
    {
        const std::lock_guard lock(pending_sign_in().mutex);
        pending_sign_in().active = true;
    }
    const AccountStatus after = build_account_status();
    {
        // The flag is turned off again so that a pending sign-in does not outlast this check.
        const std::lock_guard lock(pending_sign_in().mutex);
        pending_sign_in().active = false;
    }
    EXPECT_TRUE(after.signedIn);
    EXPECT_TRUE(after.pending);
    EXPECT_FALSE(after.user);
}

TEST_F(AccountStateTest, CustomCloudFollowsTheCloudInUse) {
    struct Case {
        std::optional<std::string> env;
        std::string cloud;
        bool custom;
    };
    // Unset and the built-in domain both lead to the built-in web app. Another https address is
    // shown as custom, while an ftp address leaves the cloud empty and is not called custom.
    const Case cases[] = {
        {std::nullopt, builtin_cloud_base().webApp, false},
        {std::string(builtin_cloud_domain()), builtin_cloud_base().webApp, false},
        {"https://cloud.example.net", "https://cloud.example.net", true},
        {"ftp://nowhere", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.value_or("(unset)"));
        if (c.env) {
            ::setenv("DOVAR_CLOUD_BASE", c.env->c_str(), 1);
        } else {
            ::unsetenv("DOVAR_CLOUD_BASE");
        }
        const AccountStatus view = build_account_status();
        EXPECT_EQ(view.cloud, c.cloud);
        EXPECT_EQ(view.customCloud, c.custom);
    }
}

TEST_F(AccountStateTest, ChangesAreAnnouncedOnlyOnceTheAppHandleExists) {
    platform::install_app_handle(nullptr);
    emit_account_changed();
    platform::install_app_handle(handle_);
    // An announcement made without a handle is lost, not queued: installing the handle afterwards
    // delivers nothing.
    EXPECT_TRUE(handle_->events.empty());
    emit_account_changed();
    const auto sent = handle_->named("account-changed");
    ASSERT_EQ(sent.size(), 1u);
    // The event carries the whole status view, so a listener needs no second request.
    EXPECT_EQ(sent[0].second, write_account_status(build_account_status()));
}

TEST_F(AccountStateTest, TheCacheHoldsUntilTheLockDropsIt) {
    install_account_hooks();
    AccountState first;
    first.deviceId = "one";
    ASSERT_TRUE(save_account_state(first));
    AccountState second;
    second.deviceId = "two";
    const std::string text = write_account_state(second);
    // Written past the account store, so memory still says "one" while the file says "two".
    ASSERT_TRUE(storage::write_sealed_file(konto(), as_bytes(text), "dovar-account-v1"));
    EXPECT_EQ(load_account_state().deviceId, "one");
    storage::run_lock_cache_drop(storage::LockCacheSlot::account_state);
    EXPECT_EQ(load_account_state().deviceId, "two");

    // A failed save keeps both the file and the cache.
    const auto before = file_bytes(konto());
    // With the key forgotten, the save has to ask the secret store, which is made to fail on the
    // next line.
    storage::clear_key_cache();
    folder_.secrets()->fail_always(platform::SecretStoreError::Unavailable);
    AccountState third;
    third.deviceId = "three";
    auto saved = save_account_state(third);
    // The store works again before the checks, so the failure affects the save alone.
    folder_.secrets()->fail_always(std::nullopt);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, "E-APP-04");
    EXPECT_EQ(load_account_state().deviceId, "two");
    EXPECT_EQ(file_bytes(konto()), before);

    // Start-up reads the mark from the state.
    storage::cloud_signed_in.store(false);
    // The mark was set to false just before, so a true value can only come from the loaded state,
    // which has a device id.
    mark_signed_in_from_state();
    EXPECT_TRUE(storage::cloud_signed_in.load());
}

// Each thread changes its own field and also appends to one shared list, through the same read,
// change and write call. If two threads could start from the same state, the later write would
// erase the other's change.
TEST_F(AccountStateTest, EightWritersOfDifferentFieldsLoseNothing) {
    constexpr int kRounds = 10;
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([t] {
            for (int round = 1; round <= kRounds; ++round) {
                const std::string mark = std::to_string(round);
                EXPECT_TRUE(modify_account_state([&](AccountState& s) {
                    switch (t) {
                        case 0: s.user = CloudUser{mark, "", "", false, std::nullopt, false}; break;
                        case 1: s.deviceId = mark; break;
                        case 2: s.lastDeviceId = mark; break;
                        case 3: s.signedInMs = round; break;
                        case 4: s.cloudApp = mark; break;
                        case 5: {
                            DeviceView device;
                            device.id = mark;
                            s.newDevices.push_back(std::move(device));
                            break;
                        }
                        // Toggling depends on the previous value: ten toggles from false end at
                        // false, while a single lost one would leave true.
                        case 6: s.blocked = !s.blocked; break;
                        default: s.wiped = !s.wiped; break;
                    }
                    // The thread number and round make each entry distinct, such as "3-7" for
                    // thread 3 in round 7.
                    s.knownDevices.push_back(std::to_string(t) + "-" + mark);
                }));
            }
        });
    }
    for (auto& w : writers) w.join();
    // The totals must come from the file, not from memory.
    drop_account_state_cache();
    const AccountState s = load_account_state();
    const std::string last = std::to_string(kRounds);
    // 8 threads times 10 rounds make 80 entries; a lost update would show as fewer.
    EXPECT_EQ(s.knownDevices.size(), 8u * kRounds);
    ASSERT_TRUE(s.user);
    EXPECT_EQ(s.user->id, last);
    // Each field has a single writer that counts upwards, so the last round, "10", must be what
    // remains.
    EXPECT_EQ(s.deviceId, last);
    EXPECT_EQ(s.lastDeviceId, last);
    EXPECT_EQ(s.signedInMs, std::uint64_t{kRounds});
    EXPECT_EQ(s.cloudApp, last);
    EXPECT_EQ(s.newDevices.size(), std::size_t{kRounds});
    EXPECT_FALSE(s.blocked);  // toggled an even number of times
    EXPECT_FALSE(s.wiped);
}

}  // namespace
}  // namespace dovar::account
