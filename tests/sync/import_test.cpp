/*
 * Checks which server answers import_vault_keys merges into a device's epoch keys and which it
 * refuses. The table test seeds a key file, builds an answer from wrapped keys and chain links,
 * runs the import, and then compares the outcome, the keys in memory and the file on disk. Test
 * keys depend only on the epoch number, so a recovered key can be checked against the one
 * expected. The file and the key cache are cleared before each row, since both outlive a row. A
 * second test makes the secret store fail.
 */
#include "dovar/sync/key_import.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <set>

#include "dovar/common/random.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/crypto/wrap.hpp"
#include "sync_fixture.h"

namespace dovar::sync {
namespace {

using sync_test::filled_key;

constexpr std::string_view kVault = "vault-1";

// Epoch 5 gets filled_key(0x15), and the epochs used here stay clear of the fills 0xAA, 0xAB and
// 0xEE that stand for foreign keys.
Key32 epoch_key(std::uint32_t e) { return filled_key(static_cast<std::uint8_t>(0x10 + e)); }

// Comparing bytes alone would miss a rewrite with the same content; a new inode or modification
// time gives it away.
struct Stamp {
    std::string bytes;
    ino_t inode = 0;
    std::int64_t mtime_ns = -1;
    bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const std::filesystem::path& path) {
    Stamp s;
    struct stat st {};
    // A missing file gives the default stamp: two absent files compare equal, and a file that
    // appears later differs.
    if (::stat(path.c_str(), &st) != 0) return s;
    s.bytes = sync_test::file_bytes(path);
    s.inode = st.st_ino;
    s.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    return s;
}

class SyncKeyImport : public sync_test::SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        // wrapped() seals keys for this public half, so the import can open them with the device's
        // stored secret.
        device_public_ = *x25519_public_key(*load_sync_device_key());
    }

    // The header epoch follows the entry's unless given: wrapped(2, key, 3) makes an entry for
    // epoch 2 whose blob says 3.
    WrappedKey wrapped(std::uint32_t entry_epoch, const Key32& key, std::optional<std::uint32_t> header = {}) const {
        auto blob = wrap_key_for_holder(key, header.value_or(entry_epoch), as_bytes(kVault), device_public_);
        return {entry_epoch, encode_sync_base64(*blob)};
    }
    // link(5) carries the key of epoch 4, to be opened with the key of epoch 5. It needs e of at
    // least 1, as e - 1 is unsigned.
    static WrappedKey link(std::uint32_t e) { return link_of(e, epoch_key(e), e, e - 1, epoch_key(e - 1)); }
    static WrappedKey link_of(std::uint32_t entry_epoch, const Key32& newer, std::uint32_t newer_epoch,
                              std::uint32_t older_epoch, const Key32& older) {
        return {entry_epoch, encode_sync_base64(*write_chain_link(newer, newer_epoch, older_epoch, older, kVault))};
    }
    // Passes the header checks, opens with no key.
    static WrappedKey garbage_link(std::uint32_t e) {
        auto bytes = random_vector(kChainLinkSize);
        std::copy(kChainMagic.begin(), kChainMagic.end(), bytes.begin());
        // The newer epoch sits at byte 4 and the older at byte 8, both big-endian; the remaining
        // bytes stay random.
        put_u32_be(bytes.data() + 4, e);
        put_u32_be(bytes.data() + 8, e - 1);
        return {e, encode_sync_base64(bytes)};
    }
    static KeysAnswer answer(std::uint32_t current, std::vector<WrappedKey> keys, std::vector<WrappedKey> chain,
                             std::string vault = std::string(kVault)) {
        KeysAnswer a;
        a.vault = {std::move(vault), current, *derive_key_id(epoch_key(current))};
        a.keys = std::move(keys);
        a.chain = std::move(chain);
        return a;
    }

    PublicKey32 device_public_{};
};

