/*
 * Checks the in-memory secret store, its injected failures and call counters, and the process-wide
 * slot that hands a store to the program. Errors travel in the outer result, while a missing item
 * is a success holding no value.
 */
#include "dovar/platform/secret_store.hpp"

#include <gtest/gtest.h>

namespace dovar::platform {
namespace {

TEST(MemorySecretStore, StoresFindsAndErasesByServiceAndAccount) {
    MemorySecretStore s;
    auto missing = s.find("svc", "a");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    ASSERT_TRUE(s.store("svc", "a", "label a", SecureString("one")));
    // Same service and account: "two" replaces "one", so three stores leave two items.
    ASSERT_TRUE(s.store("svc", "a", "label a", SecureString("two")));
    ASSERT_TRUE(s.store("other", "a", "label", SecureString("three")));
    auto found = s.find("svc", "a");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(**found, "two");
    EXPECT_EQ(s.item_count(), 2u);
    EXPECT_EQ(s.label_of("svc", "a"), "label a");
    EXPECT_EQ(s.erase("svc", "a"), true);
    EXPECT_EQ(s.erase("svc", "a"), false);
    // The lookup that found nothing and the erase that removed nothing are counted too.
    EXPECT_EQ(s.find_calls(), 2);
    EXPECT_EQ(s.store_calls(), 3);
    EXPECT_EQ(s.erase_calls(), 2);
}

TEST(MemorySecretStore, InjectedFailures) {
    MemorySecretStore s;
    // The count covers calls of any kind: a find and a store use it up, and the third call works
    // again.
    s.fail_next(SecretStoreError::Cancelled, 2);
    EXPECT_EQ(s.find("svc", "a").error(), SecretStoreError::Cancelled);
    EXPECT_EQ(s.store("svc", "a", "", SecureString("x")).error(), SecretStoreError::Cancelled);
    EXPECT_TRUE(s.find("svc", "a"));

    s.fail_always(SecretStoreError::Unavailable);
    EXPECT_EQ(s.erase("svc", "a").error(), SecretStoreError::Unavailable);
    EXPECT_EQ(s.find("svc", "a").error(), SecretStoreError::Unavailable);
    s.fail_always(std::nullopt);

    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue it.
    s.put_raw("svc", "bytes", "\xc3\x28");
    EXPECT_EQ(s.find("svc", "bytes").error(), SecretStoreError::NotUtf8);
    // Only stores fail now; the find below still succeeds.
    s.fail_stores(SecretStoreError::Locked);
    EXPECT_EQ(s.store("svc", "a", "", SecureString("x")).error(), SecretStoreError::Locked);
    EXPECT_TRUE(s.find("svc", "a"));
}

TEST(SecretStore, TheInstalledStoreIsTheProcessWideOne) {
    auto mine = std::make_shared<MemorySecretStore>();
    install_secret_store(mine);
    EXPECT_EQ(secret_store(), mine);
    // The slot outlives the test, so it is cleared for those that follow.
    install_secret_store(nullptr);
}

}  // namespace
}  // namespace dovar::platform
