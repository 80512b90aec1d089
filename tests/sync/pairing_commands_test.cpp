// The pairing commands through the dispatcher against the test sync server.
// This installation plays either side; the other device is the test, which
// edits the server's record the way the other device's calls would.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../commands/commands_support.h"
#include "dovar/account/session.hpp"
#include "dovar/commands/sync_commands.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/common/random.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/sync/crypto/wrap.hpp"
#include "dovar/sync/pairing/pairing.hpp"
#include "dovar/sync/wipe.hpp"
#include "engine_fixture.h"

namespace dovar::sync_test {
namespace {

using commands::testing::answer_of;
using test_support::PairingEdit;
using test_support::PairingRecord;

// Key pair of a party the test plays. The constructor draws a new random secret and derives pub
// from it, so two instances in one test stand for two different parties, and a key wrapped for pub
// opens with secret.
struct OtherKey {
    Key32 secret;
    sync::PublicKey32 pub{};
    OtherKey() {
        std::array<std::uint8_t, 32> s{};
        random_bytes(std::span<std::uint8_t>(s));
        secret = Key32(s);
        pub = *sync::x25519_public_key(secret);
    }
    // Same encoding that the record's newPublicKey and answerPublicKey hold, so the result can be
    // written into a record or compared with a stored member's publicKey.
    std::string text() const { return sync::encode_sync_base64(pub); }
};

// Fixture for both sides of a pairing. Commands run through call() and dispatcher_, while
// put_request(), change() and reveal() write straight into account-1 on the test server, so the
// next command reads what the other device would have left there.
class pairing_commands : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(commands::register_sync_commands(dispatcher_));
        // Answer keys and the pending pairing id are held outside the fixture object and would
        // outlive it. Both are cleared here and again in TearDown, so no test starts with a key or
        // id from the one before.
        sync::clear_pairing_answer_keys();
        sync::set_pending_pairing_id(std::nullopt);
    }
    void TearDown() override {
        sync::clear_pairing_answer_keys();
        sync::set_pending_pairing_id(std::nullopt);
        EngineTest::TearDown();
    }

    // {"value"} or {"code"}.
    json::Value call(std::string name, std::string args = "{}") {
        // Folds the outcome into one JSON value: a successful answer passes through as it is,
        // while a rejection becomes {"error": code}. That lets error_of() and text_of() work on
        // either without looking at the answer's kind.
        const auto a = answer_of(dispatcher_, std::move(name), std::move(args));
        auto v = json::parse_value(a.json);
        // The parse comes before the look at the kind, so a rejection whose text is not JSON
        // yields a default value and loses its code.
        if (!v) return json::Value();
        if (a.kind == platform::CommandAnswer::Kind::Rejected) {
            json::Object o;
            // A rejection without a code gives an empty error, which still differs from "<ok>". If
            // "code" is present it has to be a string, as the pointer is dereferenced directly.
            o.emplace("error", json::Value(std::string(v->find("code") ? *v->find("code")->as_string() : "")));
            return json::Value(std::move(o));
        }
        return std::move(*v);
    }
    static std::string id_args(std::string_view id) { return R"({"id":")" + std::string(id) + "\"}"; }
    // Gives "<ok>" when there is no textual "error" member. Tests that accept whichever failure
    // comes compare with EXPECT_NE against "<ok>", the others name the code.
    static std::string error_of(const json::Value& v) {
        const json::Value* e = v.find("error");
        return e && e->as_string() ? *e->as_string() : std::string("<ok>");
    }
    static std::string text_of(const json::Value& v, std::string_view key) {
        const json::Value* m = v.find(key);
        return m && m->as_string() ? *m->as_string() : std::string(m && m->is_null() ? "<null>" : "<none>");
    }

    // Another device's waiting request, as its start leaves it.
    std::string put_request(const OtherKey& key, std::string kind = "desktop", std::string holder = "device-2",
                            std::string name = "Tablet") {
        PairingRecord r;
        r.id = new_uuid_v4_text();
        r.kind = std::move(kind);
        r.name = std::move(name);
        // Only the commitment goes out at this point. The key itself stays out of the record until
        // reveal(), which is the order the protocol depends on.
        r.commitment = sync::pairing_commitment(key.pub);
        r.holderId = std::move(holder);
        // Far enough ahead that expiry plays no part unless a test moves it with
        // set_pairing_expiry.
        r.expiresAt = "2100-01-01T00:00:00Z";
        server_.with_account("account-1", [&](test_support::SyncAccount& a) { a.pairings.push_back(r); });
        return r.id;
    }
    // Returns a copy, so a test has to call it again after a command to see the new state. An
    // unknown id gives a default record, whose fields then fail the comparison.
    PairingRecord record(const std::string& id) {
        for (auto& r : server_.pairings("account-1")) {
            if (r.id == id) return r;
        }
        return {};
    }
    // Edits the stored record in place inside with_account. An id that matches nothing leaves the
    // account as it was, without a failure.
    void change(const std::string& id, const std::function<void(PairingRecord&)>& edit) {
        server_.with_account("account-1", [&](test_support::SyncAccount& a) {
            for (auto& r : a.pairings) {
                if (r.id == id) edit(r);
            }
        });
    }
    // Sets key and state together but leaves the commitment alone, so passing another key than the
    // one given to put_request() produces a mismatch.
    void reveal(const std::string& id, const OtherKey& key) {
        change(id, [&](PairingRecord& r) {
            r.newPublicKey = key.text();
            r.state = "revealed";
        });
    }
    // Works the code out from the answer key now on the server, so it has to run after
    // sync_pair_answer and follows the latest answer. The fallback text can't equal a code of six
    // digits.
    std::string expected_code(const std::string& id, const OtherKey& key) {
        auto answer = sync::decode_pairing_key(record(id).answerPublicKey);
        return answer ? sync::pairing_code(*answer, key.pub) : std::string("<no answer>");
    }
    // Copies the entries inside the callback so that tests can keep and compare them after the
    // view has ended.
    static std::vector<storage::ActivityEntry> activity_entries() {
        std::vector<storage::ActivityEntry> out;
        EXPECT_TRUE(storage::view_activity_log_cached([&](const storage::ActivityLogEntries& entries) {
            out.assign(entries.begin(), entries.end());
        }));
        return out;
    }
    static std::size_t activities(storage::ActivityKind kind) {
        return static_cast<std::size_t>(std::ranges::count(activity_entries(), kind, &storage::ActivityEntry::kind));
    }
    std::vector<std::string> actions() const { return test_support::ui_actions(folder_.data() / "diagnose"); }

    commands::Dispatcher dispatcher_;
};

