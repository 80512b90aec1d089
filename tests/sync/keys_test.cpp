/*
 * Checks the sealed key file, the entity key file derived from epoch 1, and the in-process caches
 * in front of both. A test saves keys or seals a hand-written text, loads through the cache, and
 * drops the cache when the next load has to come from disk. File stamps and removed files tell a
 * cached answer from a fresh read, and a skipped write from a repeated one. The last test sends
 * imports and folder shares through the shared store from several threads and compares the cached
 * copy with the file.
 */
#include "dovar/sync/keys.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "dovar/common/base64.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/crypto/wrap.hpp"
#include "dovar/sync/key_import.hpp"
#include "store_labels.h"
#include "sync_fixture.h"

namespace dovar::sync {
namespace {

using sync_test::filled_key;

constexpr std::string_view kVault = "vault-1";

// Marks one particular write of a file: inode and modification time also change when a rewrite
// leaves equal bytes behind.
struct FileStamp {
    std::string bytes;
    ino_t inode = 0;
    std::int64_t mtime_ns = -1;
    bool operator==(const FileStamp&) const = default;
};

// A file that cannot be stat'ed gives the default stamp, so two missing files compare equal. Check
// that bytes is non-empty before relying on equality.
FileStamp stamp_of(const std::filesystem::path& path) {
    FileStamp s;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return s;
    s.bytes = sync_test::file_bytes(path);
    s.inode = st.st_ino;
    // Seconds are widened to 64 bits before the multiplication; 2 s and 5 ns become 2'000'000'005.
    s.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    return s;
}

class SyncKeyStore : public sync_test::SyncTest {
protected:
    // Goes around save_sync_keys so that malformed text can reach the loader under the right
    // label. A failed ASSERT leaves just this helper, and the calling test runs on.
    void write_keys_file(std::string_view json) {
        ASSERT_TRUE(ensure_sync_folder());
        ASSERT_TRUE(storage::write_sealed_file(sync_keys_path(), as_bytes(json), storage::labels::kSyncKeys));
    }

    // keys_with({10, 2}) holds epoch 10 filled with 0x1A and epoch 2 filled with 0x12, with no
    // folders and no recovery key.
    static SyncKeys keys_with(std::initializer_list<std::uint32_t> epochs) {
        SyncKeys k;
        k.vaultId = std::string(kVault);
        for (auto e : epochs) k.epochs.emplace(e, epoch_key(e));
        return k;
    }

