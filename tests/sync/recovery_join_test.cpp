// Joining with the recovery words and renewing them, through the
// dispatcher, against the test sync server. This installation plays the
// joining device "device-2" after it left the vault.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "dovar/commands/recovery_commands.hpp"
#include "dovar/commands/sync_commands.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/sync/recovery/join.hpp"
#include "dovar/sync/recovery/material.hpp"
#include "dovar/sync/recovery/words.hpp"
#include "dovar/sync/wipe.hpp"
#include "../commands/commands_support.h"
#include "../support/call_log.h"
#include "apply_fixture.h"
#include "engine_fixture.h"

namespace dovar::sync_test {
namespace {

using commands::testing::answer_of;
using commands::testing::json_string;
using platform::CommandAnswer;

// Argon2id at its smallest: the tests make many recovery entries.
constexpr std::string_view kCheapParams = R"({"memoryKiB":8,"iterations":1,"parallelism":1})";

// The separator goes in front of a word once `out` holds text, so there is none at either end: "a"
// and "b" with ", " give "a, b". Callers pass another separator to imitate how a person might type
// the words.
std::string joined(const std::vector<std::string>& words, std::string_view separator = " ") {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : std::string(separator)) + w;
    return out;
}

// A recovery entry of the vault key for a recovery key, as a vault holds it.
test_support::RecoveryListEntry entry_for(const Key32& recovery_key, std::uint32_t epoch, const Key32& vault_key,
                                          std::string salt_text, std::string params = std::string(kCheapParams)) {
    // The derivation uses these 16 bytes whatever `salt_text` says. That text is merely what the
    // entry publishes, so an entry opens on joining when its text decodes to the same bytes.
    const std::array<std::uint8_t, 16> salt = [] {
        std::array<std::uint8_t, 16> s{};
        s.fill(0xFF);
        return s;
    }();
    // The cost comes from kCheapParams and not from the `params` argument, which is only stored as
    // text. A caller can thus publish other parameters without changing the wrap; the words open
    // it if the published text yields the same three numbers.
    auto secret = sync::derive_recovery_secret(recovery_key, salt, *sync::read_argon2_params(kCheapParams));
    EXPECT_TRUE(secret.has_value());
    auto pub = sync::x25519_public_key(*secret);
    // The vault key is sealed to the public key of the derived secret, so opening it takes the
    // secret that the words and salt lead back to. The 1 is fixed and does not follow `epoch`,
    // which is just the number the entry is listed under.
    auto wrapped = sync::wrap_key_for_holder(vault_key, 1, as_bytes(std::string_view("vault-1")), *pub);
    EXPECT_TRUE(wrapped.has_value());
    return {epoch, sync::encode_sync_base64(*wrapped), sync::encode_sync_base64(*pub), std::move(salt_text),
            std::move(params)};
}

// Lower case so that the "recovery" selection finds the suite.
class recovery_join : public EngineTest {
protected:
    // The base fixture is set up before the commands are registered. The recording handle is
    // installed last; its events are what sync_changed() counts.
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(commands::register_sync_commands(dispatcher_));
        ASSERT_TRUE(commands::register_recovery_commands(dispatcher_));
        platform::install_app_handle(handle_);
    }
    CommandAnswer call(std::string name, std::string args = "{}") {
        return answer_of(dispatcher_, std::move(name), std::move(args));
    }
    // json_string supplies the quotes around the words, which is why the surrounding literals have
    // none.
    CommandAnswer join(std::string_view words) {
        return call("sync_join_recovery", R"({"words":)" + json_string(words) + "}");
    }
    // This installation leaves the vault and comes back as another device.
    void leave_as(const std::string& device) {
        // The wipe comes first so that the new device starts without the old one's keys and state.
        // The id then has to change in two places, the caller the server assumes and the saved
        // account state, or the two sides would disagree about who is asking.
        ASSERT_TRUE(sync::wipe_local_sync_state());
        server_.default_caller.device = device;
        account::AccountState state = account::load_account_state();
        state.deviceId = device;
        ASSERT_TRUE(account::save_account_state(state));
    }
    // An answer that was not rejected comes back as "<answered ...>". That matches no error code,
    // so a failing comparison prints the JSON that was received.
    static std::string code(const CommandAnswer& a) {
        if (a.kind != CommandAnswer::Kind::Rejected) return "<answered " + a.json + ">";
        auto v = parse_json(a.json);
        return *v.find("code")->as_string();
    }
    // Counts the requests recorded so far whose body contains the name anywhere. The total keeps
    // growing during a test, so callers take it before and after a step and compare.
    std::size_t operations(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) n += r.target == "/graphql" && r.body.find(name) != std::string::npos;
        return n;
    }
    // All three must hold: no key file, no state file, and sync switched off in the settings. A
    // join that failed halfway could leave one of them behind.
    bool no_local_sync_state() const {
        return !std::filesystem::exists(sync::sync_keys_path()) && !std::filesystem::exists(sync::sync_state_path()) &&
               !storage::get_current_settings().sync.enabled;
    }
    // The events are read under the handle's own mutex. They are pairs with the event name first,
    // hence the projection. Like operations(), this is a running total to be compared before and
    // after.
    std::size_t sync_changed() {
        std::lock_guard lock(handle_->mutex);
        return static_cast<std::size_t>(std::ranges::count(handle_->events, std::string("sync-changed"),
                                                           &std::pair<std::string, std::string>::first));
    }

    commands::Dispatcher dispatcher_;
    std::shared_ptr<test_support::RecordingAppHandle> handle_ = std::make_shared<test_support::RecordingAppHandle>();
    // 16 bytes of 0xFF: "_" in the URL alphabet, "/" in the standard one.
    const std::string salt_ = std::string(21, '_') + "w";
};

