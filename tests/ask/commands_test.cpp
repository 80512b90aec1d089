/*
 * Sends the ask commands through the dispatcher as JSON and compares the answers with the stored
 * chats and the registry of running answers. The rule behind many of the checks is that a refused
 * ask_send leaves neither a new conversation nor a running answer; if only the save fails, the
 * question stays in the cache. Tests that need an existing conversation first let an answer finish
 * with ask(), because a second question is refused while one is running.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ask/ask_fixture.h"
#include "dovar/ask/commands.hpp"
#include "support/diagnostics_events.h"

namespace dovar::ask::testing {
namespace {

using commands::testing::rejected;
using commands::testing::resolved;

// Uses the same serializer as the commands, so expected and actual rejection can be compared as
// whole strings.
std::string error_of(AppError e) { return commands::serialize_app_error(std::move(e)); }

class AskCommands : public AskTest {};

TEST_F(AskCommands, RegistersTheEightCommandsWithTheirActions) {
    using commands::ArgInfo;
    using commands::ArgPresence;
    // The first list fixes each command's arguments and which of them may be left out. The second
    // pairs four of the eight with an action name; the three that only read, and ask_delete, are
    // not in it.
    commands::testing::expect_registered(
        dispatcher_,
        {{"ask_send",
          {{"conversationId", ArgPresence::Optional}, {"text", ArgPresence::Required}, {"scope", ArgPresence::Optional}}},
         {"ask_stop", {{"conversationId", ArgPresence::Required}}},
         {"ask_status", {}},
         {"ask_conversations", {}},
         {"ask_conversation", {{"id", ArgPresence::Required}}},
         {"ask_delete", {{"id", ArgPresence::Optional}}},
         {"ask_rate",
          {{"conversationId", ArgPresence::Required},
           {"messageId", ArgPresence::Required},
           {"rating", ArgPresence::Required}}},
         {"ask_save_note", {{"conversationId", ArgPresence::Required}, {"messageId", ArgPresence::Required}}}},
        std::map<std::string_view, std::string_view>{{"ask_send", "ask.send"},
                                                     {"ask_stop", "ask.stop"},
                                                     {"ask_rate", "ask.rate"},
                                                     {"ask_save_note", "ask.save_note"}});
}

TEST_F(AskCommands, QuestionsAreCleanedCappedAndTitled) {
    const std::string empty = error_of(app_error_with_detail(ErrorCode::E_APP_03, "question_empty"));
    // Spaces, line breaks, a tab and the Unicode em space all count as blank, so nothing is left
    // after trimming. The refusal comes before anything is stored or reserved.
    EXPECT_EQ(call("ask_send", R"({"text":" \r\n\t \u2003 "})"), rejected(empty));
    EXPECT_FALSE(std::filesystem::exists(chats_path()));
    EXPECT_TRUE(running_answer_ids().empty());

    set_hits({hit("s1", "T1", "Inhalt")});
    generator_->push(llm::ScriptedGenerator::reply("Ja [1]."));
    // Two spaces and 2500 letters show the order of the steps: trim first, then cap at 2000. The
    // stored text is therefore the first 2000 letters; capping first would leave 1998.
    std::string long_text = "  ";
    for (int i = 0; i < 2500; ++i) long_text += static_cast<char>('a' + i % 26);
    ask(R"({"text":")" + long_text + R"("})");
    const std::string first_line = "Wer plant die Messe im Mai und wer kümmert sich um das";
    const std::string question = first_line + "\r\nBudget der Halle vier im Frühjahr?";
    Sent sent;
    ask(R"({"text":)" + commands::testing::json_string(question) + "}", &sent);

    const ChatStore store = stored();
    ASSERT_EQ(store.conversations.size(), 2u);
    EXPECT_EQ(store.conversations[0].messages[0].text, long_text.substr(2, 2000));
    const Conversation& c = store.conversations[1];
    EXPECT_EQ(c.id, sent.conversation_id);
    // The line break survives in the stored question, but as a plain \n instead of \r\n. Only the
    // title turns it into a space.
    EXPECT_EQ(c.messages[0].text, first_line + "\nBudget der Halle vier im Frühjahr?");
    // 61 characters: cut at 60, then back to the last space, without an ellipsis.
    EXPECT_EQ(c.title, first_line);
    EXPECT_EQ(conversation_title("kurz\nfrage"), "kurz frage");
    // The answer asked the model the capped question.
    EXPECT_NE(generator_->requests().at(0).after_fence_text.find(long_text.substr(2, 2000) + "\n"), std::string::npos);
}

TEST_F(AskCommands, MissingOrDeletedConversationsChangeNothing) {
    generator_->push(llm::ScriptedGenerator::reply("Ja [1]."));
    set_hits({hit("s1", "T1", "Inhalt")});
    Sent sent;
    ask(R"({"text":"Erste?"})", &sent);
    // The whole store is compared, so even a changed title or time in the existing conversation
    // would fail.
    const ChatStore before = stored();
    const std::string not_found = error_of(app_error(ErrorCode::E_DATA_01));
    EXPECT_EQ(call("ask_send", R"({"conversationId":"","text":"Zweite?"})"), rejected(not_found));
    EXPECT_EQ(call("ask_send", R"({"conversationId":"nope","text":"Zweite?"})"), rejected(not_found));
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(call("ask_delete", R"({"id":")" + sent.conversation_id + R"("})"), resolved("null"));
    // Taken again because the deletion itself changes the store; the question that follows must
    // leave this newer state as it is.
    const ChatStore deleted = stored();
    EXPECT_EQ(call("ask_send", R"({"conversationId":")" + sent.conversation_id + R"(","text":"Zweite?"})"),
              rejected(not_found));
    EXPECT_EQ(stored(), deleted);
    EXPECT_TRUE(running_answer_ids().empty());
}

TEST_F(AskCommands, ScopesAreReadStrictlyAndTheLatestReplacesTheStoredOne) {
    generator_->push(llm::ScriptedGenerator::reply("Ja [1]."));
    set_hits({hit("s1", "T1", "Inhalt")});
    Sent sent;
    ask(R"({"text":"Erste?"})", &sent);
    // Without a scope in the call, the conversation gets the default one.
    EXPECT_EQ(stored().conversations[0].scope, Scope{});
    ask(R"({"conversationId":")" + sent.conversation_id + R"(","text":"Zweite?","scope":{"kind":"folder","id":"f"}})");
    EXPECT_EQ(stored().conversations[0].scope, (Scope{ScopeKind::Folder, "f"}));
    // A scope without kind falls back to All but keeps its id, and the unknown key is ignored.
    // Nothing of the earlier folder scope is carried over.
    ask(R"({"conversationId":")" + sent.conversation_id + R"(","text":"Dritte?","scope":{"id":"x","other":1}})");
    EXPECT_EQ(stored().conversations[0].scope, (Scope{ScopeKind::All, "x"}));

    // In order: a repeated key, an unknown kind, an array with three entries, an id of the wrong
    // type and a bare string. Leniency ends where a value would be ambiguous or of the wrong form.
    for (const char* bad : {R"({"kind":"all","kind":"folder"})", R"({"kind":"topic"})", R"(["folder","f","x"])",
                            R"({"id":3})", R"("all")"}) {
        SCOPED_TRACE(bad);
        const auto a = call("ask_send", std::string(R"({"text":"Frage?","scope":)") + bad + "}");
        EXPECT_EQ(a.kind, platform::CommandAnswer::Kind::Rejected);
        // Only the start is compared: it names the argument and the command, while the rest
        // depends on what was wrong with the value.
        EXPECT_TRUE(a.json.starts_with("\"invalid args `scope` for command `ask_send`")) << a.json;
    }
    // None of the bad scopes got as far as creating a conversation.
    EXPECT_EQ(stored().conversations.size(), 1u);
}

TEST_F(AskCommands, SendingNeedsAChatModelAndNoRunningAnswer) {
    // An empty catalog leaves no chat model to answer with, which is refused as E-ASK-01.
    models::publish_model_catalog({});
    EXPECT_EQ(call("ask_send", R"({"text":"Wer?"})"), rejected(error_of(app_error(ErrorCode::E_ASK_01))));
    install_chat_model();

    // Reserves the slot under a different conversation by hand. The new question is still refused,
    // so the limit of one running answer holds across all conversations.
    auto flag = reserve_running_answer("elsewhere");
    ASSERT_TRUE(flag);
    EXPECT_EQ(call("ask_send", R"({"text":"Wer?"})"), rejected(error_of(app_error(ErrorCode::E_ASK_02))));
    EXPECT_EQ(running_answer_ids(), (std::set<std::string, std::less<>>{"elsewhere"}));
    EXPECT_FALSE(std::filesystem::exists(chats_path()));

    // Stopping a conversation that has no running answer succeeds but must not touch the flag of
    // another.
    EXPECT_EQ(call("ask_stop", R"({"conversationId":"other"})"), resolved("null"));
    EXPECT_FALSE(flag.value()->load());
    // Stopping only raises the flag; the reservation stays. The test has to release it itself, or
    // wait_idle in TearDown would wait its full 50 seconds.
    EXPECT_EQ(call("ask_stop", R"({"conversationId":"elsewhere"})"), resolved("null"));
    EXPECT_TRUE(flag.value()->load());
    (void)take_running_answer("elsewhere");
}

TEST_F(AskCommands, AFailedSaveStartsNoAnswerButKeepsTheQuestionCached) {
    // A plain file in place of the folder makes saving the chats fail.
    std::filesystem::remove_all(folder_->data() / "wissen");
    std::ofstream(folder_->data() / "wissen") << "in the way";
    const auto a = call("ask_send", R"({"text":"Wer?"})");
    ASSERT_EQ(a.kind, platform::CommandAnswer::Kind::Rejected);
    EXPECT_NE(a.json.find("E-APP-02"), std::string::npos) << a.json;
    EXPECT_TRUE(running_answer_ids().empty());
    EXPECT_TRUE(generator_->requests().empty());
    // The list still shows the conversation with one message, the question, and not as running.
    // The text is thus not lost although nothing reached the disk.
    auto rows = list_conversations();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().messages, 1u);
    EXPECT_FALSE(rows->front().running);
}

TEST_F(AskCommands, StatusNamesTheModelThatWouldUnlockTheChat) {
    auto quality = test_support::catalog_model("q", "llm", models::ModelEngine::LlamaGguf, false, {"llm-quality"});
    quality.minRamGb = 12;
    quality.recommendedRamGb = 16;
    quality.sizeBytes = 5'000;
    auto chat = test_support::catalog_model("c", "llm", models::ModelEngine::LlamaGguf, false, {"llm-chat"});
    chat.minRamGb = 16;
    chat.recommendedRamGb = 32;
    auto pending = test_support::catalog_model("p", "llm", models::ModelEngine::LlamaGguf, false, {"llm-quality"});
    pending.runtimePending = "soon";
    // q needs at least 12 GB and recommends 16, c needs 16 and recommends 32. At 16 GB both meet
    // their minimum but only q its recommendation, so q is named; at 14 GB only q's minimum is
    // met; at 8 GB neither fits. p is not offered in any case, as its runtime is pending.
    models::publish_model_catalog({quality, chat, pending});
    struct Case {
        double ram;
        std::string unlock;
    };
    for (const Case& c : {Case{16, R"({"id":"q","name":"Name of q","sizeBytes":5000,"installed":false})"},
                          Case{14, R"({"id":"q","name":"Name of q","sizeBytes":5000,"installed":false})"},
                          Case{8, "null"}}) {
        SCOPED_TRACE(c.ram);
        models::testing::set_machine({}, c.ram);
        EXPECT_EQ(call("ask_status", "{}"),
                  resolved(R"({"available":false,"modelId":null,"modelName":null,"unlockModel":)" + c.unlock +
                           R"(,"strictOffline":false,"feedback":{"up":0,"down":0}})"));
    }
    // An unreadable store counts no ratings.
    std::ofstream(chats_path(), std::ios::binary) << "not sealed";
    // Without this the cached store would answer and the unreadable file would not be opened.
    clear_chats_cache();
    EXPECT_NE(call("ask_status", "{}").json.find(R"("feedback":{"up":0,"down":0})"), std::string::npos);
    install_chat_model();
    // The loop above left the machine at 8 GB, so the memory is set again before the installed
    // model is checked.
    models::testing::set_machine({}, 16);
    EXPECT_TRUE(call("ask_status", "{}")
                    .json.starts_with(R"({"available":true,"modelId":"chat-test","modelName":"Name of chat-test",)"));
}

}  // namespace
}  // namespace dovar::ask::testing