TEST_F(SyncKeyImport, MergesAnswersAndRefusesWhatIsNotTied) {
    const Key32 planted = filled_key(0xEE);
    struct Case {
        const char* what;
        std::optional<std::set<std::uint32_t>> held;  // none: no key file yet
        std::function<KeysAnswer()> make;
        const char* code;                   // nullptr: success
        std::set<std::uint32_t> after;      // epochs held afterwards (on success)
        bool writes;
    };
    // Links work downwards whatever their order: from key 5, link 5 yields key 4, link 4 key 3,
    // and so on to key 1. A bad link does no harm once its older key is held, so garbage_link(5)
    // passes after link(5) but fails before it. With keys already held, a new epoch has to lead
    // back to one of them over links; a first join has nothing to compare with.
    const std::vector<Case> cases = {
        {"links 2, 5, 3, 4 from epoch 5", std::set<std::uint32_t>{5},
         [&] { return answer(5, {}, {link(2), link(5), link(3), link(4)}); }, nullptr, {1, 2, 3, 4, 5}, true},
        {"all known", std::set<std::uint32_t>{1, 2}, [&] { return answer(2, {wrapped(2, epoch_key(2))}, {link(2)}); },
         nullptr, {1, 2}, false},
        {"only the link of 2 opens", std::set<std::uint32_t>{2, 3},
         [&] { return answer(3, {}, {garbage_link(3), link(2)}); }, nullptr, {1, 2, 3}, true},
        {"a link of epoch 0 is skipped", std::set<std::uint32_t>{1},
         [&] { return answer(1, {}, {{0, encode_sync_base64(random_vector(72))}}); }, nullptr, {1}, false},
        {"empty keys and chain", std::set<std::uint32_t>{3}, [&] { return answer(3, {}, {}); }, nullptr, {3}, false},
        {"equal chain epochs keep their order", std::set<std::uint32_t>{5},
         [&] { return answer(5, {}, {link(5), garbage_link(5)}); }, nullptr, {4, 5}, true},
        {"equal chain epochs, the bad one first", std::set<std::uint32_t>{5},
         [&] { return answer(5, {}, {garbage_link(5), link(5)}); }, "E-SYNC-02", {}, false},
        {"joining takes wrapped keys as they come", std::nullopt,
         [&] { return answer(3, {wrapped(3, epoch_key(3))}, {link(3), link(2)}); }, nullptr, {1, 2, 3}, true},
        {"an honest new epoch with its link", std::set<std::uint32_t>{5},
         [&] { return answer(6, {wrapped(6, epoch_key(6))}, {link(6)}); }, nullptr, {5, 6}, true},
        {"a new epoch tied over two links", std::set<std::uint32_t>{5},
         [&] { return answer(7, {wrapped(7, epoch_key(7))}, {link(7), link(6)}); }, nullptr, {5, 6, 7}, true},
        {"another vault", std::set<std::uint32_t>{1}, [&] { return answer(1, {}, {}, "vault-2"); }, "E-SYNC-06", {},
         false},
        {"the current epoch missing", std::set<std::uint32_t>{1}, [&] { return answer(2, {}, {}); }, "E-SYNC-10", {},
         false},
        {"a wrong key id", std::set<std::uint32_t>{1},
         [&] {
             auto a = answer(2, {wrapped(2, epoch_key(2))}, {link(2)});
             // Wrapped key and link are both honest here, which leaves the key id as the only
             // mismatch.
             a.vault.keyId = *derive_key_id(epoch_key(9));
             return a;
         },
         "E-SYNC-02", {}, false},
        {"bad base64", std::set<std::uint32_t>{1}, [&] { return answer(2, {{2, "a+b="}}, {}); }, "E-SYNC-02", {}, false},
        {"an untied key without a link", std::set<std::uint32_t>{5}, [&] { return answer(6, {wrapped(6, epoch_key(6))}, {}); },
         "E-SYNC-02", {}, false},
        {"an untied key whose link gives another key", std::set<std::uint32_t>{5},
         [&] {
             // The planted key opens its own link, but the link yields filled_key(0xAA) where the
             // device holds epoch_key(5). Matching the key id to the planted key keeps that check
             // from refusing first.
             auto a = answer(6, {wrapped(6, planted)}, {link_of(6, planted, 6, 5, filled_key(0xAA))});
             a.vault.keyId = *derive_key_id(planted);
             return a;
         },
         "E-SYNC-02", {}, false},
        {"a wrapped header epoch not the entry's", std::nullopt,
         [&] { return answer(2, {wrapped(2, epoch_key(2), 3)}, {}); }, "E-SYNC-02", {}, false},
        {"a wrapped key replacing a held one", std::set<std::uint32_t>{5},
         [&] { return answer(6, {wrapped(6, epoch_key(5), 5)}, {link(6)}); }, "E-SYNC-02", {}, false},
        {"a link skipping an epoch", std::set<std::uint32_t>{5},
         [&] { return answer(5, {}, {link_of(5, epoch_key(5), 5, 3, filled_key(0xAB))}); }, "E-SYNC-02", {}, false},
        {"a link whose header names another newer epoch", std::set<std::uint32_t>{5},
         [&] { return answer(5, {}, {link_of(5, epoch_key(5), 6, 5, filled_key(0xAB))}); }, "E-SYNC-02", {}, false},
        {"a vault epoch below the held ones", std::set<std::uint32_t>{4, 5},
         [&] { return answer(4, {}, {}); }, "E-SYNC-02", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(sync_keys_path());
        // Without this, load_sync_keys could return the previous row's keys although the file is
        // gone.
        drop_sync_key_cache();
        SyncKeys keys;
        keys.vaultId = std::string(kVault);
        if (c.held) {
            for (auto e : *c.held) keys.epochs.emplace(e, epoch_key(e));
            ASSERT_TRUE(save_sync_keys(keys));
        }
        const Stamp before = stamp_of(sync_keys_path());
        const auto cached_before = load_sync_keys();
        // The import takes keys by reference; this copy shows that a refusal leaves them
        // unchanged.
        const SyncKeys passed = keys;
        const KeysAnswer a = c.make();

        const Status result = import_vault_keys(keys, a);
        if (c.code != nullptr) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, c.code);
            EXPECT_EQ(keys, passed);
        } else {
            ASSERT_TRUE(result) << result.error().code;
            std::set<std::uint32_t> epochs;
            for (const auto& [e, k] : keys.epochs) {
                epochs.insert(e);
                EXPECT_EQ(k, epoch_key(e)) << e;
            }
            EXPECT_EQ(epochs, c.after);
        }
        const bool wrote = !(stamp_of(sync_keys_path()) == before);
        EXPECT_EQ(wrote, c.writes);
        if (!c.writes) {
            auto cached = load_sync_keys();
            ASSERT_TRUE(cached && cached_before);
            EXPECT_EQ(*cached, *cached_before);
        } else {
            // Dropping the cache forces a fresh load of what was stored. The result holds an
            // optional, so both layers are checked before the double dereference.
            drop_sync_key_cache();
            auto stored = load_sync_keys();
            ASSERT_TRUE(stored && *stored);
            EXPECT_EQ(**stored, keys);
        }
    }
}

TEST_F(SyncKeyImport, AKeychainFailureEndsTheImport) {
    SyncKeys keys;
    keys.vaultId = std::string(kVault);
    keys.epochs.emplace(1, epoch_key(1));
    ASSERT_TRUE(save_sync_keys(keys));
    storage::clear_key_cache();
    folder_.secrets()->fail_always(platform::SecretStoreError::Unavailable);
    // Apart from the store this answer would succeed, like the row with empty keys and chain, so
    // E-APP-04 comes from the failure.
    const Status result = import_vault_keys(keys, answer(1, {}, {}));
    // Reset before the assertions, since a failed ASSERT returns at once and would leave the store
    // failing for teardown.
    folder_.secrets()->fail_always(std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "E-APP-04");
}

}  // namespace
}  // namespace dovar::sync
