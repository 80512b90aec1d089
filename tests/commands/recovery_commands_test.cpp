// Showing and confirming the recovery words through the dispatcher.

#include "dovar/commands/recovery_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/command_fixture.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/platform/export_target_testing.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/recovery/words.hpp"

namespace dovar::commands {
namespace {

using platform::CommandAnswer;

// A key made of one repeated byte can be rebuilt anywhere from that byte. The tests use this to
// derive the expected words from filled(0x42), the same key that store_keys saves.
Key32 filled(std::uint8_t b) {
    Key32 k;
    std::fill(k.data(), k.data() + k.size(), b);
    return k;
}

// Suite name in lower case so that the "recovery" selection finds it.
class recovery_commands : public testing::CommandFixture {
protected:
    recovery_commands() : CommandFixture("dovar-recovery", {"diagnose", "profil", "sync"}) {}
    // The key cache is dropped so that keys loaded before this test cannot answer its calls.
    // Registration is skipped when the dispatcher already knows the command. The hook captures
    // this and counts confirmations in confirmed_.
    void SetUp() override {
        CommandFixture::SetUp();
        sync::drop_sync_key_cache();
        if (!d_.registered_kind("sync_recovery_words")) ASSERT_TRUE(register_recovery_commands(d_));
        set_recovery_confirmed_hook([this] { ++confirmed_; });
    }
    // The hook must go before the fixture does, because it holds a pointer to it. The write fault
    // is switched off here as well, so it cannot reach the next test.
    void TearDown() override {
        platform::testing::throw_in_export_part_writes(false);
        set_recovery_confirmed_hook(nullptr);
        sync::drop_sync_key_cache();
        CommandFixture::TearDown();
    }
    // Saves a vault with one epoch key and, on request, the recovery key; a second call replaces
    // what the first one saved. The ASSERT returns from this helper alone, so the calling test
    // goes on after a failure.
    void store_keys(bool with_recovery) {
        sync::SyncKeys keys;
        keys.vaultId = "vault-1";
        keys.epochs[1] = filled(1);
        if (with_recovery) keys.recovery = filled(0x42);
        ASSERT_TRUE(sync::save_sync_keys(keys));
    }
    // Builds the object form of the arguments: {{3, "abc"}} becomes
    // {"answers":[{"index":3,"word":"abc"}]}. Indexes are written as given, which lets a test send
    // ones that are out of range.
    static std::string answers(std::initializer_list<std::pair<int, std::string>> list) {
        std::string out = R"({"answers":[)";
        bool first = true;
        for (const auto& [i, w] : list) {
            if (!first) out += ",";
            first = false;
            out += R"({"index":)" + std::to_string(i) + R"(,"word":)" + testing::json_string(w) + "}";
        }
        return out + "]}";
    }
    // Number of times the confirmed hook has run in this test.
    int confirmed_ = 0;
};

TEST_F(recovery_commands, ShowingTheWords) {
    EXPECT_EQ(call("sync_recovery_words"), testing::resolved("null")) << "no keys";
    store_keys(false);
    EXPECT_EQ(call("sync_recovery_words"), testing::resolved("null")) << "no recovery key";
    store_keys(true);
    const auto words = sync::recovery_words_from_key(filled(0x42));
    EXPECT_EQ(call("sync_recovery_words"), testing::resolved(json::to_json(words)));

    // Without this drop the call could be answered from the keys cached above and would not meet
    // the broken file.
    sync::drop_sync_key_cache();
    // The temporary stream closes at the end of this statement, so the cut-off JSON is on disk
    // before the command reads it.
    std::ofstream(sync::sync_keys_path(), std::ios::trunc) << "{";
    auto broken = call("sync_recovery_words");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->kind, CommandAnswer::Kind::Rejected);
    EXPECT_NE(broken->json.find("\"E-APP-03\""), std::string::npos) << broken->json;
    // Two null answers, one list of words and one rejection make four calls; each leaves its
    // action, whatever the outcome.
    EXPECT_EQ(ui_actions(), (std::vector<std::string>(4, "sync.recovery_show")));
}

TEST_F(recovery_commands, CheckingTheWords) {
    store_keys(true);
    const auto words = sync::recovery_words_from_key(filled(0x42));
    // Answers count words from 1, so words[2] is the word for index 3.
    const std::string third = words[2];
    struct Case {
        std::string name;
        std::string args;
    };
    // Each set breaks one rule. Indexes 0 and 25 come with a real word, so the index alone is at
    // fault. Three letters are one short of the prefix that passes further down, and an extra
    // letter after the full word fails too. In the set with two answers the first is right, which
    // shows that one wrong answer fails the whole set; the conditional avoids sending a right word
    // by chance if words 1 and 3 are equal.
    const Case failing[] = {
        {"empty", R"({"answers":[]})"},
        {"index 0", answers({{0, words[0]}})},
        {"index 25", answers({{25, words[0]}})},
        {"three letters", answers({{3, third.substr(0, 3)}})},
        {"one letter more", answers({{3, third + "x"}})},
        {"second answer wrong", answers({{1, words[0]}, {3, words[0] == third ? "zzzz" : words[0]}})},
        {"array form, wrong word", R"({"answers":[[3,"x"]]})"},
    };
    for (const auto& c : failing) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("sync_recovery_check", c.args), testing::resolved("false"));
        // Asking for the words again after each failure proves that a wrong answer does not cost
        // the user the recovery key.
        EXPECT_EQ(call("sync_recovery_words"), testing::resolved(json::to_json(words))) << "key kept";
    }
    EXPECT_EQ(confirmed_, 0);

    // A passing set (prefix in capitals with spaces, and the array form): the
    // key goes, and every later check passes.
    const std::string passing = R"({"answers":[{"index":3,"word":)" +
                                testing::json_string("  " + utf8_uppercase(third.substr(0, 4)) + " ") + "},[1," +
                                testing::json_string(words[0]) + "]]}";
    EXPECT_EQ(call("sync_recovery_check", passing), testing::resolved("true"));
    EXPECT_EQ(confirmed_, 1);
    EXPECT_EQ(call("sync_recovery_words"), testing::resolved("null"));
    // The outer check is for a load that worked, the inner one for keys being present. The epoch
    // key must survive, since confirming removes just the recovery key.
    auto keys = sync::load_sync_keys();
    ASSERT_TRUE(keys && *keys);
    EXPECT_FALSE((*keys)->recovery);
    EXPECT_EQ((*keys)->epochs.size(), 1u);
    // The same empty set failed while the key was stored. With no recovery key left there is
    // nothing to compare, so it passes, and the hook does not run a second time.
    EXPECT_EQ(call("sync_recovery_check", R"({"answers":[]})"), testing::resolved("true"));
    EXPECT_EQ(confirmed_, 1);

    // Arguments that do not read: the platform's message, no diagnostics line.
    const auto before = ui_actions().size();
    // The inner array has an index but no word.
    auto bad = call("sync_recovery_check", R"({"answers":[[3]]})");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->kind, CommandAnswer::Kind::Rejected);
    EXPECT_EQ(ui_actions().size(), before);
}

