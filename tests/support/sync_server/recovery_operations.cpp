// The test sync server's operations of joining with the recovery words,
// renewing the recovery holder and deleting the vault, and the control that
// replaces the recovery list syncKeys answers.

#include <utility>

#include "operation_values.h"
#include "sync_server.h"

namespace dovar::test_support {

void SyncServer::set_recovery_list(const std::string& account, std::vector<RecoveryListEntry> list) {
    // While a list is set, syncKeys answers it in place of the recovery members. An empty list is
    // therefore not the same as none: it makes the answer show no recovery entry at all.
    const std::lock_guard lock(mutex_);
    accounts_[account].recovery_list = std::move(list);
}

void SyncServer::install_recovery_operations() {
    operations_["mutation($input: SyncKeyInput!) { joinVault(input: $input) { id } }"] =
        [](SyncServer& self, const SyncCaller& caller, const json::Value& variables) {
            SyncAccount& a = self.account_locked(caller.account);
            if (!a.vault) return GraphqlAnswer::fail("NO_VAULT", "no vault");
            const json::Value* input = variables.find("input");
            const auto kind = text_of(input, "holderKind");
            const auto id = text_of(input, "holderId");
            const auto key = text_of(input, "publicKey");
            const auto wrapped = text_of(input, "wrapped");
            // A device can join just as itself: the holder id must equal the caller's. A missing
            // kind compares unequal to "device" and is refused too.
            if (kind != "device" || !id || *id != caller.device || !key || !wrapped) {
                return GraphqlAnswer::fail("BAD_INPUT", "holderKind, holderId, publicKey, wrapped");
            }
            // Joining again replaces the public key of the member.
            a.members[caller.device] = SyncMember{"device", caller.device, *key, std::nullopt, std::nullopt};
            // Sets the wrapped key of the current epoch alone; keys the device holds for earlier
            // epochs remain.
            a.wrapped[caller.device][a.vault->epoch] = SyncWrappedKey{*wrapped, std::nullopt, std::nullopt};
            json::Object answer;
            answer.emplace("id", json::Value(caller.device));
            return GraphqlAnswer::ok(data_with("joinVault", json::Value(std::move(answer))));
        };

    operations_["mutation($input: SyncKeyInput!) { replaceRecovery(input: $input) }"] =
        [](SyncServer& self, const SyncCaller& caller, const json::Value& variables) {
            SyncAccount& a = self.account_locked(caller.account);
            if (!a.vault) return GraphqlAnswer::fail("NO_VAULT", "no vault");
            if (!a.members.contains(caller.device)) return GraphqlAnswer::fail("FORBIDDEN", "not a member");
            const json::Value* input = variables.find("input");
            const auto key = text_of(input, "publicKey");
            const auto wrapped = text_of(input, "wrapped");
            const auto salt = text_of(input, "salt");
            const auto params = text_of(input, "params");
            // The recovery holder has one fixed id, so a vault keeps a single one, and the salt
            // and parameters are required along with the keys.
            if (text_of(input, "holderKind") != "recovery" || text_of(input, "holderId") != "recovery" || !key ||
                !wrapped || !salt || !params) {
                return GraphqlAnswer::fail("BAD_INPUT", "holderKind, holderId, publicKey, wrapped, salt, params");
            }
            a.members["recovery"] = SyncMember{"recovery", "recovery", *key, std::nullopt, std::nullopt};
            // Assigns the whole map, unlike joinVault: wrapped keys of earlier epochs for the old
            // recovery holder disappear. With the vault at epoch 3, epoch 3 is the one entry left.
            a.wrapped["recovery"] = {{a.vault->epoch, SyncWrappedKey{*wrapped, *salt, *params}}};
            // A list set by set_recovery_list would go on hiding the new holder from syncKeys.
            a.recovery_list.reset();
            return GraphqlAnswer::ok(data_with("replaceRecovery", json::Value(true)));
        };

    operations_["mutation { deleteVault }"] = [](SyncServer& self, const SyncCaller& caller, const json::Value&) {
        SyncAccount& a = self.account_locked(caller.account);
        if (!a.vault) return GraphqlAnswer::fail("NO_VAULT", "no vault");
        if (!a.members.contains(caller.device)) return GraphqlAnswer::fail("FORBIDDEN", "not a member");
        // Resets the whole account and not just the vault: members, keys, log, blocks, pairings,
        // devices and user go as well. With no vault left, createVault is accepted again.
        a = SyncAccount{};
        return GraphqlAnswer::ok(data_with("deleteVault", json::Value(true)));
    };
}

}  // namespace dovar::test_support
