/*
 * Runs whole questions through the real runtime with a tiny chat model of random weights, so the
 * wording is arbitrary and the checks go to events, states, the stored conversation and the
 * thread. Each test installs an event handler, sends a question with ask and gets the final event
 * back. Since the model rarely ends by itself, the handlers stop the running answer, which they
 * find through running_answer_ids.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <fstream>

#include "ask/ask_fixture.h"
#include "dovar/ask/commands.hpp"
#include "tiny_gguf.hpp"

namespace dovar::ask::testing {
namespace {

// The answers of the tiny random-weight chat model, through the real runtime.
class AskRuntime : public AskTest {
protected:
    void SetUp() override {
        AskTest::SetUp();
        ASSERT_TRUE(llm::testing::write_tiny_llama(folder_->data() / "modelle" / "chat-test" / "model.gguf"));
        // Takes the scripted generator away so that the real runtime answers; the model file has
        // to exist before the first question.
        llm::set_generator(nullptr);
        set_hits({hit("s1", "Messe", "Die Messe beginnt am Montag in Halle vier.")});
    }
    void TearDown() override {
        AskTest::TearDown();
        llm::release_llm_model_cache();
    }
};

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        names.push_back(name);
    }
    return names;
}

TEST_F(AskRuntime, StreamsAndStoresTheAnswerOnANamedThread) {
    // The handler may run on another thread than the test, hence the atomics.
    std::atomic<bool> named{false};
    std::atomic<int> interim{0};
    events_->on_event([&](std::string_view name, std::string_view) {
        if (name != "ask-token") return;
        if (!named) {
            // Read while a piece is being delivered, because the worker thread may have ended once
            // ask returns.
            const auto names = thread_names();
            named = std::find(names.begin(), names.end(), "dovar-ask") != names.end();
        }
        // The random model rarely ends by itself; 40 pieces show the stream.
        if (++interim == 40) {
            for (const std::string& id : running_answer_ids()) stop_answer(id);
        }
    });
    Sent sent;
    const json::Value final_event = ask(R"({"text":"Wann beginnt die Messe?"})", &sent);
    const auto tokens = events_->tokens(sent.message_id);
    ASSERT_GE(tokens.size(), 2u);
    EXPECT_TRUE(named);
    EXPECT_NE(text_of(final_event, "state"), "failed") << text_of(final_event, "text");
    EXPECT_EQ(json::to_json(*final_event.find("done")), "true");
    const ChatStore store = stored();
    ASSERT_EQ(store.conversations.at(0).messages.size(), 2u);
    EXPECT_EQ(store.conversations[0].messages[1].id, sent.message_id);
    EXPECT_EQ(store.conversations[0].messages[1].text, text_of(final_event, "text"));
}

TEST_F(AskRuntime, StopEndsTheGenerationSoon) {
    std::atomic<int> interim{0};
    events_->on_event([&](std::string_view name, std::string_view payload) {
        // The final event carries done true and is left out, so interim counts pieces alone. The
        // first of them asks for the stop.
        if (name != "ask-token" || payload.find("\"done\":false") == std::string_view::npos) return;
        if (interim++ == 0) {
            for (const std::string& id : running_answer_ids()) stop_answer(id);
        }
    });
    Sent sent;
    const json::Value final_event = ask(R"({"text":"Wann beginnt die Messe?"})", &sent);
    EXPECT_EQ(text_of(final_event, "state"), "stopped");
    // The flag is read before every token: at most the piece in flight follows.
    EXPECT_LE(interim.load(), 2);
}

}  // namespace
}  // namespace dovar::ask::testing