TEST_F(recovery_commands, ConfirmingUmlautWords) {
    // The typed word "Brücke" passes for the stored word "bruecke".
    const auto list = sync::load_recovery_wordlist();
    const auto at = std::find(list.begin(), list.end(), "bruecke");
    // The list must hold the word, or the index computed from the iterator below would be
    // meaningless.
    ASSERT_NE(at, list.end());
    Key32 key;  // first word: bruecke
    const unsigned index = static_cast<unsigned>(at - list.begin());
    // A word index has 11 bits: the upper eight fill byte 0 and the lower three the top of byte 1.
    // Index 1001, for example, gives 1001 >> 3 = 125 and (1001 & 7) << 5 = 32.
    key.data()[0] = static_cast<std::uint8_t>(index >> 3);
    key.data()[1] = static_cast<std::uint8_t>((index & 7) << 5);
    sync::SyncKeys keys;
    keys.vaultId = "vault-1";
    keys.epochs[1] = filled(1);
    keys.recovery = key;
    ASSERT_TRUE(sync::save_sync_keys(keys));
    // The umlaut is sent decomposed, as u followed by a combining diaeresis, and the B is a
    // capital. The check has to level out both before it can match "bruecke".
    EXPECT_EQ(call("sync_recovery_check", answers({{1, "Bru\u0308cke"}})), testing::resolved("true"));
}

TEST_F(recovery_commands, PrintingTheSheet) {
    namespace fs = std::filesystem;
    // Returns success and detail of each activity entry in log order. It also expects every entry
    // to be an export, so any other kind of activity in this test is a failure.
    auto activity = [] {
        std::vector<std::pair<bool, std::string>> out;
        EXPECT_TRUE(storage::view_activity_log_cached([&](const storage::ActivityLogEntries& entries) {
            for (const auto& e : entries) {
                EXPECT_EQ(e.kind, storage::ActivityKind::export_created);
                out.emplace_back(e.success, e.detail.value_or(""));
            }
        }));
        return out;
    };
    store_keys(true);
    // The folder lies beside root_, not inside it, so the test removes it itself at the end.
    const fs::path out = root_.parent_path() / (root_.filename().string() + "-sheet");
    fs::create_directories(out);
    const fs::path granted = out / "Dovar-Recovery-Key.pdf";
    // Stands in for the user choosing this path in a file dialog. The refused path below gets no
    // such grant and is answered with E-APP-02.
    platform::grant_dialog_answer(platform::DialogKind::Files, granted);
    EXPECT_EQ(call("sync_recovery_pdf", R"({"path":)" + testing::json_string(granted.string()) + "}"),
              testing::resolved("null"));
    EXPECT_TRUE(fs::exists(granted));

    const fs::path refused = out / "refused.pdf";
    auto denied = call("sync_recovery_pdf", R"({"path":)" + testing::json_string(refused.string()) + "}");
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->kind, CommandAnswer::Kind::Rejected);
    EXPECT_NE(denied->json.find("\"E-APP-02\""), std::string::npos) << denied->json;
    EXPECT_FALSE(fs::exists(refused));

    const auto before = ui_actions().size();
    auto missing = call("sync_recovery_pdf", "{}");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind, CommandAnswer::Kind::Rejected);
    EXPECT_EQ(ui_actions().size(), before) << "no diagnostics line without a path";

    // Both calls that named a path are logged as exports, the refused one as failed. The call
    // without a path adds nothing to either log.
    EXPECT_EQ(activity(), (std::vector<std::pair<bool, std::string>>{{true, "recovery_pdf"}, {false, "recovery_pdf"}}));
    EXPECT_EQ(ui_actions(), (std::vector<std::string>{"sync.recovery_pdf", "sync.recovery_pdf"}));
    // The path never reaches the diagnostics log.
    for (const auto& entry : fs::recursive_directory_iterator(data_ / storage::kDiagnosticsFolder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        // The folder name is part of both the granted and the refused path, so one search covers
        // both.
        EXPECT_EQ(text.find(out.filename().string()), std::string::npos);
    }
    fs::remove_all(out);
}

