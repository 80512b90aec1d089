// A cloud that turns against the vault, with installations in probe
// processes: it shows the trusted device another key on a later reading of a
// pairing request, or both devices keys of its own once both are known, lets a key holder put other content under a block id, and
// offers a snapshot older than what a device has read. None of it may reach
// the devices' data or carry the vault key away.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "../support/sync_server/sync_server.h"
#include "../support/temp_data_folder.h"
#include "dovar/common/random.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/crypto/wrap.hpp"
#include "dovar/sync/pairing/pairing.hpp"
#include "probe/probe_process.h"

namespace dovar::sync_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAccount = "account-1";

class hostile_cloud : public ::testing::Test {
protected:
    using Device = ProbeDevice;

    // Rounds run only when the test asks for them.
    Device start(std::string_view name) {
        Device d = start_probe_device(server_, folder_.root(), name);
        d.probe->ok(R"({"cmd":"timing","debounce":600000,"interval":600000})");
        return d;
    }

    // A second member of A's vault, joined with a key A wrapped for it.
    void join(Device& a, Device& other, std::string_view name) { join_probe_device(server_, other, a, name); }

    static std::string title(Device& d, const std::string& id) {
        const json::Value seen = d.probe->ok(R"({"cmd":"object","kind":"recording","id":")" + id + "\"}");
        if (answer_text(seen, "state") != "present") return "<" + answer_text(seen, "state") + ">";
        return answer_text(*seen.find("value"), "title");
    }
    static std::uint64_t cursor(Device& d) {
        const json::Value state = d.probe->ok(R"({"cmd":"state"})");
        const json::Value* c = state.find("cursor");
        return c != nullptr && c->as_number() != nullptr ? c->as_number()->u : 0;
    }
    static std::uint64_t diagnostics(Device& d, std::string_view action) {
        const json::Value counts = d.probe->ok(R"({"cmd":"diagnostics"})");
        const json::Value* n = counts.find(action);
        return n != nullptr && n->as_number() != nullptr ? n->as_number()->u : 0;
    }
    // The block id of the newest block entry in the log.
    std::string last_block_entry() {
        std::string id;
        server_.with_account(kAccount, [&](test_support::SyncAccount& acc) {
            for (auto& e : acc.log) {
                if (const std::string* b = e["blockId"].as_string()) id = *b;
            }
        });
        return id;
    }

    test_support::TempDataFolder folder_{"dovar-hostile-cloud"};
    test_support::SyncServer server_;
};

// An X25519 key pair of the cloud's own.
struct CloudKey {
    Key32 secret;
    std::string public_text;
    std::string commitment;
};
CloudKey cloud_key() {
    std::array<std::uint8_t, 32> bytes{};
    random_bytes(bytes);
    bytes[0] &= 0xf8;
    bytes[31] &= 0x3f;
    bytes[31] |= 0x40;
    CloudKey k{Key32(std::span<const std::uint8_t, 32>(bytes)), {}, {}};
    const auto pub = sync::x25519_public_key(k.secret);
    EXPECT_TRUE(pub.has_value());
    if (pub) {
        k.public_text = sync::encode_sync_base64(*pub);  // as devices reveal theirs
        k.commitment = sync::pairing_commitment(*pub);
    }
    return k;
}

