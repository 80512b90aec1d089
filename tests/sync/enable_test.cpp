// Switching sync on (three outcomes), joining, and leaving again.

#include <gtest/gtest.h>

#include "dovar/storage/keychain.hpp"
#include "dovar/sync/client/keys_answer.hpp"
#include "dovar/sync/enable.hpp"
#include "dovar/sync/recovery/material.hpp"
#include "dovar/sync/recovery/words.hpp"
#include "dovar/sync/wipe.hpp"
#include "apply_fixture.h"
#include "engine_fixture.h"

namespace dovar::sync_test {
namespace {

// Drives enabling, joining, activating and wiping against the test server and checks the answer,
// the local files and the server's records. Tests start from the joined state EngineTest sets up,
// with keys on disk and sync on, so a test that wants another start first wipes the local side or,
// through leave_everything, the vault too. Fixed recovery functions make a new vault's salt,
// params and words predictable; one test goes back to the built-in ones to follow real words down
// to the wrapped key.
class SyncEnable : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The first function yields a new vault's recovery material, the second turns its key into
        // words. The public key is taken straight from the key here, without salt or params, so
        // those two can be plain marker text that the tests find again in the state.
        sync::set_recovery_words({
            [] {
                sync::RecoveryMaterial m;
                m.key = filled_key(0x77);
                m.salt = "salt-text";
                m.params = "params-text";
                m.publicKey = *sync::x25519_public_key(m.key);
                return Result<sync::RecoveryMaterial>(std::move(m));
            },
            [](const Key32&) { return std::vector<std::string>{"wort1", "wort2"}; },
        });
    }
    // The recovery functions are process-wide, so they are put back here before another test can
    // meet the fixed ones.
    void TearDown() override {
        sync::reset_recovery_words();
        EngineTest::TearDown();
    }
    // No vault and no local keys: what a fresh account looks like.
    void leave_everything() {
        // Both sides have to go: with local keys left, enabling would just switch sync back on,
        // and with the vault left on the server it would ask for pairing instead of creating one.
        ASSERT_TRUE(sync::wipe_local_sync_state());
        server_.with_account("account-1", [](test_support::SyncAccount& a) {
            a.vault.reset();
            a.members.clear();
            a.wrapped.clear();
        });
    }
    Result<sync::EnableResult> enable() { return run_task(sync::enable_sync()); }
};

TEST_F(SyncEnable, TheThreeOutcomes) {
    // Keys present: switched back on.
    ASSERT_TRUE(storage::update_settings([](storage::Settings& s) { s.sync.enabled = false; }));
    auto back = enable();
    ASSERT_TRUE(back.has_value());
    // The two fields are needsPairing and words. No words come back because no recovery key was
    // made.
    EXPECT_EQ(*back, (sync::EnableResult{false, std::nullopt}));
    EXPECT_TRUE(storage::get_current_settings().sync.enabled);

    // A vault exists elsewhere: this device must join; nothing changes.
    ASSERT_TRUE(sync::wipe_local_sync_state());
    auto join = enable();
    ASSERT_TRUE(join.has_value());
    EXPECT_EQ(*join, (sync::EnableResult{true, std::nullopt}));
    // The wipe above had already turned the flag off, so this shows that an answer asking for
    // pairing does not turn it on again.
    EXPECT_FALSE(storage::get_current_settings().sync.enabled);
    EXPECT_FALSE(std::filesystem::exists(sync::sync_keys_path()));

    // No vault: created, with the words once.
    leave_everything();
    auto created = enable();
    ASSERT_TRUE(created.has_value()) << debug_string(created.error());
    EXPECT_EQ(*created, (sync::EnableResult{false, std::vector<std::string>{"wort1", "wort2"}}));
}