// The full run on the trusted side: answer, reveal by the other device, check, approve. It then
// looks at what the approval left behind in the server record, the sync state, the journal, the
// activity log and the diagnostics.
TEST_F(pairing_commands, TheTrustedSideAnswersChecksAndApprovesOnce) {
    const OtherKey b;
    const std::string id = put_request(b);
    const json::Value answered = call("sync_pair_answer", id_args(id));
    EXPECT_EQ(text_of(answered, "code"), "<null>");
    // The pairing text belongs to the device that starts a request; the answering side gets null
    // for it.
    EXPECT_EQ(text_of(answered, "uri"), "<null>");
    EXPECT_EQ(text_of(answered, "state"), "answered");
    // Checking before the reveal is not an error. There is no second key yet to compute a code
    // from, so the code is null.
    EXPECT_EQ(text_of(call("sync_pair_check", id_args(id)), "code"), "<null>");

    reveal(id, b);
    const std::string code = expected_code(id, b);
    EXPECT_EQ(text_of(call("sync_pair_check", id_args(id)), "code"), code);
    const json::Value approved = call("sync_pair_approve", id_args(id));
    EXPECT_EQ(text_of(approved, "code"), code);
    // The view handed back shows the state read before the approval, although the server's record
    // has moved on to "approved" by then.
    EXPECT_EQ(text_of(approved, "state"), "revealed");
    EXPECT_EQ(record(id).epoch, 1u);

    // The new member, under the sync-state lock and journaled.
    std::optional<sync::Member> member;
    sync::view_sync_state([&](const sync::SyncState& s) {
        // Copies the member out so that the expectations below run after the callback has
        // returned.
        if (auto it = s.members.find("device-2"); it != s.members.end()) member = it->second;
    });
    ASSERT_TRUE(member);
    EXPECT_EQ(member->holderKind, "device");
    EXPECT_EQ(member->publicKey, b.text());
    EXPECT_EQ(member->name, "Tablet");
    EXPECT_EQ(member->addedMs, clock_.now_ms());
    EXPECT_TRUE(std::ranges::any_of(sync::snapshot_sync_journal(), [](const sync::JournalEntry& e) {
        return e.kind == storage::ObjectKind::Member && e.object == "device-2";
    }));
    const auto entries = activity_entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().kind, storage::ActivityKind::device_paired);
    EXPECT_EQ(entries.back().detail, "Tablet");

    // The wrapped key opens to the vault key with B's secret.
    auto blob = sync::decode_sync_base64(record(id).wrapped);
    ASSERT_TRUE(blob);
    // The vault id's bytes go into the unwrap next to B's secret, and they have to be the ones the
    // approval wrapped with.
    auto opened = sync::unwrap_key_for_device(*blob, b.secret, as_bytes(std::string_view("vault-1")));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->key, vault_key_);

    // Approval works once: repeating it for a request that is already approved is refused.
    EXPECT_EQ(error_of(call("sync_pair_approve", id_args(id))), "E-SYNC-04");
    const std::vector<std::string> logged = actions();
    // The refused second approval is logged as well, hence 2 for a single success.
    EXPECT_EQ(std::ranges::count(logged, "sync.pair_approve"), 2);
    EXPECT_EQ(std::ranges::count(logged, "sync.pair_answer"), 1);
}

