/*
 * Requests 32-byte secrets from the keychain layer over the fixture's secret store, whose call
 * counters tell a cached answer from a fresh lookup. The first request for a missing item makes a
 * value, stores it as base64 text and caches it; later requests do not touch the store. Deleting
 * an item or clearing the cache sends the next request back to the store. Unusable text and store
 * errors end as E-APP-04 and leave nothing cached. The last test needs its own process because
 * disable_keychain() has no way back.
 */
#include "dovar/storage/keychain.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "dovar/common/base64.hpp"
#include "storage_fixture.h"

namespace dovar::storage {
namespace {

using platform::SecretStoreError;

class KeychainTest : public testing::StorageTest {
protected:
    // Looks straight into the store, past the key cache, so a test can compare what was saved with
    // what was returned.
    std::optional<std::string> stored(std::string_view account) { return store().peek(kKeychainService, account); }
};

TEST_F(KeychainTest, FirstUseCreatesTheItemAndLaterUsesComeFromTheCache) {
    auto key = keychain_secret_32(KeychainItem::DataKey);
    ASSERT_TRUE(key) << debug_string(key.error());
    const auto text = stored("data-key");
    ASSERT_TRUE(text);
    // 32 bytes are ten groups of three, giving 40 characters, and two bytes more, giving three
    // characters and one "=".
    EXPECT_EQ(text->size(), 44u);
    EXPECT_EQ(store().label_of(kKeychainService, "data-key"), "Dovar Ziror data-key");
    const auto decoded = base64_decode(Base64::Standard, *text);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), key->data(), key->data() + 32));

    // This counts calls of any kind, so an unchanged number shows that the second request did not
    // reach the store at all.
    const int calls = store().calls();
    auto again = keychain_secret_32(KeychainItem::DataKey);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *key);
    EXPECT_EQ(store().calls(), calls);
}

TEST_F(KeychainTest, UnusableStoredTextFailsStaysStoredAndIsNotCached) {
    // 43 characters carry 258 bits, enough for 32 bytes, so this text lacks nothing but its
    // padding.
    const std::string zeros43(43, 'A');
    struct Case {
        const char* what;
        std::string text;
    };
    // In the second case the last character, "B", has the bits 000001: four belong to the last
    // byte and the two left over are 01 where zeros are required. The 31-byte and 33-byte values
    // also encode to 44 characters, so the length of the text cannot tell them from a good one;
    // the decoded length must be checked.
    const std::vector<Case> cases = {
        {"missing =", zeros43},
        {"non-zero trailing bits", std::string(42, 'A') + "B="},
        {"31 bytes", base64_encode(Base64::Standard, std::vector<std::uint8_t>(31, 7))},
        {"33 bytes", base64_encode(Base64::Standard, std::vector<std::uint8_t>(33, 7))},
        {"not UTF-8", std::string(42, 'A') + "\xff="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store().put_raw(kKeychainService, "data-key", c.text);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int finds = store().find_calls();
            auto key = keychain_secret_32(KeychainItem::DataKey);
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().code, "E-APP-04");
            EXPECT_EQ(store().find_calls(), finds + 1) << "asked again, nothing cached";
        }
        EXPECT_EQ(stored("data-key"), c.text);
        // The bad text is never replaced by a newly made key. That would lose the stored value and
        // with it anything sealed under it.
        EXPECT_EQ(store().store_calls(), 0);
    }
}

TEST_F(KeychainTest, StoreFailuresAreEApp04AndTheNextCallAsksAgain) {
    for (const auto error : {SecretStoreError::Unavailable, SecretStoreError::Locked, SecretStoreError::Cancelled,
                             SecretStoreError::NotUtf8, SecretStoreError::Failed}) {
        SCOPED_TRACE(static_cast<int>(error));
        // From the second round on, the key of the round before would be answered from the cache
        // and the planned error would never be met.
        clear_key_cache();
        store().fail_next(error);
        auto failed = keychain_secret_32(KeychainItem::SyncDeviceKey);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, "E-APP-04");
        auto ok = keychain_secret_32(KeychainItem::SyncDeviceKey);
        ASSERT_TRUE(ok) << debug_string(ok.error());
    }
    // All rounds but the first found the item the first successful call made.
    EXPECT_EQ(store().store_calls(), 1);
}

TEST_F(KeychainTest, FailedStoreOfANewItemLeavesNothing) {
    // Only the write fails here; the lookup still reports a missing item. A fresh value that could
    // not be saved must not be handed out, as the next start could not find it again.
    store().fail_stores(SecretStoreError::Cancelled);
    auto key = keychain_secret_32(KeychainItem::DataKey);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, "E-APP-04");
    EXPECT_EQ(store().item_count(), 0u);

    store().fail_stores(std::nullopt);
    EXPECT_TRUE(keychain_secret_32(KeychainItem::DataKey)) << "the next call tries again";
}