TEST(recovery_commands_table, RegistersTheRecoveryCommands) {
    commands::Dispatcher d;
    ASSERT_TRUE(commands::register_recovery_commands(d));
    // The first table gives the arguments of the commands, the second the action name tied to
    // each. The names do not follow mechanically from the commands: sync_recovery_words goes with
    // "sync.recovery_show".
    commands::testing::expect_registered(
        d,
        {{"sync_recovery_words", {}},
         {"sync_recovery_check", {{"answers", commands::ArgPresence::Required}}},
         {"sync_recovery_pdf", {{"path", commands::ArgPresence::Required}}},
         {"sync_join_recovery", {{"words", commands::ArgPresence::Required}}},
         {"sync_recovery_renew", {}}},
        std::map<std::string_view, std::string_view>{{"sync_recovery_words", "sync.recovery_show"},
                                                     {"sync_recovery_check", "sync.recovery_check"},
                                                     {"sync_recovery_pdf", "sync.recovery_pdf"},
                                                     {"sync_join_recovery", "sync.join_recovery"},
                                                     {"sync_recovery_renew", "sync.recovery_renew"}});
}

TEST_F(recovery_join, ANewDeviceJoinsWithTheWordsOfANewVault) {
    // Device 1 creates the vault.
    ASSERT_TRUE(sync::wipe_local_sync_state());
    // The account is reset to its default, so sync_enable starts from an account without the
    // fixture's vault and its answer carries the words of a new one.
    server_.with_account("account-1", [](test_support::SyncAccount& a) { a = test_support::SyncAccount{}; });
    const CommandAnswer created = call("sync_enable");
    ASSERT_EQ(created.kind, CommandAnswer::Kind::Json) << created.json;
    std::vector<std::string> words;
    // The parsed value needs a name of its own: the loop walks an array inside it, which would be
    // gone if the value were a temporary.
    const json::Value created_value = parse_json(created.json);
    for (const auto& w : *created_value.find("words")->as_array()) words.push_back(*w.as_string());
    // Copied before leave_as() wipes the local keys, so that device 2's result can be compared
    // with them.
    const sync::SyncKeys first = keys();

    // Device 2 types them in capitals with commas.
    leave_as("device-2");
    std::string typed = joined(words, ", ");
    // The lambda takes an unsigned char because std::toupper is undefined for negative values.
    std::ranges::transform(typed, typed.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const CommandAnswer answer = join(typed);
    ASSERT_EQ(answer.kind, CommandAnswer::Kind::Json) << answer.json;
    // The status is built afresh after the join, so the answer has to describe the joined state
    // and not the one before it.
    EXPECT_EQ(answer.json, sync::write_sync_status(sync::build_sync_status()));
    EXPECT_NE(answer.json.find(R"({"enabled":true,)"), std::string::npos) << answer.json;
    EXPECT_NE(answer.json.find(R"("recoveryPending":false)"), std::string::npos) << answer.json;
    const sync::SyncKeys now = keys();
    EXPECT_EQ(now.vaultId, first.vaultId);
    EXPECT_EQ(now.epochs.at(1), first.epochs.at(1));
    // The joining device has just been given the words, yet it must not keep the recovery key
    // among its own keys.
    EXPECT_FALSE(now.recovery.has_value());
    sync::SyncState s;
    sync::view_sync_state([&](const sync::SyncState& st) { s = st; });
    EXPECT_TRUE(s.members.contains("device-2"));
    // Compared as exact text, so the order of the fields counts. These are the parameters
    // sync_enable published, not the cheap ones, and this test therefore pays for derivations with
    // 65536 KiB, or 64 MiB.
    EXPECT_EQ(s.recoveryParams, std::optional<std::string>(R"({"memoryKiB":65536,"iterations":3,"parallelism":1})"));
    bool member = false;
    server_.with_account("account-1", [&](test_support::SyncAccount& a) {
        // The server must know the device as a member and also hold the vault key wrapped for it
        // at epoch 1. Membership is tested first because the subscript would insert an empty entry
        // for an unknown device.
        member = a.members.contains("device-2") && a.wrapped["device-2"].contains(1);
    });
    EXPECT_TRUE(member);
    const auto actions = test_support::ui_actions(folder_.data() / "diagnose");
    EXPECT_EQ(actions.back(), "sync.join_recovery");
}

TEST_F(recovery_join, TheWordsAndTheRecoveryEntry) {
    const Key32 recovery_key = filled_key(0x31);
    const std::string words = joined(sync::recovery_words_from_key(recovery_key));
    std::vector<std::string> swapped = sync::recovery_words_from_key(recovery_key);
    std::swap(swapped[0], swapped[1]);
    // `good` and `other` wrap the same vault key and differ in the recovery key alone, so `other`
    // is a well-formed entry that the typed words cannot open.
    const auto good = [&](std::uint32_t epoch = 1) { return entry_for(recovery_key, epoch, vault_key_, salt_); };
    const auto other = [&](std::uint32_t epoch) { return entry_for(filled_key(0x32), epoch, vault_key_, salt_); };
    // Replaces the published salt and leaves the wrap intact, so a failure is due to the salt
    // text. A nullopt means the entry has no salt at all.
    auto with_salt = [&](std::optional<std::string> salt) {
        auto e = good();
        e.salt = std::move(salt);
        return std::vector{e};
    };
    // `arrange` runs after a good recovery list has been set, so a row changes just the thing it
    // is about.
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::string typed;
        std::string code;         // "" for a successful join
        bool asks_server;         // syncKeys before the failure
    };
    // E-SYNC-03 covers wrong words, an empty list, a malformed salt or parameters, and a wrap that
    // does not open. E-SYNC-02 is for a missing salt and for parameters that are readable but out
    // of bounds, and E-SYNC-06 for an account without a vault. The two rows with bad words must
    // fail locally; the others have to reach syncKeys first.
    const std::vector<Row> rows = {
        {"swapped words: the checksum, before any request", [] {}, joined(swapped), "E-SYNC-03", false},
        {"23 words", [] {}, words.substr(0, words.rfind(' ')), "E-SYNC-03", false},
        {"no vault, after decoding", [&] { server_.with_account("account-1", [](auto& a) { a.vault.reset(); }); },
         words, "E-SYNC-06", true},
        {"an empty recovery list", [&] { server_.set_recovery_list("account-1", {}); }, words, "E-SYNC-03", true},
        {"no salt", [&] { server_.set_recovery_list("account-1", with_salt(std::nullopt)); }, words, "E-SYNC-02", true},
        {"salt not base64", [&] { server_.set_recovery_list("account-1", with_salt("*salt*")); }, words, "E-SYNC-03",
         true},
        {"salt padded", [&] { server_.set_recovery_list("account-1", with_salt(salt_ + "==")); }, words, "E-SYNC-03",
         true},
        {"salt in the standard alphabet",
         [&] { server_.set_recovery_list("account-1", with_salt(std::string(21, '/') + "w")); }, words, "E-SYNC-03",
         true},
        {"parameters without parallelism",
         [&] {
             auto e = good();
             e.params = R"({"memoryKiB":8,"iterations":1})";
             server_.set_recovery_list("account-1", {e});
         },
         words, "E-SYNC-03", true},
        {"parameters beyond the bounds",
         [&] {
             auto e = good();
             // About 977 MiB. The text is complete and well formed, unlike in the row before, so
             // it is refused for its size and gets a different code.
             e.params = R"({"memoryKiB":1000000,"iterations":1,"parallelism":1})";
             server_.set_recovery_list("account-1", {e});
         },
         words, "E-SYNC-02", true},
        {"a wrap for other words", [&] { server_.set_recovery_list("account-1", {other(1)}); }, words, "E-SYNC-03",
         true},
        {"epochs 1, 3, 3: the later 3", [&] { server_.set_recovery_list("account-1", {other(1), other(3), good(3)}); },
         words, "", true},
        {"the array form of the parameters",
         [&] {
             auto e = good();
             // The same numbers as kCheapParams: 8 KiB, one iteration, parallelism 1. The wrap was
             // derived with those, so the join succeeds only if the array is read to the same
             // cost.
             e.params = "[8,1,1]";
             server_.set_recovery_list("account-1", {e});
         },
         words, "", true},
    };
    // Counting starts at 2 and goes up per row, so no row reuses the device id of an earlier one.
    int n = 2;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        leave_as("device-" + std::to_string(n++));
        join_vault();  // the vault as device 1 left it, without keys here
        // join_vault() also puts keys on this installation; they are wiped here so that the
        // recovery words are the only way back in. The good list follows, then the row's own
        // change, which would be overwritten if it came earlier.
        ASSERT_TRUE(sync::wipe_local_sync_state());
        server_.set_recovery_list("account-1", {good()});
        row.arrange();
        // Both totals are taken after the arranging, so that requests made while setting up do not
        // count as the join's.
        const auto keys_asked = operations("syncKeys");
        const auto joins = operations("joinVault");
        const CommandAnswer answer = join(row.typed);
        if (row.code.empty()) {
            EXPECT_EQ(answer.kind, CommandAnswer::Kind::Json) << answer.json;
            // With entries other(1), other(3), good(3) only the third opens. Choosing epoch 1 or
            // the first entry for epoch 3 would fail, so success shows that the highest epoch wins
            // and, within it, the later entry.
            EXPECT_EQ(keys().epochs.at(1), vault_key_);
        } else {
            EXPECT_EQ(code(answer), row.code);
            EXPECT_TRUE(no_local_sync_state());
            // A join that fails on the words or the recovery entry must stop before it asks the
            // server to add the device.
            EXPECT_EQ(operations("joinVault"), joins);
        }
        EXPECT_EQ(operations("syncKeys") > keys_asked, row.asks_server);
    }
}

