// Pairing with two installations in two probe processes, the commands driven
// through the dispatcher: the road from the request to a joined device, the
// member list and a rotation the new device follows; removing a member.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "../support/sync_server/sync_server.h"
#include "../support/temp_data_folder.h"
#include "probe/probe_process.h"

namespace dovar::sync_test {
namespace {

using namespace std::chrono_literals;

bool is_null(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr && m->is_null();
}

class pairing_two_devices : public ::testing::Test {
protected:
    using Device = ProbeDevice;

    Device start(std::string_view name) { return start_probe_device(server_, folder_.root(), name); }
    static std::string with_id(std::string_view name, std::string_view id) {
        return invoke_line(name, R"({"id":)" + json_quoted(id) + "}");
    }
    // Activity entries of a kind, with their details ("" for none).
    static std::vector<std::string> activity(Device& d, std::string_view kind) {
        std::vector<std::string> out;
        const json::Value list = d.probe->ok(invoke_line("activity_list", R"({"filter":{}})"));
        if (const json::Array* a = list.as_array()) {
            for (const auto& e : *a) {
                if (answer_text(e, "kind") == kind) out.push_back(answer_text(e, "detail"));
            }
        }
        return out;
    }
    static std::uint64_t event_count(Device& d, std::string_view event) {
        const json::Value counts = d.probe->ok(R"({"cmd":"events"})");
        const json::Value* n = counts.find(event);
        return n != nullptr && n->as_number() != nullptr ? n->as_number()->u : 0;
    }
    // Polls until `done` holds or the time is up.
    static bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }
    std::string recording_title(Device& d, const std::string& id) {
        const json::Value seen = d.probe->ok(R"({"cmd":"object","kind":"recording","id":")" + id + "\"}");
        if (answer_text(seen, "state") != "present") return "<" + answer_text(seen, "state") + ">";
        return answer_text(*seen.find("value"), "title");
    }