TEST_F(KeychainTest, NamesAreCachedApartAndClearingDropsBoth) {
    auto data = keychain_secret_32(KeychainItem::DataKey);
    auto signing = keychain_secret_32(KeychainItem::InstallationSigningKey);
    ASSERT_TRUE(data);
    ASSERT_TRUE(signing);
    EXPECT_FALSE(*data == *signing);
    EXPECT_EQ(store().item_count(), 2u);

    clear_key_cache();
    const int finds = store().find_calls();
    auto data2 = keychain_secret_32(KeychainItem::DataKey);
    auto signing2 = keychain_secret_32(KeychainItem::InstallationSigningKey);
    ASSERT_TRUE(data2);
    ASSERT_TRUE(signing2);
    // One lookup for each name: neither was left in the cache, and reading one does not bring in
    // the other.
    EXPECT_EQ(store().find_calls(), finds + 2);
    EXPECT_EQ(*data2, *data);
    EXPECT_EQ(*signing2, *signing);
}

TEST_F(KeychainTest, DeletingAnItemDropsItsCacheEntryAndTheNextUseMakesANewOne) {
    auto first = keychain_secret_32(KeychainItem::DataKey);
    auto other = keychain_secret_32(KeychainItem::SyncDeviceKey);
    ASSERT_TRUE(first && other);
    ASSERT_TRUE(delete_keychain_secret(KeychainItem::DataKey));
    EXPECT_FALSE(stored("data-key"));
    EXPECT_TRUE(stored("sync-device-key"));
    auto second = keychain_secret_32(KeychainItem::DataKey);
    ASSERT_TRUE(second);
    // Had the cache entry outlived the stored item, the second request would have returned the
    // first key again.
    EXPECT_FALSE(*second == *first);
    EXPECT_TRUE(delete_keychain_secret(KeychainItem::InstallationSigningKey)) << "a missing item is no error";

    store().fail_next(SecretStoreError::Locked);
    auto failed = delete_keychain_secret(KeychainItem::SyncDeviceKey);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "E-APP-04");
}

TEST_F(KeychainTest, EightThreadsOnAMissingItemEndWithOneStoredValue) {
    // The slow lookup widens the time in which several threads can find the item missing. Without
    // a guard around lookup and creation, more than one would store a key of its own.
    store().set_find_delay(std::chrono::milliseconds(5));
    // Sized before the threads start and not resized after, so each thread can write its own
    // element without a lock. The values are read only after the joins.
    std::vector<std::optional<Key32>> keys(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        threads.emplace_back([&, i] {
            auto k = keychain_secret_32(KeychainItem::DataKey);
            // A failed request leaves its slot empty, which the check after the joins reports.
            if (k) keys[i] = *k;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(store().store_calls(), 1);
    for (const auto& k : keys) {
        ASSERT_TRUE(k);
        EXPECT_EQ(*k, *keys[0]);
    }
}

TEST_F(KeychainTest, NamesMapBothWays) {
    for (const auto item : {KeychainItem::DataKey, KeychainItem::InstallationSigningKey, KeychainItem::SyncDeviceKey,
                            KeychainItem::CloudSession})
        EXPECT_EQ(keychain_item_from_name(keychain_item_name(item)), item);
    EXPECT_EQ(keychain_item_name(KeychainItem::InstallationSigningKey), "installation-signing-key");
    EXPECT_EQ(keychain_item_name(KeychainItem::CloudSession), "cloud-session");
    // The name must match exactly, with hyphens; an underscore is not taken as the same.
    EXPECT_FALSE(keychain_item_from_name("cloud_session"));
}

// The switch cannot be turned off again, so it is tried in a child process.
TEST_F(KeychainTest, AfterTheSwitchIsOnEvenCachedNamesFail) {
    // In this style the child starts the test program anew and runs this test from its beginning,
    // so the fixture and the cached key below are set up there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Puts the data key into the cache, so the child can show that the switch also blocks a name
    // that needs no store call.
    ASSERT_TRUE(keychain_secret_32(KeychainItem::DataKey));
    // The child exits with 0 only if both requests and the deletion fail and the call count stands
    // still, which means the switch is checked before the store is asked.
    EXPECT_EXIT(
        {
            disable_keychain();
            const int calls = store().calls();
            auto cached = keychain_secret_32(KeychainItem::DataKey);
            auto fresh = keychain_secret_32(KeychainItem::SyncDeviceKey);
            const bool ok = keychain_disabled() && !cached && cached.error().code == "E-APP-04" && !fresh &&
                            !delete_keychain_secret(KeychainItem::DataKey) && store().calls() == calls;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dovar::storage