TEST_F(recovery_join, AFailedJoinLeavesNoLocalState) {
    const Key32 recovery_key = filled_key(0x31);
    leave_as("device-2");
    server_.set_recovery_list("account-1", {entry_for(recovery_key, 1, vault_key_, salt_)});
    // The words and the entry are valid, so the join gets as far as the mutation and is refused
    // there. By then the vault key has been opened, which makes this the case where leftovers on
    // disk would be likeliest.
    server_.on_operation(std::string(sync::kJoinVaultMutation),
                         [](auto&, const auto&, const auto&) { return test_support::GraphqlAnswer::fail("QUOTA"); });
    EXPECT_EQ(code(join(joined(sync::recovery_words_from_key(recovery_key)))), "E-SYNC-05");
    EXPECT_TRUE(no_local_sync_state());
    // Words that are no text never reach the body.
    const CommandAnswer not_text = call("sync_join_recovery", R"({"words":24})");
    EXPECT_EQ(not_text.kind, CommandAnswer::Kind::Rejected);
    EXPECT_NE(not_text.json.find("words"), std::string::npos) << not_text.json;
}

TEST_F(recovery_join, RenewalReplacesTheRecoveryHolder) {
    // The vault's current words: an entry for this key.
    const Key32 old_key = filled_key(0x31);
    server_.set_recovery_list("account-1", {entry_for(old_key, 1, vault_key_, salt_)});
    const auto changed = sync_changed();
    const CommandAnswer renewed = call("sync_recovery_renew");
    ASSERT_EQ(renewed.kind, CommandAnswer::Kind::Json) << renewed.json;
    std::vector<std::string> words;
    const json::Value renewed_value = parse_json(renewed.json);
    // The renewal answers with a bare array, whereas sync_enable puts its words in a "words"
    // member.
    ASSERT_TRUE(renewed_value.as_array() != nullptr);
    for (const auto& w : *renewed_value.as_array()) words.push_back(*w.as_string());
    ASSERT_EQ(words.size(), 24u);
    auto decoded = sync::recovery_key_from_words(joined(words));
    ASSERT_TRUE(decoded.has_value());
    // Decoding the returned words must give the recovery key stored on this device, so what the
    // user writes down and what is kept cannot differ.
    EXPECT_EQ(*decoded, keys().recovery.value_or(Key32{}));
    EXPECT_GT(sync_changed(), changed);
    sync::SyncState s;
    sync::view_sync_state([&](const sync::SyncState& st) { s = st; });
    std::string server_key;
    // The server's public key is copied out here to be compared with the local member record: both
    // sides must name the same new holder.
    server_.with_account("account-1",
                         [&](test_support::SyncAccount& a) { server_key = a.members.at("recovery").publicKey; });
    ASSERT_TRUE(s.members.contains("recovery"));
    EXPECT_EQ(s.members.at("recovery").publicKey, server_key);
    EXPECT_EQ(s.members.at("recovery").holderKind, "recovery");
    // Exact equality works because the test clock still shows the time at which the renewal ran.
    EXPECT_EQ(s.members.at("recovery").addedMs, clock_.now_ms());
    std::vector<std::string> journal;
    for (const auto& e : sync::snapshot_sync_journal()) journal.push_back(sync::journal_key(e.kind, e.object));
    // The replaced member must also be in the sync journal, under its kind and object joined as
    // "member:recovery".
    EXPECT_NE(std::ranges::find(journal, "member:recovery"), journal.end());

    // The old words open nothing now, the new ones do.
    leave_as("device-2");
    const auto asked = operations("syncKeys");
    const auto joins = operations("joinVault");
    // The old words are still well formed, so they pass the checksum and the server is asked for
    // the keys. They fail only when the new wrap does not open, before any joinVault.
    EXPECT_EQ(code(join(joined(sync::recovery_words_from_key(old_key)))), "E-SYNC-03");
    EXPECT_GT(operations("syncKeys"), asked);
    EXPECT_EQ(operations("joinVault"), joins);
    // No wipe is needed between the two attempts: the failed one left nothing that could hinder
    // the next.
    const CommandAnswer with_new = join(joined(words));
    EXPECT_EQ(with_new.kind, CommandAnswer::Kind::Json) << with_new.json;

    // Without keys there is nothing to renew.
    ASSERT_TRUE(sync::wipe_local_sync_state());
    EXPECT_EQ(code(call("sync_recovery_renew")), "E-SYNC-06");
}

