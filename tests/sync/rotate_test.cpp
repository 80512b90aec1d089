// Key rotation against the test sync server: who gets the new key, the
// chain link back to the old one, and what stays untouched on failure.

#include <gtest/gtest.h>

#include <limits>

#include "dovar/common/random.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/sync/client/keys_answer.hpp"
#include "dovar/sync/engine/rotate.hpp"
#include "dovar/sync/key_import.hpp"
#include "dovar/sync/rekey.hpp"
#include "engine_fixture.h"

namespace dovar::sync_test {
namespace {

// A holder other than this device, with a key pair of its own.
struct Holder {
    // Has to stay declared before public_text, whose initializer reads it: members are initialized
    // in declaration order.
    Key32 secret = random_key32();
    std::string public_text = sync::encode_sync_base64(*sync::x25519_public_key(secret));
};

// The tests set up members on the server and in the local state, rotate, and then read the request
// the server recorded. The fixture starts this device as device-1 in vault-1 with a single held
// epoch, 1, so a first rotation leads to epoch 2.
class vault_rotate : public EngineTest {
protected:
    // Works on a copy of the held keys, which rotate_vault_key extends with the new epoch.
    // rotated_ takes that copy after a success; after a failure it still holds the set from the
    // last successful call.
    Result<std::uint32_t> rotate(sync::RemovedHolders removed = {}) {
        sync::SyncKeys k = keys();
        auto result = run_task(sync::rotate_vault_key(k, std::move(removed)));
        if (result) rotated_ = k;
        return result;
    }
    // The input of the last rotateVault request.
    json::Value sent_input() const {
        // Stays a default value if no request matches. Later matches overwrite earlier ones, so a
        // test can rotate several times and look at the latest input.
        json::Value input;
        for (const auto& r : server_.requests()) {
            // The operation is found by its name in the raw body, since the member list is asked
            // for at the same /graphql target.
            if (r.target != "/graphql" || r.body.find("rotateVault") == std::string::npos) continue;
            auto body = json::parse_value(r.body);
            if (body && body->find("variables") != nullptr) input = *body->find("variables")->find("input");
        }
        return input;
    }
    // Keeps the order in which the entries were sent, so comparing the result checks order and
    // repeats as well as membership.
    static std::vector<std::string> entry_ids(const json::Value& input) {
        std::vector<std::string> ids;
        for (const json::Value& e : *input.find("keys")->as_array()) ids.push_back(*e.find("holderId")->as_string());
        return ids;
    }
    // The pointer leads into input, so the caller has to keep that value alive; the tests hold it
    // in a local for this reason. Null if no entry has the id.
    static const json::Value* entry_of(const json::Value& input, std::string_view id) {
        for (const json::Value& e : *input.find("keys")->as_array()) {
            if (*e.find("holderId")->as_string() == id) return &e;
        }
        return nullptr;
    }
    // Changes the server's list alone. Another holder also needs a matching entry through
    // local_members before a rotation gives it the key.
    void server_member(std::string kind, std::string id, std::string key, std::optional<std::string> name = {}) {
        server_.add_member("account-1", test_support::SyncMember{std::move(kind), std::move(id), std::move(key),
                                                                 std::move(name), {}},
                           1, "w");
    }
    // Replaces the whole local map instead of adding to it. A failing ASSERT_TRUE in here returns
    // from this helper, not from the test that called it.
    void local_members(std::map<std::string, sync::Member> members) {
        ASSERT_TRUE(sync::modify_sync_state([&](sync::SyncState& s) -> Result<sync::StateChange> {
            s.members = members;
            return sync::StateChange::Save;
        }));
    }
    // Copies the state out of the callback, so the result can be used after the view has ended.
    sync::SyncState state() const {
        sync::SyncState s;
        sync::view_sync_state([&](const sync::SyncState& v) { s = v; });
        return s;
    }
    // The new key as a holder's secret unwraps it from its entry.
    static std::optional<Key32> unwrap(const json::Value& entry, const Key32& secret, std::uint32_t epoch = 2) {
        // Three things end in nullopt: text that does not decode, a blob that this secret and
        // vault id do not open, and a key of another epoch. The default epoch 2 fits a first
        // rotation from epoch 1; for a later one the number has to be passed.
        auto blob = sync::decode_sync_base64(*entry.find("wrapped")->as_string());
        if (!blob) return std::nullopt;
        auto key = sync::unwrap_key_for_device(*blob, secret, as_bytes(std::string_view("vault-1")));
        if (!key || key->epoch != epoch) return std::nullopt;
        return key->key;
    }
    std::string own_key_text() const { return *sync::device_public_key_text(); }