// A fault while the sheet is written answers E-APP-01 and is a failed
// export; the chosen file keeps what it held, and no part is left beside it.
TEST_F(recovery_commands, ASheetThatThrowsIsAFailedExport) {
    namespace fs = std::filesystem;
    store_keys(true);
    const fs::path out = root_.parent_path() / (root_.filename().string() + "-thrown");
    fs::create_directories(out);
    const fs::path granted = out / "Dovar-Recovery-Key.pdf";
    std::ofstream(granted) << "keep me";
    // Grants the path before each call, so the second print does not depend on whether the first
    // used up its grant.
    const auto print = [&] {
        platform::grant_dialog_answer(platform::DialogKind::Files, granted);
        return call("sync_recovery_pdf", R"({"path":)" + testing::json_string(granted.string()) + "}");
    };
    // The fault covers a single call. It has to be off again before the second print, which is
    // expected to succeed.
    platform::testing::throw_in_export_part_writes(true);
    const auto thrown = print();
    platform::testing::throw_in_export_part_writes(false);
    EXPECT_EQ(thrown, testing::rejected(testing::error_json(ErrorCode::E_APP_01)));
    std::ifstream kept(granted);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
    EXPECT_FALSE(fs::exists(granted.string() + ".part"));

    // The same path works once the fault is gone, so the failed attempt left nothing behind that
    // blocks a retry.
    EXPECT_EQ(print(), testing::resolved("null"));
    std::vector<bool> sheets;
    EXPECT_TRUE(storage::view_activity_log_cached([&](const storage::ActivityLogEntries& entries) {
        for (const auto& e : entries) {
            if (e.kind == storage::ActivityKind::export_created && e.detail == "recovery_pdf") sheets.push_back(e.success);
        }
    }));
    EXPECT_EQ(sheets, (std::vector<bool>{false, true}));
    fs::remove_all(out);
}

// Once the check has confirmed the words, the key is gone: the sheet that
// would print them is refused, and nothing lands at the chosen path.
TEST_F(recovery_commands, NoSheetAfterTheWordsWereConfirmed) {
    namespace fs = std::filesystem;
    store_keys(true);
    const auto words = sync::recovery_words_from_key(filled(0x42));
    // Indexes 5 and 17 match words[4] and words[16]. Two right answers are enough; not all words
    // are asked for.
    EXPECT_EQ(call("sync_recovery_check", answers({{5, words[4]}, {17, words[16]}})), testing::resolved("true"));
    EXPECT_EQ(confirmed_, 1);

    const fs::path out = root_.parent_path() / (root_.filename().string() + "-confirmed");
    fs::create_directories(out);
    const fs::path granted = out / "Dovar-Recovery-Key.pdf";
    // With the path granted, the refusal must come from the missing key, which is why E-SYNC-03 is
    // expected and not E-APP-02.
    platform::grant_dialog_answer(platform::DialogKind::Files, granted);
    auto refused = call("sync_recovery_pdf", R"({"path":)" + testing::json_string(granted.string()) + "}");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, CommandAnswer::Kind::Rejected);
    EXPECT_NE(refused->json.find("\"E-SYNC-03\""), std::string::npos) << refused->json;
    EXPECT_FALSE(fs::exists(granted));
    EXPECT_FALSE(fs::exists(granted.string() + ".part"));
    // An empty folder also rules out leftovers under names other than the two checked above.
    EXPECT_TRUE(fs::is_empty(out));
    bool failed_entry = false;
    EXPECT_TRUE(storage::view_activity_log_cached([&](const storage::ActivityLogEntries& entries) {
        for (const auto& e : entries) failed_entry |= !e.success && e.detail == "recovery_pdf";
    }));
    // The refused sheet still has to appear in the activity log as a failed export.
    EXPECT_TRUE(failed_entry);
    fs::remove_all(out);
}

}  // namespace
}  // namespace dovar::commands