    // A with a vault and a pushed recording; B paired through the whole road.
    void pair(Device& a, Device& b) {
        first_recording_ = *a.probe->ok(R"({"cmd":"recording","title":"Vom Laptop"})").as_string();
        a.probe->ok(invoke_line("sync_enable"));
        a.probe->ok(invoke_line("sync_now"));
        // A's window learns of the request through its event stream.
        a.probe->ok(R"({"cmd":"record_events"})");
        ASSERT_TRUE(within(10s, [&] { return server_.open_streams() == 1; }));

        const json::Value started = b.probe->ok(invoke_line("sync_pair_start"));
        EXPECT_TRUE(within(10s, [&] { return event_count(a, "sync-pairing") == 1; }));
        EXPECT_EQ(event_count(b, "sync-pairing"), 0u);
        request_ = answer_text(started, "id");
        ASSERT_EQ(request_.size(), 36u);
        const std::string uri = answer_text(started, "uri");
        EXPECT_EQ(uri.size(), 66u);
        EXPECT_EQ(uri.substr(0, 13 + 36 + 1), "dovar-pair:1:" + request_ + ":");
        EXPECT_EQ(uri.substr(50).find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_TRUE(is_null(started, "code"));
        EXPECT_EQ(answer_text(b.probe->ok(invoke_line("sync_status")), "joining"), request_);

        const json::Value listed = a.probe->ok(invoke_line("sync_pair_requests"));
        ASSERT_TRUE(listed.as_array() && listed.as_array()->size() == 1);
        EXPECT_EQ(answer_text(listed.as_array()->front(), "id"), request_);
        EXPECT_TRUE(is_null(listed.as_array()->front(), "uri"));
        const json::Value own = b.probe->ok(invoke_line("sync_pair_requests"));
        EXPECT_TRUE(own.as_array() && own.as_array()->empty());

        const json::Value answered = a.probe->ok(with_id("sync_pair_answer", request_));
        EXPECT_TRUE(is_null(answered, "code"));
        const auto reveals = server_.operation_count("revealPairingRequest");
        const json::Value polled = b.probe->ok(with_id("sync_pair_poll", request_));
        EXPECT_EQ(server_.operation_count("revealPairingRequest"), reveals + 1);
        code_ = answer_text(polled, "code");
        ASSERT_EQ(code_.size(), 6u);
        EXPECT_EQ(answer_text(polled, "uri"), uri);
        EXPECT_EQ(answer_text(a.probe->ok(with_id("sync_pair_check", request_)), "code"), code_);

        const json::Value approved = a.probe->ok(with_id("sync_pair_approve", request_));
        EXPECT_EQ(answer_text(approved, "code"), code_);
        EXPECT_EQ(answer_text(approved, "state"), "revealed");
        EXPECT_EQ(activity(a, "device_paired"), std::vector<std::string>{answer_text(started, "name")});

        const json::Value joined = b.probe->ok(with_id("sync_pair_poll", request_));
        EXPECT_EQ(answer_text(joined, "state"), "approved");
        const json::Value status = b.probe->ok(invoke_line("sync_status"));
        EXPECT_TRUE(*status.find("enabled")->as_bool());
        EXPECT_TRUE(is_null(status, "joining"));
        EXPECT_EQ(activity(b, "device_paired"), std::vector<std::string>{""});
        b.probe->ok(invoke_line("sync_now"));
        EXPECT_EQ(recording_title(b, first_recording_), "Vom Laptop");
    }

    test_support::TempDataFolder folder_{"dovar-pairing-two"};
    test_support::SyncServer server_;
    std::string first_recording_;
    std::string request_;
    std::string code_;
};

TEST_F(pairing_two_devices, ANewDeviceJoinsAndFollowsARotation) {
    Device a = start("a");
    Device b = start("b");
    ASSERT_NO_FATAL_FAILURE(pair(a, b));

    // A lists B as trusted (its own key, as revealed) and not current.
    const json::Value members = a.probe->ok(invoke_line("sync_members"));
    bool seen_b = false;
    for (const auto& m : *members.as_array()) {
        if (answer_text(m, "id") != b.id) continue;
        seen_b = true;
        EXPECT_TRUE(*m.find("trusted")->as_bool());
        EXPECT_FALSE(*m.find("current")->as_bool());
    }
    EXPECT_TRUE(seen_b);

    // The server asks the vault for a rotation; B reads what A writes afterwards.
    // B's own rounds may take the rotation before A's: A's round then ends with
    // E-SYNC-09 and its next round, as the worker's would, reloads the key.
    const auto round = [](Device& d) {
        const std::string code = d.probe->error_code(invoke_line("sync_now"));
        if (code == "E-SYNC-09") d.probe->ok(invoke_line("sync_now"));
        else EXPECT_EQ(code, "");
    };
    a.probe->ok(invoke_line("sync_now"));  // B's member record travels first
    server_.with_account("account-1", [](test_support::SyncAccount& acc) { acc.vault->rotateRequested = true; });
    const std::string second = *a.probe->ok(R"({"cmd":"recording","title":"Nach dem Wechsel"})").as_string();
    round(a);
    EXPECT_EQ(server_.pairings("account-1").size(), 1u);
    std::uint32_t epoch = 0;
    server_.with_account("account-1", [&](test_support::SyncAccount& acc) { epoch = acc.vault->epoch; });
    EXPECT_EQ(epoch, 2u);
    round(b);
    EXPECT_EQ(recording_title(b, second), "Nach dem Wechsel");
}

TEST_F(pairing_two_devices, RemovingAMemberLocksItOutOfTheNextEpoch) {
    Device a = start("a");
    Device b = start("b");
    ASSERT_NO_FATAL_FAILURE(pair(a, b));
    a.probe->ok(invoke_line("sync_now"));

    // Removing this device itself, whatever the kind, sends nothing. Only the
    // removal's own request counts: the worker's rounds may call meanwhile.
    const auto removals = [&] {
        return std::ranges::count_if(server_.requests(),
                                     [](const auto& r) { return r.body.find("removeVaultMember") != std::string::npos; });
    };
    EXPECT_EQ(a.probe->error_code(invoke_line("sync_member_remove", R"({"kind":"browser","id":")" + a.id + "\"}")),
              "E-SYNC-04");
    EXPECT_EQ(removals(), 0);

