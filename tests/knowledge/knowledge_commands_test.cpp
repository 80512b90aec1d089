// The linked-folder, document and duplicate commands through the dispatcher:
// argument checks before anything runs, and the "ui" action they log.

#include <gtest/gtest.h>

#include "commands/commands_support.h"
#include "dovar/commands/knowledge_commands.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "support.h"
#include "support/diagnostics_events.h"

namespace dovar::knowledge::test {
namespace {

using commands::testing::answer_of;
using commands::testing::rejected;
using commands::testing::resolved;
using Kind = platform::CommandAnswer::Kind;

// Sends knowledge commands through a real dispatcher and compares the answers and the logged "ui"
// actions. Each test starts with the commands registered on its own dispatcher and a fresh
// diagnostics writer. A call passes its JSON arguments to answer_of, and the log is read back from
// the diagnose folder of the test's data folder. Together the tests fix the order of things:
// arguments are parsed first, then a changing command logs its action, whatever its outcome.
class KnowledgeCommands : public KnowledgeTest {
protected:
    void SetUp() override {
        KnowledgeTest::SetUp();
        // The base SetUp has to come first, because the diagnose folder is made below the data
        // folder it provides. English is set because error texts are compared.
        std::filesystem::create_directories(folder_.root() / "diagnose");
        storage::testing::reset_diagnostics_writer();
        set_ui_language("en");
        ASSERT_TRUE(commands::register_knowledge_commands(d_));
    }
    void TearDown() override {
        storage::testing::reset_diagnostics_writer();
        KnowledgeTest::TearDown();
    }
    std::vector<std::string> actions() { return test_support::ui_actions(folder_.root() / "diagnose"); }
    commands::Dispatcher d_;
};

// The arguments fail in different ways: an unknown or missing action, a wrong type, an absent
// member and a null. The message is searched for within the answer, so the text around it may
// change.
TEST_F(KnowledgeCommands, BadArgumentsRunNothingAndLogNothing) {
    struct Case {
        const char* name;
        const char* args;
        const char* message;
    } cases[] = {
        {"knowledge_duplicate_resolve", R"({"id":"x","action":"Include"})", "unknown variant `Include`"},
        {"knowledge_duplicate_resolve", R"({"id":"x"})", "missing required key action"},
        {"knowledge_link_folder", R"({"path":7})", "invalid args `path`"},
        {"knowledge_unlink_folder", R"({})", "invalid args `path`"},
        {"knowledge_document_remove", R"({"id":null})", "invalid args `id`"},
        {"knowledge_duplicate_diff", R"({"a":"x"})", "invalid args `b`"},
    };
    for (const auto& c : cases) {
        const auto a = answer_of(d_, c.name, c.args);
        EXPECT_EQ(a.kind, Kind::Rejected) << c.name;
        EXPECT_NE(a.json.find(c.message), std::string::npos) << c.name << ": " << a.json;
    }
    const auto listed = answer_of(d_, "knowledge_duplicate_resolve", R"({"id":"x","action":"Include"})");
    // The names are case-sensitive: "Include" is refused, and the answer lists the accepted
    // spellings.
    for (const char* v : {"`include`", "`make-base`", "`delete`"}) EXPECT_NE(listed.json.find(v), std::string::npos);
    EXPECT_TRUE(actions().empty());
}

TEST_F(KnowledgeCommands, ChangesLogTheirActionEvenWhenTheyFail) {
    const auto not_found = commands::testing::error_json(ErrorCode::E_DATA_01);
    EXPECT_EQ(answer_of(d_, "knowledge_duplicate_resolve", R"({"id":"x","action":"make-base"})"), rejected(not_found));
    EXPECT_EQ(answer_of(d_, "knowledge_duplicate_resolve", R"({"id":"x","action":"delete"})"), rejected(not_found));
    EXPECT_EQ(answer_of(d_, "knowledge_document_remove", R"({"id":"x"})"), rejected(not_found));
    EXPECT_EQ(answer_of(d_, "knowledge_link_folder", R"({"path":"relative/missing"})"),
              rejected(commands::testing::error_json(ErrorCode::E_BRAIN_04)));
    // Unlinking a folder that was never linked succeeds with null, so repeating the command does
    // no harm.
    EXPECT_EQ(answer_of(d_, "knowledge_unlink_folder", R"({"path":"/never"})"), resolved("null"));
    // Reading commands log nothing.
    EXPECT_EQ(answer_of(d_, "knowledge_document_get", R"({"id":"x"})"), rejected(not_found));
    EXPECT_EQ(answer_of(d_, "knowledge_duplicates", "{}"), resolved("[]"));
    // Four of these five commands were rejected above and still appear, in call order. The two
    // reading commands leave no entry.
    EXPECT_EQ(actions(), (std::vector<std::string>{"knowledge.duplicate_base", "knowledge.duplicate_delete",
                                                   "knowledge.document_remove", "knowledge.link_folder",
                                                   "knowledge.unlink_folder"}));
}

}  // namespace
}  // namespace dovar::knowledge::test