TEST_F(SyncEnable, ACreatedVaultLeavesItsState) {
    leave_everything();
    ASSERT_TRUE(enable().has_value());
    sync::SyncState s;
    sync::view_sync_state([&](const sync::SyncState& st) { s = st; });
    EXPECT_EQ(s.device, code_);
    EXPECT_EQ(s.epoch, 1u);
    EXPECT_EQ(s.recoverySalt, "salt-text");
    EXPECT_EQ(s.recoveryParams, "params-text");
    ASSERT_EQ(s.members.size(), 2u);
    EXPECT_TRUE(s.members.contains("device-1"));
    EXPECT_EQ(s.members.at("recovery").holderKind, "recovery");
    auto k = keys();
    EXPECT_EQ(s.vaultId, k.vaultId);
    EXPECT_TRUE(k.recovery.has_value());
    std::vector<std::string> journal;
    for (const auto& e : sync::snapshot_sync_journal()) journal.push_back(sync::journal_key(e.kind, e.object));
    // An exact count, so an entry that enabling queues in addition, or no longer queues, fails
    // here. The two checks below name only the member entries, 2 of the 17.
    EXPECT_EQ(journal.size(), 17u);
    EXPECT_NE(std::ranges::find(journal, "member:recovery"), journal.end());
    EXPECT_NE(std::ranges::find(journal, "member:device-1"), journal.end());
    EXPECT_TRUE(storage::get_current_settings().sync.enabled);
    EXPECT_TRUE(sync::sync_service_started());
    // The server holds the vault with both holders.
    bool has_vault = false;
    server_.with_account("account-1", [&](test_support::SyncAccount& a) {
        // leave_everything cleared the members, so the two found here were both added by this
        // enable.
        has_vault = a.vault && a.vault->id == k.vaultId && a.members.size() == 2;
    });
    EXPECT_TRUE(has_vault);
}

TEST_F(SyncEnable, SignedOutOrRefusedCreatesNothing) {
    leave_everything();
    // A default account state, once saved, stands for being signed out; sign_in() below ends that.
    account::AccountState out;
    ASSERT_TRUE(account::save_account_state(out));
    auto signed_out = enable();
    ASSERT_FALSE(signed_out.has_value());
    EXPECT_EQ(signed_out.error().code, "E-ACCOUNT-04");
    sign_in();
    // Two failures for two requests, in this order: NO_VAULT answers the look for an existing
    // vault, so enabling goes on to create one, and QUOTA then refuses the creation.
    server_.fail_graphql("NO_VAULT", "none");
    server_.fail_graphql("QUOTA", "full");
    auto refused = enable();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "E-SYNC-05");
    // A keys file left by the refused attempt would make the next enable take the keys-present
    // path.
    EXPECT_FALSE(std::filesystem::exists(sync::sync_keys_path()));
    // Without the recovery words' code no vault can be made.
    sync::set_recovery_words({});
    auto no_words = enable();
    ASSERT_FALSE(no_words.has_value());
    EXPECT_EQ(no_words.error().code, "E-APP-01");
    EXPECT_FALSE(std::filesystem::exists(sync::sync_keys_path()));
}

TEST_F(SyncEnable, ANewVaultWithTheBuiltInRecoveryMaterial) {
    // Takes out the fixed functions from SetUp, so that the real key, salt and words are made.
    sync::reset_recovery_words();
    leave_everything();
    auto created = enable();
    ASSERT_TRUE(created.has_value()) << debug_string(created.error());
    EXPECT_FALSE(created->needsPairing);
    ASSERT_TRUE(created->words.has_value());
    ASSERT_EQ(created->words->size(), 24u);
    std::string typed;
    // Leaves a blank after the last word too, which the reader of typed words has to accept.
    for (const auto& w : *created->words) typed += w + " ";
    auto decoded = sync::recovery_key_from_words(typed);
    ASSERT_TRUE(decoded.has_value());
    const auto k = keys();
    ASSERT_TRUE(k.recovery.has_value());
    EXPECT_EQ(*decoded, *k.recovery);

    // The server's recovery holder opens with the secret derived from the words.
    sync::SyncState s;
    sync::view_sync_state([&](const sync::SyncState& st) { s = st; });
    ASSERT_TRUE(s.recoverySalt && s.recoveryParams);
    EXPECT_EQ(*s.recoveryParams, R"({"memoryKiB":65536,"iterations":3,"parallelism":1})");
    auto salt = sync::decode_sync_base64(*s.recoverySalt);
    ASSERT_TRUE(salt.has_value());
    EXPECT_EQ(salt->size(), 16u);
    auto params = sync::read_argon2_params(*s.recoveryParams);
    ASSERT_TRUE(params.has_value());
    // Follows the path of a recovery: words give the key, and the key with the stored salt and
    // params gives the secret that opens the wrapped vault key.
    auto secret = sync::derive_recovery_secret(*decoded, *salt, *params);
    ASSERT_TRUE(secret.has_value());
    std::string wrapped;
    // Looked up by holder, then by epoch; 1 is the first epoch of a new vault.
    server_.with_account("account-1", [&](test_support::SyncAccount& a) { wrapped = a.wrapped["recovery"][1].wrapped; });
    auto blob = sync::decode_sync_base64(wrapped);
    ASSERT_TRUE(blob.has_value());
    auto opened = sync::unwrap_key_for_device(*blob, *secret, as_bytes(std::string_view(k.vaultId)));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->key, k.epochs.at(1));
    // rfind from position 0 tests for a prefix. The words differ from run to run, so the check
    // stops where they begin.
    EXPECT_EQ(sync::write_enable_result(*created).rfind(R"({"needsPairing":false,"words":[")", 0), 0u);
}