// Each case gets its own request and key, but server, counters and process state are shared by the
// table. Several cases expect a total of 0 for approvePairingRequest, so a case that gets an
// approval sent can't be put before them.
TEST_F(pairing_commands, TrustedSideEdgeCases) {
    struct Case {
        const char* name;
        std::function<void(const std::string& id, const OtherKey& b)> run;
    };
    const Case cases[] = {
        {"a restart forgets the answer key",
         [this](const std::string& id, const OtherKey& b) {
             call("sync_pair_answer", id_args(id));
             reveal(id, b);
             // Stands for the restart: the secret half of the answer is held in memory only. The
             // server still has a proper revealed record, yet without that secret neither a code
             // nor an approval is possible.
             sync::clear_pairing_answer_keys();
             EXPECT_EQ(error_of(call("sync_pair_check", id_args(id))), "E-SYNC-04");
             EXPECT_EQ(error_of(call("sync_pair_approve", id_args(id))), "E-SYNC-04");
         }},
        {"a reject that fails still forgets the key",
         [this](const std::string& id, const OtherKey&) {
             call("sync_pair_answer", id_args(id));
             test_support::ScriptedAnswer bad;
             bad.status = 502;
             // The rejection's own request gets the 502. The check afterwards reports E-SYNC-04,
             // so the key was dropped although the server did not confirm the rejection.
             server_.script("POST /graphql", bad);
             EXPECT_NE(error_of(call("sync_pair_reject", id_args(id))), "<ok>");
             EXPECT_EQ(error_of(call("sync_pair_check", id_args(id))), "E-SYNC-04");
             EXPECT_EQ(actions().back(), "sync.pair_reject");
         }},
        {"a second answer before the reveal: the code follows the newer key; none after it",
         [this](const std::string& id, const OtherKey& b) {
             call("sync_pair_answer", id_args(id));
             const auto first_key = record(id).answerPublicKey;
             call("sync_pair_answer", id_args(id));
             const auto second_key = record(id).answerPublicKey;
             // Each answer makes a new key pair. Were the keys equal, the code comparison below
             // could not tell which of the two is in use.
             ASSERT_NE(second_key, first_key);
             reveal(id, b);
             // expected_code() reads the second key from the server, so a match shows that the
             // secret held locally was replaced along with it.
             EXPECT_EQ(text_of(call("sync_pair_check", id_args(id)), "code"), expected_code(id, b));
             // An answer sent once the key is known could be fitted to it.
             const auto answers = server_.operation_count("answerPairingRequest");
             EXPECT_EQ(error_of(call("sync_pair_answer", id_args(id))), "E-SYNC-04");
             // An unchanged count means that the answer was refused before anything was sent, not
             // turned down by the server.
             EXPECT_EQ(server_.operation_count("answerPairingRequest"), answers);
             EXPECT_EQ(record(id).answerPublicKey, second_key);
             // The refused answer must leave the held secret alone: the check still yields the
             // same code.
             EXPECT_EQ(text_of(call("sync_pair_check", id_args(id)), "code"), expected_code(id, b));
         }},
        {"commitment changed after the answer",
         [this](const std::string& id, const OtherKey&) {
             call("sync_pair_answer", id_args(id));
             // The cloud's own key, revealed under a commitment it made for it.
             const OtherKey cloud;
             // Key and commitment in the record now fit each other, so comparing just those two
             // would pass. E-SYNC-07 comes from holding on to the commitment that was read when
             // this side answered.
             change(id, [&](PairingRecord& r) { r.commitment = sync::pairing_commitment(cloud.pub); });
             reveal(id, cloud);
             EXPECT_EQ(error_of(call("sync_pair_check", id_args(id))), "E-SYNC-07");
             EXPECT_EQ(error_of(call("sync_pair_approve", id_args(id))), "E-SYNC-07");
             EXPECT_EQ(server_.operation_count("approvePairingRequest"), 0u);
         }},
        {"a capital commitment never matches and approval sends nothing",
         [this](const std::string& id, const OtherKey& b) {
             call("sync_pair_answer", id_args(id));
             reveal(id, b);
             // Key and hash value still belong together and just the letters' case changes.
             // pairing_commitment writes lowercase hex and the comparison is by exact text, so the
             // record no longer matches.
             server_.edit_pairing("account-1", id, PairingEdit::CapitalCommitment);
             EXPECT_EQ(error_of(call("sync_pair_check", id_args(id))), "E-SYNC-07");
             EXPECT_EQ(error_of(call("sync_pair_approve", id_args(id))), "E-SYNC-07");
             EXPECT_EQ(server_.operation_count("approvePairingRequest"), 0u);
         }},
        {"a later reading with another key and a commitment to it",
         [this](const std::string& id, const OtherKey& b) {
             call("sync_pair_answer", id_args(id));
             reveal(id, b);
             EXPECT_EQ(text_of(call("sync_pair_check", id_args(id)), "code"), expected_code(id, b));
             const OtherKey cloud;
             // Here the swap comes after a code was shown. The new pair is consistent in itself,
             // but the code on display was for b's key, so both check and approval refuse to go on
             // with another one.
             change(id, [&](PairingRecord& r) {
                 r.newPublicKey = cloud.text();
                 r.commitment = sync::pairing_commitment(cloud.pub);
             });
             EXPECT_EQ(error_of(call("sync_pair_check", id_args(id))), "E-SYNC-04");
             EXPECT_EQ(error_of(call("sync_pair_approve", id_args(id))), "E-SYNC-04");
             EXPECT_EQ(server_.operation_count("approvePairingRequest"), 0u);
         }},
        {"approval before a code was shown",
         [this](const std::string& id, const OtherKey& b) {
             call("sync_pair_answer", id_args(id));
             reveal(id, b);
             // The key is revealed and fits its commitment, but no check has run, so there is no
             // code that a person could have compared. Approval depends on that earlier check.
             EXPECT_EQ(error_of(call("sync_pair_approve", id_args(id))), "E-SYNC-04");
             EXPECT_EQ(server_.operation_count("approvePairingRequest"), 0u);
         }},
        {"approval before the reveal",
         [this](const std::string& id, const OtherKey&) {
             call("sync_pair_answer", id_args(id));
             // Without a revealed key there is nothing to wrap the vault key for, and the refusal
             // comes before any request to approve.
             EXPECT_EQ(error_of(call("sync_pair_approve", id_args(id))), "E-SYNC-04");
             EXPECT_EQ(server_.operation_count("approvePairingRequest"), 0u);
         }},
        {"a revealed key of 31 bytes",
         [this](const std::string& id, const OtherKey& b) {
             call("sync_pair_answer", id_args(id));
             reveal(id, b);
             server_.edit_pairing("account-1", id, PairingEdit::NewKey31);
             EXPECT_EQ(error_of(call("sync_pair_check", id_args(id))), "E-SYNC-04");
         }},
        {"a null record, a repeated key",
         [this](const std::string& id, const OtherKey&) {
             call("sync_pair_answer", id_args(id));
             server_.edit_pairing("account-1", id, PairingEdit::RepeatedKey);
             // A repeated JSON key makes the whole answer unreadable and gives E-SYNC-08. A null
             // record, tried next, is readable and counts as no such request, hence E-SYNC-04.
             EXPECT_EQ(error_of(call("sync_pair_check", id_args(id))), "E-SYNC-08");
             server_.edit_pairing("account-1", id, PairingEdit::NullAnswer);
             EXPECT_EQ(error_of(call("sync_pair_check", id_args(id))), "E-SYNC-04");
         }},
        {"an unknown id",
         [this](const std::string&, const OtherKey&) {
             EXPECT_EQ(error_of(call("sync_pair_answer", id_args("no-such"))), "E-SYNC-04");
             EXPECT_EQ(error_of(call("sync_pair_check", id_args("no-such"))), "E-SYNC-04");
         }},
    };
    // The cases run as lambdas, so a failed ASSERT inside one leaves that case only and the loop
    // goes on with the next. The trace puts the case's name on the failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OtherKey b;
        c.run(put_request(b), b);
    }
}

