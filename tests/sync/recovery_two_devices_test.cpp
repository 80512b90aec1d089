// Joining with the recovery words and renewing them with two installations
// in two probe processes, the commands driven through the dispatcher.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "../support/sync_server/sync_server.h"
#include "../support/temp_data_folder.h"
#include "probe/probe_process.h"

namespace dovar::sync_test {
namespace {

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
    using Device = ProbeDevice;

    Device start(std::string_view name) { return start_probe_device(server_, folder_.root(), name); }
    static std::string join_line(std::string_view words) {
        return invoke_line("sync_join_recovery", R"({"words":)" + json_quoted(words) + "}");
    }
    std::size_t operations(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) n += r.target == "/graphql" && r.body.find(name) != std::string::npos;
        return n;
    }
    // What one device asked of the server: A's worker may go on meanwhile.
    std::size_t requests_of(const Device& d) const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) n += r.header("Authorization") == "Bearer " + d.token;
        return n;
    }

    test_support::TempDataFolder folder_{"dovar-recovery-two"};
    test_support::SyncServer server_;
};

TEST_F(recovery_two_devices, JoinWithTheWordsAloneThenRenew) {
    Device a = start("a");
    Device b = start("b");
    const std::string id = *a.probe->ok(R"({"cmd":"recording","title":"Vom Laptop"})").as_string();
    const json::Value made = a.probe->ok(invoke_line("sync_enable"));
    ASSERT_FALSE(*made.find("needsPairing")->as_bool());
    const std::vector<std::string> words = words_of(*made.find("words"));
    ASSERT_EQ(words.size(), 24u);
    a.probe->ok(invoke_line("sync_now"));

    // A wrong checksum asks nothing of the server.
    std::vector<std::string> swapped = words;
    std::swap(swapped[3], swapped[4]);
    const auto requests = requests_of(b);
    EXPECT_EQ(b.probe->error_code(join_line(joined(swapped, " "))), "E-SYNC-03");
    EXPECT_EQ(requests_of(b), requests);

    // B: the words in capitals with commas.
    std::string typed = joined(words, ", ");
    std::ranges::transform(typed, typed.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const json::Value status = b.probe->ok(join_line(typed));
    EXPECT_GT(requests_of(b), requests) << "the join itself goes to the server";
    EXPECT_TRUE(*status.find("enabled")->as_bool());
    EXPECT_FALSE(*status.find("recoveryPending")->as_bool());
    b.probe->ok(invoke_line("sync_now"));
    const json::Value seen = b.probe->ok(R"({"cmd":"object","kind":"recording","id":")" + id + "\"}");
    ASSERT_EQ(answer_text(seen, "state"), "present");
    EXPECT_EQ(answer_text(*seen.find("value"), "title"), "Vom Laptop");

    // A renews: the old words open nothing any more, after syncKeys and before any join.
    const std::vector<std::string> renewed = words_of(a.probe->ok(invoke_line("sync_recovery_renew")));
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
    a.probe->ok(R"({"cmd":"grant","path":)" + json_quoted(sheet.string()) + "}");
    a.probe->ok(invoke_line("sync_recovery_pdf", R"({"path":)" + json_quoted(sheet.string()) + "}"));
    EXPECT_TRUE(std::filesystem::exists(sheet));
}

}  // namespace
}  // namespace dovar::sync_test