TEST_F(SyncEnable, JoiningWithAWrappedKey) {
    auto answer = run_task(sync::fetch_sync_keys());
    ASSERT_TRUE(answer.has_value()) << debug_string(answer.error());
    // With the keys file gone, the key that keys() reads below can only have come from the fetched
    // answer.
    ASSERT_TRUE(sync::wipe_local_sync_state());
    ASSERT_TRUE(sync::finish_vault_join(*answer, std::nullopt));
    EXPECT_EQ(keys().epochs.at(1), vault_key_);
    sync::SyncState s;
    sync::view_sync_state([&](const sync::SyncState& st) { s = st; });
    EXPECT_EQ(s.vaultId, "vault-1");
    // The fixture's vault has this device as its one member and no recovery holder, hence no
    // recovery salt either.
    EXPECT_EQ(s.members.size(), 1u);
    EXPECT_FALSE(s.recoverySalt);
    EXPECT_TRUE(storage::get_current_settings().sync.enabled);
}

TEST_F(SyncEnable, WithoutTheSigningKeyNothingIsActivated) {
    // With the cache emptied, the signing key has to come from the secret store, which is made to
    // fail next. A cached key would let the activation through.
    storage::clear_key_cache();
    folder_.secrets()->fail_always(platform::SecretStoreError::Unavailable);
    auto active = sync::activate_sync_membership(1, {}, std::nullopt);
    // Lifted before the first ASSERT, since a failing one leaves the test at once and TearDown
    // would then run with a failing store.
    folder_.secrets()->fail_always(std::nullopt);
    ASSERT_FALSE(active.has_value());
    EXPECT_EQ(active.error().code, "E-APP-04");
    // A start value the state does not hold, so the 1 below must have been read from it.
    std::uint32_t epoch = 99;
    sync::view_sync_state([&](const sync::SyncState& st) { epoch = st.epoch; });
    EXPECT_EQ(epoch, 1u);  // the state from before
}

TEST_F(SyncEnable, AWipeTouchesOnlySyncFiles) {
    const auto settings_before = parse_json(file_bytes(data_path("settings.json")));
    ASSERT_TRUE(sync::wipe_local_sync_state());
    ASSERT_TRUE(sync::wipe_local_sync_state());  // twice is fine
    auto after = parse_json(file_bytes(data_path("settings.json")));
    ASSERT_TRUE(after.is_object());
    EXPECT_EQ(*after.find("sync")->find("enabled"), json::Value(false));
    // Undoes the one change the wipe may make to the settings. If the documents are then equal, no
    // other setting was touched.
    after.as_object()->at("sync").as_object()->insert_or_assign("enabled", json::Value(true));
    EXPECT_EQ(after, settings_before);
    for (const char* gone : {"schluessel.bin", "zustand.bin", "schatten.bin", "journal.bin"}) {
        EXPECT_FALSE(std::filesystem::exists(data_path("sync") / gone)) << gone;
    }
    // The result wraps an optional, and value_or folds a failed read into "no keys".
    EXPECT_FALSE(sync::load_sync_keys().value_or(std::nullopt).has_value());
    EXPECT_FALSE(storage::sync_active());
}

}  // namespace
}  // namespace dovar::sync_test
