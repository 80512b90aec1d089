#pragma once
// The key material of this device's vault: "schluessel.bin" (vault id, the
// key of every epoch held, shared folder keys, the recovery secret until it
// is confirmed) and "entitaet.bin" (the entity key derived from epoch 1),
// both in the folder "sync", each cached behind its own lock. Key bytes and
// decrypted key texts are zeroed whenever they are dropped.
//
// Every change of the key material goes through modify_sync_keys: one
// mutation lock is held from the load through the file write to the cache
// replacement, so that concurrent changes cannot lose each other's keys.
// Under it the key cache lock and the entity key lock are taken one at a
// time, never together.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"

namespace dovar::sync {

struct SyncKeys {
    std::string vaultId;
    std::map<std::uint32_t, Key32> epochs;
    std::map<std::string, Key32> folders;
    std::optional<Key32> recovery;
    // Keys a shared folder had before its password changed, or that another
    // device's password gave: they still open what was sealed under them,
    // nothing is sealed with them any more.
    std::map<std::string, std::vector<Key32>> formerFolders;
    bool operator==(const SyncKeys&) const = default;
};

std::filesystem::path sync_keys_path();
std::filesystem::path entity_key_path();

// Compact JSON of the file (key texts in standard base64 with padding) and
// its reader: E-APP-03 for malformed JSON, E-SYNC-02 for a key text that is
// not 32 bytes of base64.
SecureString write_sync_keys_json(const SyncKeys& keys);
Result<SyncKeys> read_sync_keys_json(std::string_view text);

// A copy of the cached keys, loading the file first; none when there is no
// file (not cached, so the next call looks again).
Result<std::optional<SyncKeys>> load_sync_keys();

// The folder keys as stored now, taken into a round's copy of the keys: a
// folder shared or re-keyed while the round ran is sealed and sent under the
// key it has now, not left out as if it were still closed. E-SYNC-06 when the
// keys are gone.
Status take_stored_folder_keys(SyncKeys& keys);

enum class KeysChange : std::uint8_t { Keep, Save };
// Receives a copy of the current keys (none when there are none yet).
using SyncKeysChange = std::function<Result<KeysChange>(std::optional<SyncKeys>&)>;
// Lock, load, change, save. An error of the load, the change or the save
// leaves file and cache as they were; Save with no keys writes nothing.
Status modify_sync_keys(const SyncKeysChange& change);
// Writes the keys as they stand (vault creation, rotation, recovery).
Status save_sync_keys(const SyncKeys& keys);

// Never fails: no file, an unreadable one or one not holding 32 bytes give
// none, and nothing is cached.
std::optional<Key32> load_entity_key();

// The replaced key is zeroed.
void insert_folder_key(std::map<std::string, Key32>& folders, std::string_view folder_id, const Key32& key);
// The taken key is zeroed; false when there was none.
bool remove_folder_key_entry(std::map<std::string, Key32>& folders, std::string_view folder_id);
bool drop_folder_key(SyncKeys& keys, std::string_view folder_id);
// `key` becomes the folder's key; a different key it had moves to the former
// keys, and `key` leaves them. False when the folder had this key already.
bool replace_folder_key(SyncKeys& keys, std::string_view folder_id, const Key32& key);
// `key` joins the folder's former keys unless the folder holds it already;
// false when it did.
bool add_former_folder_key(SyncKeys& keys, std::string_view folder_id, const Key32& key);

// This device's X25519 secret, the keychain's "sync-device-key", created on
// first use; E-APP-04 when the keychain fails.
Result<Key32> load_sync_device_key();

// The app lock's steps: the cached keys zeroed and forgotten; the cached
// entity key zeroed in place and forgotten.
void drop_sync_key_cache();
void drop_entity_key_cache();

}  // namespace dovar::sync