// Shows how an approval derives the member: kind picks holderKind, and the holder id is the key in
// the members map.
TEST_F(pairing_commands, TheMemberFollowsKindAndHolder) {
    struct Case {
        const char* kind;
        bool drop_holder;
        const char* holder;
        const char* member_kind;
    };
    // Only the exact text "browser" gives a browser member; "Browser" and "desktop" both end up as
    // "device". With the holder dropped from the record, the member is stored under the empty id.
    const Case cases[] = {
        {"browser", false, "device-2", "browser"},
        {"Browser", false, "device-2", "device"},
        {"desktop", true, "", "device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const OtherKey b;
        const std::string id = put_request(b, c.kind);
        if (c.drop_holder) server_.edit_pairing("account-1", id, PairingEdit::NoHolder);
        call("sync_pair_answer", id_args(id));
        reveal(id, b);
        // The result is not looked at, but the call is needed: an approval without a check before
        // it is refused.
        call("sync_pair_check", id_args(id));
        ASSERT_EQ(error_of(call("sync_pair_approve", id_args(id))), "<ok>");
        std::optional<sync::Member> member;
        sync::view_sync_state([&](const sync::SyncState& s) {
            if (auto it = s.members.find(c.holder); it != s.members.end()) member = it->second;
        });
        ASSERT_TRUE(member);
        EXPECT_EQ(member->holderKind, c.member_kind);
        // The first two cases both write device-2. Comparing the key shows that this round's
        // approval replaced the entry and that it is not left over from the round before.
        EXPECT_EQ(member->publicKey, b.text());
    }
}

TEST_F(pairing_commands, ApprovalWrapsTheNewestEpoch) {
    const Key32 third = filled_key(0x33);
    ASSERT_TRUE(sync::modify_sync_keys([&](std::optional<sync::SyncKeys>& k) -> Result<sync::KeysChange> {
        // Epoch 3 is added next to epoch 1 with 2 left out. Picking by number gives 3, whereas
        // counting the entries would give 2, so the gap tells the two apart. The fixture must have
        // keys in place, as k is dereferenced unchecked.
        k->epochs.emplace(3, third);
        return sync::KeysChange::Save;
    }));
    const OtherKey b;
    const std::string id = put_request(b);
    call("sync_pair_answer", id_args(id));
    reveal(id, b);
    call("sync_pair_check", id_args(id));
    ASSERT_EQ(error_of(call("sync_pair_approve", id_args(id))), "<ok>");
    EXPECT_EQ(record(id).epoch, 3u);
    auto opened = sync::unwrap_key_for_device(*sync::decode_sync_base64(record(id).wrapped), b.secret,
                                              as_bytes(std::string_view("vault-1")));
    ASSERT_TRUE(opened);
    // The epoch is checked twice, in the record and in the opened blob, because the receiving
    // device learns it from the blob as well.
    EXPECT_EQ(opened->epoch, 3u);
    EXPECT_EQ(opened->key, third);
}

TEST_F(pairing_commands, ListsOtherDevicesRequestsOnlyAndRefusesOneBadElement) {
    const OtherKey b;
    // device-1 is this installation, so its own request must be left out of the list. The other
    // two come back in the order they were added.
    const std::string mine = put_request(b, "desktop", "device-1");
    const std::string theirs = put_request(b, "desktop", "device-2");
    const std::string old = put_request(b, "desktop", "device-3");
    // With its offset this is 1999-12-31T22:00:00 in UTC. An expired request stays in the list and
    // has its state shown as "expired" instead of "waiting".
    server_.set_pairing_expiry("account-1", old, "2000-01-01T00:00:00+02:00");
    const json::Value list = call("sync_pair_requests");
    ASSERT_TRUE(list.as_array());
    ASSERT_EQ(list.as_array()->size(), 2u);
    EXPECT_EQ(text_of((*list.as_array())[0], "id"), theirs);
    EXPECT_EQ(text_of((*list.as_array())[1], "id"), old);
    EXPECT_EQ(text_of((*list.as_array())[1], "state"), "expired");
    EXPECT_EQ(text_of((*list.as_array())[1], "code"), "<null>");
    (void)mine;
    server_.edit_pairing("account-1", theirs, PairingEdit::MalformedInList);
    // One malformed element fails the whole list. Skipping it would hide a request from the user
    // without a word.
    EXPECT_EQ(error_of(call("sync_pair_requests")), "E-SYNC-08");
}

// An approval reaches the server before it is stored locally. This test breaks the local write in
// between and checks what remains on both sides.
TEST_F(pairing_commands, AFailedStateWriteKeepsTheMemberInMemory) {
    const OtherKey b;
    const std::string id = put_request(b);
    call("sync_pair_answer", id_args(id));
    reveal(id, b);
    call("sync_pair_check", id_args(id));
    // The state file's folder becomes a file: the sealed writer cannot write.
    const auto sync_dir = folder_.data() / "sync";
    const auto aside = folder_.data() / "sync-aside";
    std::filesystem::rename(sync_dir, aside);
    { std::ofstream(sync_dir) << "x"; }
    // The baselines are taken just before the approval, since earlier steps may have added entries
    // of their own.
    const auto activity_before = activities(storage::ActivityKind::device_paired);
    const auto journal_before = sync::snapshot_sync_journal().size();
    const json::Value failed = call("sync_pair_approve", id_args(id));
    EXPECT_NE(error_of(failed), "<ok>");
    // The command reports a failure, yet the server has the approval. Trying again therefore can't
    // repair the local side and is refused.
    EXPECT_EQ(record(id).state, "approved");
    EXPECT_EQ(error_of(call("sync_pair_approve", id_args(id))), "E-SYNC-04");
    // Activity entry and journal entry follow a successful state write, so neither exists after
    // the failed one.
    EXPECT_EQ(activities(storage::ActivityKind::device_paired), activity_before);
    EXPECT_EQ(sync::snapshot_sync_journal().size(), journal_before);
    std::filesystem::remove(sync_dir);
    std::filesystem::rename(aside, sync_dir);

    // The next successful write stores the member kept in the cache.
    ASSERT_TRUE(sync::modify_sync_state([](sync::SyncState&) -> Result<sync::StateChange> {
        return sync::StateChange::Save;
    }));
    // Drops the cache so that the view below has to load from disk. Without this it would find the
    // member in memory and prove nothing about the write.
    sync::drop_sync_state();
    bool stored = false;
    sync::view_sync_state([&](const sync::SyncState& s) { stored = s.members.contains("device-2"); });
    EXPECT_TRUE(stored);
}

TEST_F(pairing_commands, TheSyncFolderIsMadeForThisUserOnly) {
    std::filesystem::remove_all(folder_.data() / "sync");
    // With the folder gone and the cache dropped, the save below starts from nothing and has to
    // create the folder itself.
    sync::drop_sync_state();
    ASSERT_TRUE(sync::modify_sync_state([](sync::SyncState& s) -> Result<sync::StateChange> {
        s.members.insert_or_assign("device-2", sync::Member{});
        return sync::StateChange::Save;
    }));
    // perms::all spans 07777, so equality with owner_all means exactly 0700: no bits for group or
    // others, and no set-id or sticky bit.
    EXPECT_EQ(std::filesystem::status(folder_.data() / "sync").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

// ---- this installation as the new device ----------------------------------------------------

class pairing_new_device : public pairing_commands {
protected:
    void SetUp() override {
        pairing_commands::SetUp();
        // The server keeps this device's wrapped key as an approval leaves it;
        // locally there are no keys yet.
        ASSERT_TRUE(sync::wipe_local_sync_state());
        // Read after the wipe, so that it is the key the commands will load. The codes and
        // commitments expected in these tests are computed from it.
        secret_ = *sync::load_sync_device_key();
        own_ = *sync::x25519_public_key(secret_);
    }
    // As the trusted device's answer leaves the record.
    sync::PublicKey32 answer(const std::string& id) {
        // The secret is thrown away with this object. The tests need the public half alone, since
        // the code is computed from the two public keys.
        const OtherKey a;
        change(id, [&](PairingRecord& r) {
            r.answerPublicKey = a.text();
            r.state = "answered";
        });
        return a.pub;
    }
    void approve(const std::string& id) {
        // Changing the state is enough here. The join gets its wrapped key through the syncKeys
        // operation, not from the pairing record.
        change(id, [](PairingRecord& r) { r.state = "approved"; });
    }

    Key32 secret_;
    sync::PublicKey32 own_{};
};

// The full run on the new device: start, a poll with nothing to do, a poll that reveals and shows
// the code, and a poll that joins after the approval.
TEST_F(pairing_new_device, StartRevealJoin) {
    const json::Value started = call("sync_pair_start");
    const std::string id = text_of(started, "id");
    const std::string commitment = sync::pairing_commitment(own_);
    // The text carries the first 16 characters of the commitment, not the whole of it.
    EXPECT_EQ(text_of(started, "uri"), "dovar-pair:1:" + id + ":" + commitment.substr(0, 16));
    EXPECT_EQ(text_of(started, "code"), "<null>");
    EXPECT_EQ(record(id).commitment, commitment);
    EXPECT_EQ(record(id).kind, "desktop");
    EXPECT_EQ(sync::pending_pairing_id(), id);

    // Nothing answered yet: only a read.
    EXPECT_EQ(text_of(call("sync_pair_poll", id_args(id)), "code"), "<null>");
    const auto a = answer(id);
    // One poll does two things: it reads the "answered" record, sends this device's key, and
    // returns the code along with the new state.
    const json::Value polled = call("sync_pair_poll", id_args(id));
    EXPECT_EQ(text_of(polled, "code"), sync::pairing_code(a, own_));
    EXPECT_EQ(text_of(polled, "state"), "revealed");
    EXPECT_EQ(server_.operation_count("revealPairingRequest"), 1u);
    EXPECT_EQ(record(id).newPublicKey, sync::encode_sync_base64(own_));

    approve(id);
    server_.set_pairing_expiry("account-1", id, "2000-01-01T00:00:00Z");  // approved wins over expired
    const auto paired = activities(storage::ActivityKind::device_paired);
    const json::Value joined = call("sync_pair_poll", id_args(id));
    EXPECT_EQ(text_of(joined, "state"), "approved");
    EXPECT_EQ(error_of(joined), "<ok>");
    EXPECT_EQ(sync::pending_pairing_id(), std::nullopt);
    EXPECT_TRUE(storage::get_current_settings().sync.enabled);
    // SetUp wiped the local keys, so the single epoch found here was brought by the join.
    ASSERT_EQ(keys().epochs.size(), 1u);
    EXPECT_EQ(keys().epochs.begin()->second, vault_key_);
    const auto entries = activity_entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().kind, storage::ActivityKind::device_paired);
    // On this side the entry has no detail, while the trusted side records the other device's
    // name.
    EXPECT_EQ(entries.back().detail, std::nullopt);

    // Polled again with keys held: no second join, no second entry.
    const auto fetches = server_.operation_count("syncKeys");
    EXPECT_EQ(text_of(call("sync_pair_poll", id_args(id)), "state"), "approved");
    EXPECT_EQ(server_.operation_count("syncKeys"), fetches);
    // The baseline was taken before the join, so exactly one entry came from the two polls
    // together.
    EXPECT_EQ(activities(storage::ActivityKind::device_paired), paired + 1);
}

TEST_F(pairing_new_device, NewDeviceEdgeCases) {
    // Starting twice: two requests, joining names the second.
    const std::size_t before = server_.pairings("account-1").size();
    const std::string first = text_of(call("sync_pair_start"), "id");
    const std::string second = text_of(call("sync_pair_start"), "id");
    EXPECT_NE(first, second);
    EXPECT_EQ(server_.pairings("account-1").size(), before + 2);
    EXPECT_EQ(text_of(*json::parse_value(sync::write_sync_status(sync::build_sync_status())), "joining"), second);

    // A 33-byte answer key fails after the reveal went out.
    const auto reveals = server_.operation_count("revealPairingRequest");
    // The order matters: answer() writes a proper key, and the edit then replaces it with one of
    // 33 bytes.
    answer(second);
    server_.edit_pairing("account-1", second, PairingEdit::AnswerKey33);
    EXPECT_EQ(error_of(call("sync_pair_poll", id_args(second))), "E-SYNC-04");
    EXPECT_EQ(server_.operation_count("revealPairingRequest"), reveals + 1);
    EXPECT_EQ(record(second).state, "revealed");
}

TEST_F(pairing_new_device, OnlyTheAnswerKeySeenBeforeTheRevealCounts) {
    // No code and no join: the answer key of a reading after the reveal
    // could have been fitted to this device's key.
    const auto joins_nothing = [this](const std::string& id) {
        approve(id);
        const auto fetches = server_.operation_count("syncKeys");
        EXPECT_EQ(error_of(call("sync_pair_poll", id_args(id))), "E-SYNC-04");
        EXPECT_EQ(server_.operation_count("syncKeys"), fetches);
        EXPECT_FALSE(sync::load_sync_keys()->has_value());
    };
    struct Case {
        const char* name;
        std::function<void(const std::string& id)> run;
    };
    const Case cases[] = {
        {"the reveal's answer brings another answer key",
         [&](const std::string& id) {
             answer(id);
             const OtherKey cloud;
             // The swap is armed before the poll and takes effect within it: the first read still
             // carries the key from answer(), while the reply to the reveal carries the cloud's.
             // The two differ, so no code is shown.
             server_.swap_keys_once_revealed("account-1", id, cloud.text(), sync::pairing_commitment(cloud.pub),
                                             cloud.text());
             EXPECT_EQ(error_of(call("sync_pair_poll", id_args(id))), "E-SYNC-04");
             EXPECT_EQ(record(id).state, "revealed");
             joins_nothing(id);
         }},
        {"a later reading brings another answer key",
         [&](const std::string& id) {
             const auto a = answer(id);
             EXPECT_EQ(text_of(call("sync_pair_poll", id_args(id)), "code"), sync::pairing_code(a, own_));
             const OtherKey cloud;
             // The state stays "revealed" and only the answer key changes. The key used for the
             // code already shown is remembered, so the new one is refused.
             change(id, [&](PairingRecord& r) { r.answerPublicKey = cloud.text(); });
             EXPECT_EQ(error_of(call("sync_pair_poll", id_args(id))), "E-SYNC-04");
             joins_nothing(id);
         }},
        {"still answered, with another answer key: no second reveal",
         [&](const std::string& id) {
             answer(id);
             call("sync_pair_poll", id_args(id));
             const auto reveals = server_.operation_count("revealPairingRequest");
             const OtherKey cloud;
             // Set back to "answered", the record looks like one still waiting for the reveal. The
             // poll has to notice the changed key before it would send anything.
             change(id, [&](PairingRecord& r) {
                 r.answerPublicKey = cloud.text();
                 r.state = "answered";
             });
             EXPECT_EQ(error_of(call("sync_pair_poll", id_args(id))), "E-SYNC-04");
             EXPECT_EQ(server_.operation_count("revealPairingRequest"), reveals);
         }},
        {"a reveal from before a restart",
         [&](const std::string& id) {
             answer(id);
             call("sync_pair_poll", id_args(id));
             sync::clear_pairing_answer_keys();
             // A revealed record whose answer key is no longer remembered gives a null code
             // instead of an error. Once it is approved, joins_nothing() expects the poll to fail.
             EXPECT_EQ(text_of(call("sync_pair_poll", id_args(id)), "code"), "<null>");
             joins_nothing(id);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run(text_of(call("sync_pair_start"), "id"));
    }
}

TEST_F(pairing_new_device, ALostRevealAnswerIsNotSentAgain) {
    const std::string id = text_of(call("sync_pair_start"), "id");
    const auto a = answer(id);
    // The read goes through; the reveal is processed, then its answer is lost.
    server_.delay("POST /graphql", std::chrono::milliseconds(0));
    test_support::ScriptedAnswer lost;
    lost.status = 502;
    server_.script_after("POST /graphql", lost);
    EXPECT_NE(error_of(call("sync_pair_poll", id_args(id))), "<ok>");
    EXPECT_EQ(record(id).state, "revealed");
    const json::Value again = call("sync_pair_poll", id_args(id));
    // The code can be shown because the answer key was remembered before the reveal was sent.
    // Storing it only after a good reply would make this poll like the one after a restart, with a
    // null code.
    EXPECT_EQ(text_of(again, "code"), sync::pairing_code(a, own_));
    EXPECT_EQ(server_.operation_count("revealPairingRequest"), 1u);
}

TEST_F(pairing_new_device, OverlappingPollsJoinOnce) {
    const std::string id = text_of(call("sync_pair_start"), "id");
    answer(id);
    // Brings the request to "revealed", so that after the approval both polls below have just the
    // join left to do.
    call("sync_pair_poll", id_args(id));
    approve(id);
    const auto fetches = server_.operation_count("syncKeys");
    const auto paired = activities(storage::ActivityKind::device_paired);
    // One delay for each of the two polls. Both are held in flight for 300 ms, so neither can
    // finish before the other has begun.
    server_.delay("POST /graphql", std::chrono::milliseconds(300));
    server_.delay("POST /graphql", std::chrono::milliseconds(300));
    // std::launch::async forces real threads. Under the default policy the calls might be deferred
    // and run one after the other inside get().
    auto one = std::async(std::launch::async, [&] { return call("sync_pair_poll", id_args(id)); });
    auto two = std::async(std::launch::async, [&] { return call("sync_pair_poll", id_args(id)); });
    EXPECT_EQ(error_of(one.get()), "<ok>");
    EXPECT_EQ(error_of(two.get()), "<ok>");
    // Both polls succeed, but just one of them fetches keys and writes the activity entry; the
    // other finds the work done.
    EXPECT_EQ(server_.operation_count("syncKeys"), fetches + 1);
    EXPECT_EQ(activities(storage::ActivityKind::device_paired), paired + 1);
    EXPECT_EQ(sync::pending_pairing_id(), std::nullopt);
}

TEST_F(pairing_new_device, StartingSignedOutStopsAfterTheDiagnosticsLine) {
    ASSERT_TRUE(account::clear_local_session(false));
    EXPECT_EQ(error_of(call("sync_pair_start")), "E-ACCOUNT-04");
    // The action is logged before the session is looked at, so even a refused start leaves its
    // line. Nothing was sent and no pending id was set.
    EXPECT_EQ(actions().back(), "sync.pair_start");
    EXPECT_TRUE(server_.pairings("account-1").empty());
    EXPECT_EQ(sync::pending_pairing_id(), std::nullopt);
}

}  // namespace
}  // namespace dovar::sync_test
