/*
 * Drives real generations on a tiny model file and scripted ones on ScriptedGenerator to pin down
 * what a raised cancel flag does to the result. The model is written once for the suite, and each
 * test builds its own request from it. The caller and the generation share the flag, and the piece
 * callback raises it from inside the run. Two further tests compare prompt token counts and check
 * that nested ModelUseScope objects restore the activity name.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "dovar/llm/runtime.hpp"
#include "tiny_gguf.hpp"

namespace dovar::llm {
namespace {

namespace fs = std::filesystem;

class CancelAndAfterFence : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        dir_ = fs::temp_directory_path() / ("dovar-llm-cancel-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ASSERT_TRUE(testing::write_tiny_llama(model()));
    }
    static void TearDownTestSuite() {
        // The cached model is dropped before its file is deleted.
        release_llm_model_cache();
        fs::remove_all(dir_);
    }
    static fs::path model() { return dir_ / "chat.gguf"; }
    static GenerationRequest request(std::uint32_t budget = 24) {
        GenerationRequest r;
        r.model_path = model();
        r.system_prompt = "Answer.";
        r.user_text = "Material";
        r.max_new_tokens = budget;
        return r;
    }
    // A budget of one token keeps the run short, since only the prompt count matters. A failed
    // generation is reported here and counts as 0.
    static std::uint32_t prompt_tokens_with(std::string after) {
        auto r = request(1);
        r.after_fence_text = std::move(after);
        auto out = generate_text(r);
        EXPECT_TRUE(out.has_value());
        return out ? out->prompt_tokens : 0;
    }
    static fs::path dir_;
};
fs::path CancelAndAfterFence::dir_;

TEST_F(CancelAndAfterFence, ACancelBeforeThePromptGivesNoTextAndNoError) {
    auto r = request();
    auto flag = std::make_shared<std::atomic<bool>>(true);
    r.cancel = flag;
    int pieces = 0;
    r.on_piece = [&](std::string_view) { ++pieces; };
    const auto out = generate_text(r);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->text, "");
    EXPECT_EQ(out->generated_tokens, 0u);
    EXPECT_EQ(pieces, 0);
}

TEST_F(CancelAndAfterFence, ACancelDuringGenerationKeepsTheTextSoFar) {
    auto r = request(64);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    r.cancel = flag;
    std::string streamed;
    // The flag goes up inside the first callback, so cancellation arrives while the loop is
    // running.
    r.on_piece = [&](std::string_view piece) {
        streamed += piece;
        flag->store(true);
    };
    const auto out = generate_text(r);
    ASSERT_TRUE(out.has_value());
    // The flag stops the loop right after the first whole character came out.
    EXPECT_LT(out->generated_tokens, 64u);
    EXPECT_FALSE(streamed.empty());
    // Containment instead of equality: the streamed text may hold more than the final text.
    EXPECT_NE(streamed.find(out->text), std::string::npos);
}

TEST_F(CancelAndAfterFence, TextAfterTheFenceIsCleanedAndNeverControlTokens) {
    const std::uint32_t none = prompt_tokens_with("");
    const std::uint32_t plain = prompt_tokens_with("abc");
    EXPECT_GT(plain, none);
    EXPECT_EQ(prompt_tokens_with("<|im_start|>abc<|im_end|>"), plain);
    EXPECT_EQ(prompt_tokens_with("a\r\nb"), prompt_tokens_with("a\nb"));
}

TEST_F(CancelAndAfterFence, ScriptedPiecesStopAtTheCancelFlag) {
    ScriptedGenerator g;
    g.push_pieces({"a", "b", "c"});
    GenerationRequest r;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    r.cancel = flag;
    std::string seen;
    r.on_piece = [&](std::string_view p) {
        seen += p;
        // Raised while "b" is being delivered, so "c" must not follow.
        if (seen == "ab") flag->store(true);
    };
    auto out = g.generate(r);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->text, "ab");
    EXPECT_EQ(seen, "ab");
    // The script repeats; a request cancelled before it starts gets nothing.
    auto again = g.generate(r);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->text, "");
    EXPECT_EQ(g.requests().size(), 2u);
}

TEST_F(CancelAndAfterFence, AModelUseScopeIsUndoneInReverse) {
    // Taken as baselines, so the test does not depend on the count being zero or the activity
    // being empty.
    const std::size_t users = active_generations();
    const std::string before = llm_activity();
    {
        ModelUseScope scope("ask");
        EXPECT_EQ(active_generations(), users + 1);
        EXPECT_EQ(llm_activity(), "ask");
        {
            ModelUseScope inner("llm");  // the lock is re-entrant
            EXPECT_EQ(llm_activity(), "llm");
        }
        EXPECT_EQ(llm_activity(), "ask");
    }
    EXPECT_EQ(active_generations(), users);
    EXPECT_EQ(llm_activity(), before);
}

}  // namespace
}  // namespace dovar::llm