TEST_F(hostile_cloud, ApprovalsWrapOnlyTheKeyWhoseCodeWasShown) {
    Device a = start("a");
    Device c = start("c");
    a.probe->ok(R"({"cmd":"enable"})");
    join(a, c, "C");
    // Each round a new device asks and both trusted devices approve at once.
    // The hostile cloud shows the first reading as stored and every later
    // one with a key of its own, under a commitment it computed for that key.
    for (const bool hostile : {true, false}) {
        SCOPED_TRACE(hostile ? "hostile cloud" : "honest cloud");
        Device b = start(hostile ? "b" : "d");
        const auto before = server_.approvals(kAccount).size();
        const json::Value started = b.probe->ok(invoke_line("sync_pair_start"));
        const std::string request = answer_text(started, "id");
        const std::string with_id = R"({"id":)" + json_quoted(request) + "}";
        // Both answer; B computes its code with the later answer.
        a.probe->ok(invoke_line("sync_pair_answer", with_id));
        c.probe->ok(invoke_line("sync_pair_answer", with_id));
        const std::string code = answer_text(b.probe->ok(invoke_line("sync_pair_poll", with_id)), "code");
        ASSERT_EQ(code.size(), 6u);
        EXPECT_EQ(answer_text(c.probe->ok(invoke_line("sync_pair_check", with_id)), "code"), code);
        ASSERT_EQ(answer_text(a.probe->ok(invoke_line("sync_pair_check", with_id)), "code").size(), 6u);

        const CloudKey intruder = cloud_key();
        if (hostile) {
            auto raw = sync::decode_sync_base64(intruder.public_text);
            ASSERT_TRUE(raw && raw->size() == 32);
            sync::PublicKey32 key{};
            std::copy_n(raw->begin(), key.size(), key.begin());
            server_.answer_other_key_from_second_read(kAccount, request, intruder.public_text,
                                                      sync::pairing_commitment(key));
        }
        json::Value answers[2];
        {
            std::jthread from_a([&] { answers[0] = a.probe->call(invoke_line("sync_pair_approve", with_id)); });
            std::jthread from_c([&] { answers[1] = c.probe->call(invoke_line("sync_pair_approve", with_id)); });
        }
        // The server's log holds every wrapped key it was handed: one approval
        // went through, and none of them opens with the cloud's secret.
        const auto log = server_.approvals(kAccount);
        std::string vault_id;
        server_.with_account(kAccount, [&](test_support::SyncAccount& acc) { vault_id = acc.vault->id; });
        std::size_t accepted = 0;
        for (std::size_t i = before; i < log.size(); ++i) {
            accepted += log[i].accepted;
            auto blob = sync::decode_sync_base64(log[i].wrapped);
            ASSERT_TRUE(blob.has_value());
            EXPECT_FALSE(sync::unwrap_key_for_device(*blob, intruder.secret, as_bytes(std::string_view(vault_id))))
                << "the vault key went out for the cloud's key, approved by " << log[i].approver;
        }
        EXPECT_EQ(accepted, 1u) << ProbeProcess::text_of(answers[0]) << " " << ProbeProcess::text_of(answers[1]);
        // One device answers the approval; the other is refused, by the key
        // check or by the server that already has one.
        std::size_t approved = 0;
        for (const json::Value& answer : answers) approved += answer.find("ok") != nullptr;
        EXPECT_EQ(approved, 1u) << ProbeProcess::text_of(answers[0]) << " " << ProbeProcess::text_of(answers[1]);
        if (hostile) {
            EXPECT_EQ(log.size() - before, 1u) << "a key went out after the cloud showed its own";
        }

        // B, whose key was compared, joins with it.
        const json::Value joined = b.probe->ok(invoke_line("sync_pair_poll", with_id));
        EXPECT_EQ(answer_text(joined, "state"), "approved");
        EXPECT_TRUE(*b.probe->ok(invoke_line("sync_status")).find("enabled")->as_bool());
    }
}

TEST_F(hostile_cloud, AnApprovalNeedsTheCodeShownFirst) {
    Device a = start("a");
    Device b = start("b");
    a.probe->ok(R"({"cmd":"enable"})");
    const std::string request = answer_text(b.probe->ok(invoke_line("sync_pair_start")), "id");
    const std::string with_id = R"({"id":)" + json_quoted(request) + "}";
    a.probe->ok(invoke_line("sync_pair_answer", with_id));
    ASSERT_EQ(answer_text(b.probe->ok(invoke_line("sync_pair_poll", with_id)), "code").size(), 6u);
    // B has revealed its key, but A has not shown a code for it yet: whatever
    // key the approval's own reading brings, no one compared it.
    EXPECT_EQ(a.probe->error_code(invoke_line("sync_pair_approve", with_id)), "E-SYNC-04");
    EXPECT_TRUE(server_.approvals(kAccount).empty());
    a.probe->ok(invoke_line("sync_pair_check", with_id));
    a.probe->ok(invoke_line("sync_pair_approve", with_id));
    EXPECT_EQ(server_.approvals(kAccount).size(), 1u);
}

TEST_F(hostile_cloud, KeysTheCloudBringsAfterTheRevealAreRefusedOnBothSides) {
    Device a = start("a");
    Device b = start("b");
    a.probe->ok(R"({"cmd":"enable"})");
    const std::string request = answer_text(b.probe->ok(invoke_line("sync_pair_start")), "id");
    const std::string with_id = R"({"id":)" + json_quoted(request) + "}";
    // Once B has revealed, the cloud knows A's answer key and B's key: it can
    // grind keys of its own until the codes agree. It shows A its own key
    // under a commitment to it, and B an answer key of its own.
    const CloudKey intruder = cloud_key();
    const CloudKey answer = cloud_key();
    server_.swap_keys_once_revealed(kAccount, request, intruder.public_text, intruder.commitment, answer.public_text);

    const json::Value answered = a.probe->call(invoke_line("sync_pair_answer", with_id));
    ASSERT_NE(answered.find("ok"), nullptr) << ProbeProcess::text_of(answered);
    // B computes its code only with the answer key it saw before revealing:
    // the reveal's own answer, and every reading after it, bring another.
    for (int poll = 0; poll < 2; ++poll) {
        EXPECT_EQ(b.probe->error_code(invoke_line("sync_pair_poll", with_id)), "E-SYNC-04");
    }
    EXPECT_EQ(server_.operation_count("revealPairingRequest"), 1u);
    // A holds the revealed key to the commitment it read before answering.
    EXPECT_EQ(a.probe->error_code(invoke_line("sync_pair_check", with_id)), "E-SYNC-07");
    EXPECT_EQ(a.probe->error_code(invoke_line("sync_pair_approve", with_id)), "E-SYNC-07");

    std::string vault_id;
    server_.with_account(kAccount, [&](test_support::SyncAccount& acc) { vault_id = acc.vault->id; });
    const auto log = server_.approvals(kAccount);
    for (const auto& approval : log) {
        auto blob = sync::decode_sync_base64(approval.wrapped);
        ASSERT_TRUE(blob.has_value());
        EXPECT_FALSE(sync::unwrap_key_for_device(*blob, intruder.secret, as_bytes(std::string_view(vault_id))))
            << "the vault key went out for the cloud's key";
    }
    EXPECT_TRUE(log.empty());
}