    const json::Value left =
        a.probe->ok(invoke_line("sync_member_remove", R"({"kind":"device","id":)" + json_quoted(b.id) + "}"));
    for (const auto& m : *left.as_array()) EXPECT_NE(answer_text(m, "id"), b.id);
    EXPECT_EQ(removals(), 1);
    std::uint32_t epoch = 0;
    server_.with_account("account-1", [&](test_support::SyncAccount& acc) { epoch = acc.vault->epoch; });
    EXPECT_EQ(epoch, 2u);
    EXPECT_EQ(activity(a, "device_blocked"), std::vector<std::string>{"sync_removed"});

    // What A writes now stays closed to B.
    const std::string later = *a.probe->ok(R"({"cmd":"recording","title":"Geheim"})").as_string();
    a.probe->ok(invoke_line("sync_now"));
    (void)b.probe->error_code(invoke_line("sync_now"));
    EXPECT_NE(recording_title(b, later), "Geheim");
}

TEST_F(pairing_two_devices, ASharedFolderOpensWithTheSamePasswordOnBothDevices) {
    Device a = start("a");
    Device b = start("b");
    ASSERT_NO_FATAL_FAILURE(pair(a, b));
    const std::string folder = "0193c1f2-7b1a-7cc0-9f00-aa11bb22cc33";
    const std::string folder_line =
        R"({"cmd":"folder","value":{"id":")" + folder + R"(","name":"Geheim","parentId":null,"color":"slate",)" +
        R"("createdMs":1}})";
    const auto share = [&](Device& d, std::string_view password) {
        return d.probe->ok(invoke_line("sync_folder_share", R"({"folderId":")" + folder + R"(","password":)" +
                                                           json_quoted(password) + R"(,"share":true})"));
    };
    // B has the folder, locked, before anything of A's can arrive: B's own rounds
    // may pull as soon as A pushes. The lock reaches A with the folder.
    b.probe->ok(folder_line);
    b.probe->ok(invoke_line("folder_lock_set", R"({"id":")" + folder + R"(","password":"Kirsche"})"));
    b.probe->ok(invoke_line("sync_now"));
    a.probe->ok(invoke_line("sync_now"));
    share(a, "Kirsche");
    const std::string secret = *a.probe->ok(R"({"cmd":"recording","title":"Im Ordner","folderId":")" + folder +
                                            "\"}").as_string();
    a.probe->ok(invoke_line("sync_now"));

    // B has the folder but not its key: the folder's fields wait.
    b.probe->ok(invoke_line("sync_now"));
    const json::Value waiting = b.probe->ok(invoke_line("sync_status"));
    EXPECT_GE(waiting.find("pendingSealed")->as_number()->u, 1u);
    EXPECT_NE(recording_title(b, secret), "Im Ordner");

    const json::Value shared = share(b, "Kirsche");
    EXPECT_EQ(shared.find("pendingSealed")->as_number()->u, 0u);
    EXPECT_EQ(recording_title(b, secret), "Im Ordner");
    const json::Value ka = a.probe->ok(R"({"cmd":"folder_key","id":")" + folder + "\"}");
    const json::Value kb = b.probe->ok(R"({"cmd":"folder_key","id":")" + folder + "\"}");
    ASSERT_TRUE(ka.as_string() && kb.as_string());
    EXPECT_EQ(*ka.as_string(), *kb.as_string());
    EXPECT_EQ(ka.as_string()->size(), 64u);
}

}  // namespace
}  // namespace dovar::sync_test