    // Every epoch's key is its own: 0x10 + epoch in every byte.
    static Key32 epoch_key(std::uint32_t epoch) { return filled_key(static_cast<std::uint8_t>(0x10 + epoch)); }
};

TEST_F(SyncKeyStore, LoadsTheFileForms) {
    write_keys_file(R"({"vaultId":"v","epochs":{},"folders":{},"recovery":null})");
    auto keys = load_sync_keys();
    ASSERT_TRUE(keys && *keys);
    EXPECT_EQ((*keys)->vaultId, "v");
    EXPECT_TRUE((*keys)->epochs.empty());
    EXPECT_FALSE((*keys)->recovery);

    drop_sync_key_cache();
    const std::string k = base64_encode(Base64::Standard, filled_key(1).bytes());
    // The array form is positional, vault id first and epochs second; folders and recovery may be
    // left off the end.
    write_keys_file(R"(["v",{"2":")" + k + R"("}])");
    keys = load_sync_keys();
    ASSERT_TRUE(keys && *keys);
    EXPECT_EQ((*keys)->epochs.at(2), filled_key(1));
}

// Two codes are told apart: E-SYNC-02 for key text that does not yield exactly 32 bytes, E-APP-03
// for JSON whose structure does not read, such as a repeated member or "1" and "01" naming the
// same epoch.
TEST_F(SyncKeyStore, RefusesFilesThatAreNotKeys) {
    const std::string k32 = base64_encode(Base64::Standard, filled_key(1).bytes());
    const std::string k31 = base64_encode(Base64::Standard, std::vector<std::uint8_t>(31, 1));
    const std::string k33 = base64_encode(Base64::Standard, std::vector<std::uint8_t>(33, 1));
    struct Case {
        std::string text;
        const char* code;
    };
    const Case cases[] = {
        {R"({"vaultId":"v","epochs":{"1":")" + k31 + R"("}})", "E-SYNC-02"},
        {R"({"vaultId":"v","folders":{"f":")" + k33 + R"("}})", "E-SYNC-02"},
        {R"({"vaultId":"v","recovery":"not base64"})", "E-SYNC-02"},
        {R"({"vaultId":"v","vaultId":"w"})", "E-APP-03"},
        {R"({"vaultId":"v","epochs":{"x":")" + k32 + R"("}})", "E-APP-03"},
        {R"({"vaultId":"v","epochs":{"1":")" + k32 + R"(","01":")" + k32 + R"("}})", "E-APP-03"},
        {R"(["v",{},{},null,1])", "E-APP-03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        drop_sync_key_cache();
        write_keys_file(c.text);
        auto keys = load_sync_keys();
        // This tests the outer Result. A missing key file is no failure: it loads successfully as
        // an empty optional.
        ASSERT_FALSE(keys);
        EXPECT_EQ(keys.error().code, c.code);
    }
    // Nothing was cached: a good file is read on the next call.
    write_keys_file(R"({"vaultId":"v"})");
    EXPECT_TRUE(load_sync_keys());
}

// As text "10" sorts before "2", so finding 2 first shows that epochs are ordered by number.
// Folder ids are ordered as text.
TEST_F(SyncKeyStore, WritesEpochsInNumericOrder) {
    SyncKeys keys = keys_with({10, 2});
    insert_folder_key(keys.folders, "b", filled_key(7));
    insert_folder_key(keys.folders, "a", filled_key(8));
    const SecureString text = write_sync_keys_json(keys);
    const std::string_view t = text.view();
    EXPECT_TRUE(t.starts_with(R"({"vaultId":"vault-1","epochs":{"2":")"));
    EXPECT_LT(t.find("\"2\":"), t.find("\"10\":"));
    EXPECT_LT(t.find("\"a\":"), t.find("\"b\":"));
    EXPECT_TRUE(t.ends_with(R"("},"recovery":null})"));
    auto back = read_sync_keys_json(t);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, keys);
}

// The entity key is derived from epoch 1, so keys holding just epochs 2 and 3 must produce no
// entity file at all.
TEST_F(SyncKeyStore, SavingWithoutEpochOneLeavesTheEntityKeyAlone) {
    ASSERT_TRUE(save_sync_keys(keys_with({2, 3})));
    EXPECT_FALSE(std::filesystem::exists(entity_key_path()));
    EXPECT_FALSE(load_entity_key());
    auto loaded = load_sync_keys();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, keys_with({2, 3}));
}

TEST_F(SyncKeyStore, TheEntityKeyIsWrittenOncePerProcess) {
    ASSERT_TRUE(save_sync_keys(keys_with({1})));
    const FileStamp first = stamp_of(entity_key_path());
    // Without this, two stamps of a missing file would satisfy the comparison below.
    ASSERT_FALSE(first.bytes.empty());
    ASSERT_TRUE(save_sync_keys(keys_with({1, 2})));
    EXPECT_EQ(stamp_of(entity_key_path()), first);
    auto entity = load_entity_key();
    ASSERT_TRUE(entity);
    EXPECT_EQ(*entity, *derive_entity_key(epoch_key(1)));
    EXPECT_EQ(storage::load_entity_key(), entity);  // the knowledge area's hook
    // A new process (caches empty) rewrites it once with the same key.
    drop_entity_key_cache();
    ASSERT_TRUE(save_sync_keys(keys_with({1, 2})));
    // Sealing the same key again gives different bytes, so changed bytes with an equal loaded key
    // prove a rewrite.
    EXPECT_NE(stamp_of(entity_key_path()).bytes, first.bytes);
    EXPECT_EQ(load_entity_key(), entity);
}

TEST_F(SyncKeyStore, AShortEntityFileGivesNoKeyAndIsTriedAgain) {
    ASSERT_TRUE(ensure_sync_folder());
    ASSERT_TRUE(storage::write_sealed_file(entity_key_path(), std::vector<std::uint8_t>(31, 1),
                                           storage::labels::kSyncEntity));
    EXPECT_FALSE(load_entity_key());
    const Key32 k = filled_key(9);
    // No cache drop stands between the two loads, so the failed one must not have been remembered.
    ASSERT_TRUE(storage::write_sealed_file(entity_key_path(), k.bytes(), storage::labels::kSyncEntity));
    EXPECT_EQ(load_entity_key(), k);
}

TEST_F(SyncKeyStore, TheAppLockDropsBothCaches) {
    ASSERT_TRUE(save_sync_keys(keys_with({1})));
    ASSERT_TRUE(load_entity_key());
    std::filesystem::remove(sync_keys_path());
    std::filesystem::remove(entity_key_path());
    // Still cached until the lock.
    EXPECT_TRUE(*load_sync_keys());
    EXPECT_TRUE(load_entity_key());
    storage::clear_caches_on_lock();
    EXPECT_FALSE(*load_sync_keys());
    EXPECT_FALSE(load_entity_key());
}

TEST_F(SyncKeyStore, FolderKeysAreReplacedAndRemovedWholly) {
    SyncKeys keys = keys_with({});
    insert_folder_key(keys.folders, "f", filled_key(1));
    insert_folder_key(keys.folders, "f", filled_key(2));
    EXPECT_EQ(keys.folders.at("f"), filled_key(2));
    EXPECT_TRUE(drop_folder_key(keys, "f"));
    // A duplicate left behind by the second insert would still be found here and return true.
    EXPECT_FALSE(remove_folder_key_entry(keys.folders, "f"));
    EXPECT_TRUE(keys.folders.empty());
}

// Even threads import epochs while odd threads add folder keys, all changing the same stored keys.
// A lost update shows up as a missing epoch or folder at the end.
TEST_F(SyncKeyStore, ConcurrentImportsAndFolderSharesKeepEveryKey) {
    ASSERT_TRUE(save_sync_keys(keys_with({1})));
    auto device = load_sync_device_key();
    ASSERT_TRUE(device);
    const PublicKey32 device_public = *x25519_public_key(*device);
    constexpr int kThreads = 8;
    constexpr std::uint32_t kPerThread = 4;
    // Importing threads add epochs 2.., each tied to the one before by its link.
    std::vector<KeysAnswer> answers;
    // The bound is 2 + 8 / 2 * 4 = 18, so e runs from 2 to 17 and answers[n] carries epoch n + 2.
    for (std::uint32_t e = 2; e < 2 + kThreads / 2 * kPerThread; ++e) {
        KeysAnswer a;
        a.vault = {std::string(kVault), e, *derive_key_id(epoch_key(e))};
        a.keys.push_back({e, encode_sync_base64(*wrap_key_for_holder(epoch_key(e), e, as_bytes(kVault), device_public))});
        a.chain.push_back({e, encode_sync_base64(*write_chain_link(epoch_key(e), e, e - 1, epoch_key(e - 1), kVault))});
        answers.push_back(std::move(a));
    }
    std::atomic<std::uint32_t> next{0};
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own elements without a lock: thread 2
    // with i = 3 uses index 11. The checks wait until after the joins.
    std::vector<Status> results(kThreads * kPerThread);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < kPerThread; ++i) {
                if (t % 2 == 0) {
                    // Epochs arrive in order: each import waits for its predecessor.
                    const std::uint32_t n = next.fetch_add(1);
                    // This object knows just the vault id. Keys saved by other threads survive
                    // only if the import works on the stored state.
                    SyncKeys keys;
                    keys.vaultId = std::string(kVault);
                    // If a predecessor never arrives, the import still runs after 30 seconds and
                    // its result is recorded, so the test cannot wait here forever.
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                    while (std::chrono::steady_clock::now() < deadline) {
                        auto held = load_sync_keys();
                        if (held && *held && (*held)->epochs.contains(answers[n].vault.epoch - 1)) break;
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    results[t * kPerThread + i] = import_vault_keys(keys, answers[n]);
                } else {
                    const std::string id = "folder-" + std::to_string(t) + "-" + std::to_string(i);
                    results[t * kPerThread + i] = modify_sync_keys([&](std::optional<SyncKeys>& keys) -> Result<KeysChange> {
                        // The optional is filled because epoch 1 was saved before the threads
                        // started. Thread 3 with i = 2 stores a key filled with 26; no two folders
                        // share a value.
                        insert_folder_key(keys->folders, id, filled_key(static_cast<std::uint8_t>(t * 8 + i)));
                        return KeysChange::Save;
                    });
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& r : results) EXPECT_TRUE(r);
    auto cached = load_sync_keys();
    // The cached copy was taken first; after the drop the second load has to read the file, so a
    // cache that lags behind the last save is noticed.
    drop_sync_key_cache();
    auto from_file = load_sync_keys();
    ASSERT_TRUE(cached && *cached && from_file && *from_file);
    EXPECT_EQ(**cached, **from_file);
    EXPECT_EQ((*from_file)->epochs.size(), 1 + answers.size());
    EXPECT_EQ((*from_file)->folders.size(), std::size_t{kThreads / 2 * kPerThread});
}

}  // namespace
}  // namespace dovar::sync