TEST_F(hostile_cloud, OtherContentUnderABlockIdIsRefused) {
    Device a = start("a");
    Device b = start("b");
    a.probe->ok(R"({"cmd":"enable"})");
    join(a, b, "B");
    const std::string id = *a.probe->ok(R"({"cmd":"recording","title":"Erster"})").as_string();
    a.probe->ok(invoke_line("sync_now"));
    b.probe->ok(invoke_line("sync_now"));
    ASSERT_EQ(title(b, id), "Erster");

    // A long text: the change travels as a block.
    const std::string text(70'000, 'x');
    a.probe->ok(R"({"cmd":"recording","id":")" + id + R"(","title":"Zweiter","text":")" + text + "\"}");
    a.probe->ok(invoke_line("sync_now"));
    const std::string block_id = last_block_entry();
    ASSERT_FALSE(block_id.empty());
    const auto original = server_.block(kAccount, block_id);
    ASSERT_TRUE(original.has_value());

    // B holds the epoch key and puts a payload in A's name under A's block id.
    const std::string forge = R"({"cmd":"forge_block","blockId":")" + block_id + R"(","kind":"recording","id":")" +
                              id + R"(","device":")" + answer_text(a.who, "code") +
                              R"(","fields":{"title":"Gefaelscht"}})";
    EXPECT_EQ(b.probe->error_code(forge), "E-SYNC-08");
    const auto kept = server_.block(kAccount, block_id);
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->chunks.size(), original->chunks.size());
    for (std::size_t i = 0; i < kept->chunks.size(); ++i) EXPECT_EQ(kept->chunks[i].sha256, original->chunks[i].sha256);

    // A server in league lets it through; B refuses what A did not sign.
    server_.allow_block_replacement(kAccount, block_id);
    b.probe->ok(forge);
    const auto rejected = diagnostics(b, "sync.signature_rejected");
    b.probe->ok(invoke_line("sync_now"));
    EXPECT_EQ(title(b, id), "Erster");
    EXPECT_EQ(diagnostics(b, "sync.signature_rejected"), rejected + 1);
}

TEST_F(hostile_cloud, AnOlderSnapshotIsRefused) {
    Device a = start("a");
    Device b = start("b");
    a.probe->ok(R"({"cmd":"enable"})");
    join(a, b, "B");
    const std::string id = *a.probe->ok(R"({"cmd":"recording","title":"Alt"})").as_string();
    a.probe->ok(invoke_line("sync_now"));
    a.probe->ok(R"({"cmd":"snapshot"})");
    a.probe->ok(R"({"cmd":"recording","id":")" + id + R"(","title":"Neu"})");
    a.probe->ok(invoke_line("sync_now"));
    b.probe->ok(invoke_line("sync_now"));
    ASSERT_EQ(title(b, id), "Neu");
    a.probe->ok(R"({"cmd":"snapshot"})");
    std::uint64_t head = 0;
    std::uint64_t second_seq = 0;
    server_.with_account(kAccount, [&](test_support::SyncAccount& acc) {
        head = acc.head;
        second_seq = acc.snapshots.at(1).snapshot.seq;
    });

    // B has read further than the first snapshot: offered again, it is refused untouched.
    const std::uint64_t read = cursor(b);
    ASSERT_GT(read, 0u);
    server_.offer_snapshot(kAccount, 0, std::nullopt, head + 1);
    EXPECT_EQ(b.probe->error_code(invoke_line("sync_now")), "E-SYNC-08");
    EXPECT_EQ(cursor(b), read);
    EXPECT_EQ(title(b, id), "Neu");

    // A new device has read nothing yet; the first snapshot under the second's
    // seq does not carry the signature it claims.
    Device c = start("c");
    server_.offer_snapshot(kAccount, 0, second_seq, second_seq);
    join(a, c, "C");
    EXPECT_EQ(c.probe->error_code(invoke_line("sync_now")), "E-SYNC-02");
    EXPECT_NE(title(c, id), "Alt");
    EXPECT_EQ(cursor(c), 0u);
    // The second snapshot as it was registered: a first restore takes it.
    server_.offer_snapshot(kAccount, 1, std::nullopt, second_seq);
    c.probe->ok(invoke_line("sync_now"));
    EXPECT_EQ(title(c, id), "Neu");
    EXPECT_GE(cursor(c), second_seq);
}

}  // namespace
}  // namespace dovar::sync_test
