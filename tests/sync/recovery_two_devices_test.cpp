// Joining with the recovery words and renewing them with two installations
// in two probe processes, the commands driven through the dispatcher.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "../support/sync_server/sync_server.h"
#include "../support/temp_data_folder.h"
#include "dovar/common/hex.hpp"
#include "probe/probe_process.h"

namespace dovar::sync_test {
namespace {

std::string text_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->as_string() ? *m->as_string() : std::string();
}

std::string json_text(std::string_view s) {
    std::string out;
    json::Writer w(out);
    w.string(s);
    return out;
}

std::vector<std::string> words_of(const json::Value& array) {
    std::vector<std::string> out;
    if (const json::Array* a = array.as_array()) {
        for (const auto& w : *a) out.push_back(w.as_string() ? *w.as_string() : "");
    }
    return out;
}

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : std::string(separator)) + w;
    return out;
}

// Lower case so that the "recovery" selection finds the suite.
class recovery_two_devices : public ::testing::Test {
protected:
    struct Device {
        std::unique_ptr<ProbeProcess> probe;
        std::string id;
    };

    Device start(std::string_view name) {
        Device d;
        const std::string token = "access-" + std::string(name);
        d.id = "device-" + std::string(name);
        d.probe = std::make_unique<ProbeProcess>(DOVAR_SYNC_PROBE, folder_.root() / std::string(name), token, d.id);
        const json::Value who = d.probe->ok(R"({"cmd":"whoami"})");
        auto key = hex_decode(text_member(who, "signingKey"));
        EXPECT_TRUE(key && key->size() == 32);
        server_.add_token(token, test_support::SyncCaller{"account-1", d.id, std::string(key->begin(), key->end())});
        return d;
    }
    static std::string invoke(std::string_view name, std::string_view args = "{}") {
        return R"({"cmd":"invoke","name":")" + std::string(name) + R"(","args":)" + std::string(args) + "}";
    }
    static std::string join_line(std::string_view words) {
        return invoke("sync_join_recovery", R"({"words":)" + json_text(words) + "}");
    }
    std::size_t operations(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) n += r.target == "/graphql" && r.body.find(name) != std::string::npos;
        return n;
    }

    test_support::TempDataFolder folder_{"dovar-recovery-two"};
    test_support::SyncServer server_;
};

TEST_F(recovery_two_devices, JoinWithTheWordsAloneThenRenew) {
    Device a = start("a");
    Device b = start("b");
    const std::string id = *a.probe->ok(R"({"cmd":"recording","title":"Vom Laptop"})").as_string();
    const json::Value made = a.probe->ok(invoke("sync_enable"));
    ASSERT_FALSE(*made.find("needsPairing")->as_bool());
    const std::vector<std::string> words = words_of(*made.find("words"));
    ASSERT_EQ(words.size(), 24u);
    a.probe->ok(invoke("sync_now"));

    // A wrong checksum asks nothing of the server.
    std::vector<std::string> swapped = words;
    std::swap(swapped[3], swapped[4]);
    const auto requests = server_.requests().size();
    EXPECT_EQ(b.probe->error_code(join_line(joined(swapped, " "))), "E-SYNC-03");
    EXPECT_EQ(server_.requests().size(), requests);

    // B: the words in capitals with commas.
    std::string typed = joined(words, ", ");
    std::ranges::transform(typed, typed.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const json::Value status = b.probe->ok(join_line(typed));
    EXPECT_TRUE(*status.find("enabled")->as_bool());
    EXPECT_FALSE(*status.find("recoveryPending")->as_bool());
    b.probe->ok(invoke("sync_now"));
    const json::Value seen = b.probe->ok(R"({"cmd":"object","kind":"recording","id":")" + id + "\"}");
    ASSERT_EQ(text_member(seen, "state"), "present");
    EXPECT_EQ(text_member(*seen.find("value"), "title"), "Vom Laptop");

    // A renews: the old words open nothing any more, after syncKeys and before any join.
    const std::vector<std::string> renewed = words_of(a.probe->ok(invoke("sync_recovery_renew")));
    ASSERT_EQ(renewed.size(), 24u);
    EXPECT_NE(renewed, words);
    Device c = start("c");
    const auto keys_asked = operations("syncKeys");
    const auto joins = operations("joinVault");
    EXPECT_EQ(c.probe->error_code(join_line(joined(words, " "))), "E-SYNC-03");
    EXPECT_GT(operations("syncKeys"), keys_asked);
    EXPECT_EQ(operations("joinVault"), joins);
    const json::Value joined_c = c.probe->ok(join_line(joined(renewed, " ")));
    EXPECT_TRUE(*joined_c.find("enabled")->as_bool());

    // The sheet of A's new words, at a granted path.
    const auto sheet = folder_.root() / "sheet.pdf";
    a.probe->ok(R"({"cmd":"grant","path":)" + json_text(sheet.string()) + "}");
    a.probe->ok(invoke("sync_recovery_pdf", R"({"path":)" + json_text(sheet.string()) + "}"));
    EXPECT_TRUE(std::filesystem::exists(sheet));
}

}  // namespace
}  // namespace dovar::sync_test
