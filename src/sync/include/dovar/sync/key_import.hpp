#pragma once
// Merging the server's key answer into the local key material: the keys
// wrapped for this device (VUZ1) and the chain links (DAD1) that walk from a
// newer epoch key down to the older ones.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/state.hpp"

namespace dovar::sync {

struct WrappedKey {
    std::uint32_t epoch = 0;
    std::string wrapped;  // URL-safe base64 without padding
};

// A key wrapped for the recovery holder, with how its secret comes from the words.
struct RecoveryWrappedKey {
    std::uint32_t epoch = 0;
    std::string wrapped;
    std::optional<std::string> salt;
    std::optional<std::string> params;
};

struct VaultInfo {
    std::string id;
    std::uint32_t epoch = 0;  // the vault's current epoch
    std::string keyId;        // derive_key_id of the current key
    bool rotateRequested = false;
};

struct KeysAnswer {
    VaultInfo vault;
    std::vector<WrappedKey> keys;
    std::vector<WrappedKey> chain;  // epoch: the newer epoch of the link
    std::vector<RecoveryWrappedKey> recovery;
};

// Merges the answer into the stored keys (or into `keys` when none are
// stored yet) under the key-store mutation lock, saves once when a key was
// added, and then hands the result back in `keys`. Any error ends the import
// with nothing saved and `keys`, file and cache unchanged:
// - E-SYNC-06: another vault id;
// - the keychain's error for the device secret;
// - E-SYNC-10: no key for the vault's current epoch afterwards;
// - E-SYNC-02: bad base64 or blob, a wrong key id, an answer whose current
//   epoch lies below the newest epoch held, a blob whose header epochs are
//   not the entry's (a link of E must name E and E - 1), and a wrapped key
//   for a new epoch that no chain of links ties to an epoch already held.
//   While no epoch is held yet (creation, pairing, recovery), wrapped keys
//   are taken as they come.
Status import_vault_keys(SyncKeys& keys, const KeysAnswer& answer);

// Walks the member ids from `it` on, in ascending order, and yields the next
// one that is in `keyed` or not in `listed`; an id listed but not keyed is
// skipped. `it` ends past the yielded id.
template <class Keyed>
std::optional<std::string> next_selected_member_id(std::map<std::string, Member>::const_iterator& it,
                                                   std::map<std::string, Member>::const_iterator end,
                                                   const std::map<std::string, Keyed>& keyed,
                                                   std::span<const std::string> listed) {
    for (; it != end; ++it) {
        const std::string& id = it->first;
        bool is_listed = false;
        for (const auto& l : listed) {
            if (l == id) {
                is_listed = true;
                break;
            }
        }
        if (keyed.contains(id) || !is_listed) return (it++)->first;
    }
    return std::nullopt;
}

}  // namespace dovar::sync