    // Filled by rotate() after a success: the old epochs and the new one, to compare with what the
    // holders unwrap.
    sync::SyncKeys rotated_;
};

TEST_F(vault_rotate, TheNewKeyGoesToTrustedMembersWithUsableKeysOnly) {
    Holder b, changed, recovery;
    const std::string padded = b.public_text + "=";
    // Bytes whose text has "-" in the URL-safe alphabet, so "+" in the standard one.
    std::vector<std::uint8_t> plus_bytes;
    // FB EF BE is 111110 four times in groups of six bits, and 62 is "-" in the URL-safe alphabet.
    // The 32 bytes are ten such groups and a rest of FB EF, which gives 42 times "-" and a final
    // "8".
    for (int i = 0; i < 32; ++i) plus_bytes.push_back(std::array<std::uint8_t, 3>{0xFB, 0xEF, 0xBE}[i % 3]);
    std::string standard = sync::encode_sync_base64(plus_bytes);
    // Without a "-" the replacement below would change nothing, and the "standard" case would hold
    // an ordinary usable key.
    ASSERT_NE(standard.find('-'), std::string::npos);
    std::ranges::replace(standard, '-', '+');
    std::ranges::replace(standard, '_', '/');
    struct Case {
        std::string id;
        std::string server_key;
        std::optional<std::string> local_key;  // none: not a local member
        bool gets_key;
    };
    // For "padded", "standard" and "short" the server and the local entry hold the same text, so a
    // mismatch cannot be what excludes them: the form of the key has to be. "changed" is the
    // reverse, two well-formed keys that differ. "short" encodes 31 bytes, one less than a key.
    const std::vector<Case> cases = {
        {"b", b.public_text, b.public_text, true},
        {"changed", changed.public_text, b.public_text, false},  // a key the local entry does not hold
        {"stranger", changed.public_text, std::nullopt, false},  // listed but never accepted
        {"padded", padded, padded, false},                       // does not decode
        {"standard", standard, standard, false},
        {"short", sync::encode_sync_base64(std::vector<std::uint8_t>(31, 7)),
         sync::encode_sync_base64(std::vector<std::uint8_t>(31, 7)), false},
        {"recovery", recovery.public_text, recovery.public_text, true},
    };
    std::map<std::string, sync::Member> local;
    // This device is not among the cases, because the fixture already lists it on the server. Its
    // local entry is needed for the member count at the end.
    local.emplace("device-1", sync::Member{"device", own_key_text(), "Laptop", 1});
    for (const Case& c : cases) {
        const std::string kind = c.id == "recovery" ? "recovery" : "device";
        // "b" alone has a name on the server, so the request can be checked both for a name passed
        // on and for a null one.
        server_member(kind, c.id, c.server_key, c.id == "b" ? std::optional<std::string>("Phone") : std::nullopt);
        if (c.local_key) local.emplace(c.id, sync::Member{kind, *c.local_key, "", 1});
    }
    local_members(local);

    auto epoch = rotate();
    ASSERT_TRUE(epoch.has_value()) << epoch.error().code;
    EXPECT_EQ(*epoch, 2u);
    const json::Value input = sent_input();
    std::vector<std::string> expected{"b", "device-1", "recovery"};  // the server's order
    EXPECT_EQ(entry_ids(input), expected);
    // Being passed over is not being removed: the five holders that get no key do not show up
    // here, and they keep their place in the local list.
    EXPECT_TRUE(input.find("remove")->as_array()->empty());
    EXPECT_EQ(input.find("fromEpoch")->as_number()->u, 1u);

    const Key32 new_key = rotated_.epochs.at(2);
    EXPECT_EQ(*input.find("keyId")->as_string(), *sync::derive_key_id(new_key));
    // Opening the entry with the holder's own secret shows that it was wrapped for that holder's
    // public key. A failed unwrap gives nullopt, which never equals the key, so it fails the check
    // too.
    EXPECT_EQ(unwrap(*entry_of(input, "b"), b.secret), new_key);
    EXPECT_EQ(unwrap(*entry_of(input, "recovery"), recovery.secret), new_key);
    EXPECT_EQ(unwrap(*entry_of(input, "device-1"), *sync::load_sync_device_key()), new_key);
    EXPECT_EQ(*entry_of(input, "b")->find("name")->as_string(), "Phone");
    EXPECT_TRUE(entry_of(input, "recovery")->find("name")->is_null());
    // The state holds no recovery salt: both stay null.
    EXPECT_TRUE(entry_of(input, "recovery")->find("salt")->is_null());
    EXPECT_TRUE(entry_of(input, "recovery")->find("params")->is_null());

    // Stored: the key file, the epoch, the activity. Every local member is
    // still listed, so none is dropped.
    EXPECT_EQ(keys().epochs.size(), 2u);
    EXPECT_EQ(keys().epochs.at(2), new_key);
    EXPECT_EQ(state().epoch, 2u);
    // Seven members: device-1 and the six cases with a local key. "stranger" must not have been
    // added by the rotation.
    EXPECT_EQ(state().members.size(), local.size());
    bool recorded = false;
    ASSERT_TRUE(storage::view_activity_log_cached([&](const storage::ActivityLogEntries& entries) {
        for (const auto& e : entries) {
            // Or-ing keeps an earlier hit when other activities follow in the log.
            recorded |= e.kind == storage::ActivityKind::sync_enabled && e.success && e.detail == "key_rotated";
        }
    }));
    EXPECT_TRUE(recorded);
    EXPECT_EQ(sync::current_sync_progress(), (sync::SyncProgress{"idle", 1, 1}));
}

TEST_F(vault_rotate, AKeyTheServerListsForThisDeviceIsIgnored) {
    Holder server_own;
    // The server answers its own key under this device's id (the fixture's
    // member entry is replaced).
    server_member("device", "device-1", server_own.public_text);
    // The local entry agrees with the server's wrong key, so comparing the two would not expose
    // it. The right key can come only from the device's own key pair.
    local_members({{"device-1", sync::Member{"device", server_own.public_text, "", 1}}});
    ASSERT_TRUE(rotate());
    const json::Value input = sent_input();
    ASSERT_EQ(entry_ids(input), std::vector<std::string>{"device-1"});
    const json::Value& own = *entry_of(input, "device-1");
    EXPECT_EQ(*own.find("publicKey")->as_string(), own_key_text());
    // The secret behind the listed key must not open the entry, even though both member lists name
    // that key for this device.
    EXPECT_FALSE(unwrap(own, server_own.secret));
    EXPECT_EQ(unwrap(own, *sync::load_sync_device_key()), rotated_.epochs.at(2));
}

TEST_F(vault_rotate, ARemovedHolderIsLeftOutListedAndDropped) {
    Holder b, c;
    server_member("device", "b", b.public_text);
    server_member("device", "c", c.public_text);
    // Three fates in one rotation: "b" stays, "c" is removed by the caller, "gone" is known
    // locally but not on the server. This device is not in the local map and still gets its entry.
    local_members({{"b", sync::Member{"device", b.public_text, "", 1}},
                   {"c", sync::Member{"device", c.public_text, "", 1}},
                   {"gone", sync::Member{"device", c.public_text, "", 1}}});
    ASSERT_TRUE(rotate({{"device", "c"}}));
    const json::Value input = sent_input();
    EXPECT_EQ(entry_ids(input), (std::vector<std::string>{"b", "device-1"}));
    const json::Array& remove = *input.find("remove")->as_array();
    ASSERT_EQ(remove.size(), 1u);
    EXPECT_EQ(*remove[0].find("holderKind")->as_string(), "device");
    EXPECT_EQ(*remove[0].find("holderId")->as_string(), "c");
    // Dropped: the removed one and the one the server no longer lists; both journaled.
    const auto members = state().members;
    EXPECT_TRUE(members.contains("b"));
    EXPECT_FALSE(members.contains("c"));
    EXPECT_FALSE(members.contains("gone"));
    std::set<std::string> journaled;
    for (const auto& e : sync::snapshot_sync_journal()) {
        // The set drops order and repeats, so the comparison below asks just which members were
        // journaled; "b" among them would fail it.
        if (e.kind == storage::ObjectKind::Member) journaled.insert(e.object);
    }
    EXPECT_EQ(journaled, (std::set<std::string>{"c", "gone"}));
    // Starts as true so that the check fails if the callback never runs.
    bool on_server = true;
    server_.with_account("account-1", [&](test_support::SyncAccount& a) { on_server = a.members.contains("c"); });
    EXPECT_FALSE(on_server);
}

TEST_F(vault_rotate, RecoverySaltAndParamsGoTogetherOrNotAtAll) {
    Holder recovery;
    server_member("recovery", "recovery", recovery.public_text);
    struct Case {
        std::optional<std::string> salt, params;
        bool sent;
    };
    // A salt without params, or params without a salt, must be sent as two nulls, not as half a
    // pair. The case with neither is covered by the first test.
    for (const Case& c : std::vector<Case>{{"salt", "params", true}, {"salt", std::nullopt, false},
                                           {std::nullopt, "params", false}}) {
        ASSERT_TRUE(sync::modify_sync_state([&](sync::SyncState& s) -> Result<sync::StateChange> {
            // Set anew for each case, since the rotations build on one another: the three passes
            // go through epochs 2, 3 and 4 of the same vault.
            s.members = {{"recovery", sync::Member{"recovery", recovery.public_text, "", 1}}};
            s.recoverySalt = c.salt;
            s.recoveryParams = c.params;
            return sync::StateChange::Save;
        }));
        ASSERT_TRUE(rotate());
        const json::Value input = sent_input();
        const json::Value* entry = entry_of(input, "recovery");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->find("salt")->is_null(), !c.sent);
        EXPECT_EQ(entry->find("params")->is_null(), !c.sent);
        if (c.sent) EXPECT_EQ(*entry->find("params")->as_string(), "params");
    }
}

TEST_F(vault_rotate, TheLinkOpensThroughTheKeyImport) {
    // Held epochs 1 to 3; the vault at 3.
    sync::SyncKeys k = keys();
    // The extra epochs get known keys, so the test can later tell whether the link really yields
    // epoch 3 and not some other key.
    k.epochs.emplace(2, filled_key(2));
    k.epochs.emplace(3, filled_key(3));
    ASSERT_TRUE(sync::save_sync_keys(k));
    // The server has to stand at the newest held epoch, or the rotation ends with E-SYNC-09 as it
    // does for a device that fell behind.
    server_.with_account("account-1", [](test_support::SyncAccount& a) { a.vault->epoch = 3; });
    auto epoch = rotate();
    ASSERT_TRUE(epoch.has_value()) << epoch.error().code;
    EXPECT_EQ(*epoch, 4u);
    const json::Value input = sent_input();
    EXPECT_EQ(input.find("fromEpoch")->as_number()->u, 3u);
    auto link = sync::decode_sync_base64(*input.find("chain")->as_string());
    ASSERT_TRUE(link.has_value());
    // Has to stop the test on a shorter link, because the header comparison below reads twelve
    // bytes from its start.
    ASSERT_EQ(link->size(), 72u);
    // Four letters, then the new epoch 4 and the old epoch 3 as 32-bit numbers with the high byte
    // first. The remaining 60 of the 72 bytes are tested by the import below.
    const std::vector<std::uint8_t> header{'D', 'A', 'D', '1', 0, 0, 0, 4, 0, 0, 0, 3};
    EXPECT_EQ(std::vector<std::uint8_t>(link->begin(), link->begin() + 12), header);

    // A device that holds only the new key walks down the chain.
    sync::KeysAnswer answer;
    answer.vault = sync::VaultInfo{"vault-1", 4, *input.find("keyId")->as_string(), false};
    // The answer offers a wrapped key for epoch 4 alone. Epoch 3 can then be reached only through
    // the chain link, which is filed under the newer epoch.
    answer.keys.push_back({4, *entry_of(input, "device-1")->find("wrapped")->as_string()});
    answer.chain.push_back({4, *input.find("chain")->as_string()});
    sync::SyncKeys fresh;
    fresh.vaultId = "vault-1";
    // The keys held so far, epoch 3 among them, have to be gone before the import, or they could
    // stand in for what the link should deliver.
    reset_sync_side();
    std::filesystem::remove(sync::sync_keys_path());
    ASSERT_TRUE(sync::import_vault_keys(fresh, answer));
    ASSERT_TRUE(fresh.epochs.contains(3));
    EXPECT_EQ(fresh.epochs.at(3), filled_key(3));
    EXPECT_EQ(fresh.epochs.at(4), rotated_.epochs.at(4));
}

TEST_F(vault_rotate, FailuresChangeNothingLocally) {
    const auto keys_file = sync::sync_keys_path();
    const auto state_file = sync::sync_state_path();
    // Both files are read before the first failure, so the one comparison at the end covers both
    // failed rotations.
    const std::string keys_before = file_bytes(keys_file);
    const std::string state_before = file_bytes(state_file);

    // Another device rotated first: the server's epoch moved on.
    server_.with_account("account-1", [](test_support::SyncAccount& a) { a.vault->epoch = 2; });
    auto stale = rotate();
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().code, "E-SYNC-09");
    // The member list fails.
    server_.fail_graphql("FORBIDDEN", "no");
    auto forbidden = rotate();
    ASSERT_FALSE(forbidden.has_value());
    EXPECT_EQ(forbidden.error().code, "E-SYNC-10");
    EXPECT_EQ(file_bytes(keys_file), keys_before);
    EXPECT_EQ(file_bytes(state_file), state_before);
    EXPECT_EQ(keys().epochs.size(), 1u);
}

TEST_F(vault_rotate, NothingIsSentWithoutANextEpoch) {
    struct Case {
        std::optional<std::uint32_t> held;
        std::string code;
    };
    // 4294967295 is the largest epoch the type holds; adding one would wrap to 0. With no held
    // epoch there is nothing to rotate from. The two cases have different codes.
    for (const Case& c : std::vector<Case>{{std::numeric_limits<std::uint32_t>::max(), "E-SYNC-08"},
                                           {std::nullopt, "E-SYNC-06"}}) {
        sync::SyncKeys k = keys();
        k.epochs.clear();
        if (c.held) k.epochs.emplace(*c.held, filled_key(9));
        const std::size_t before = server_.requests().size();
        // Called directly, because the rotate() helper would start from the fixture's keys and not
        // from the altered set.
        auto result = run_task(sync::rotate_vault_key(k, {}));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, c.code);
        // The count is unchanged, so the epoch was refused before even the member list was asked
        // for.
        EXPECT_EQ(server_.requests().size(), before);
    }
}

}  // namespace
}  // namespace dovar::sync_test