TEST_F(recovery_join, ARenewalWhoseSaveFailsIsMendedByRenewingAgain) {
    // Gives an empty text when the account has no recovery member, so the same helper serves to
    // check that one exists and to compare its key.
    auto server_recovery_key = [&] {
        std::string key;
        server_.with_account("account-1", [&](test_support::SyncAccount& a) {
            if (a.members.contains("recovery")) key = a.members.at("recovery").publicKey;
        });
        return key;
    };
    // A directory where the keys' temporary file goes: the save fails after
    // the server took the new material.
    const auto blocker = sync::sync_keys_path().replace_extension("tmp");
    // The child "x" keeps the directory from being empty, so a plain remove or a rename of a file
    // onto it cannot clear the way.
    std::filesystem::create_directories(blocker / "x");
    const CommandAnswer failed = call("sync_recovery_renew");
    EXPECT_EQ(failed.kind, CommandAnswer::Kind::Rejected) << failed.json;
    EXPECT_FALSE(server_recovery_key().empty());
    // The two sides now differ: the server has a recovery holder whose key this device did not
    // save, and the caller got a rejection instead of words.
    EXPECT_FALSE(keys().recovery.has_value());

    // Clears the path so that the second save can succeed; remove_all is needed because the
    // directory has content.
    std::filesystem::remove_all(blocker);
    const CommandAnswer mended = call("sync_recovery_renew");
    ASSERT_EQ(mended.kind, CommandAnswer::Kind::Json) << mended.json;
    std::vector<std::string> words;
    const json::Value value = parse_json(mended.json);
    for (const auto& w : *value.as_array()) words.push_back(*w.as_string());
    // After the second renewal the words, the locally stored key and, below, the member records on
    // both sides must agree again. The device gets there without having kept anything of the first
    // attempt's recovery key.
    EXPECT_EQ(*sync::recovery_key_from_words(joined(words)), keys().recovery.value_or(Key32{}));
    sync::SyncState s;
    sync::view_sync_state([&](const sync::SyncState& st) { s = st; });
    EXPECT_EQ(s.members.at("recovery").publicKey, server_recovery_key());
}

}  // namespace
}  // namespace dovar::sync_test
