/*
 * Exercises the language model runtime end to end on tiny llama files that the fixture writes once
 * into a per-process temporary directory. Requests go through generate_text, which takes a cached
 * or newly loaded model, renders and tokenises a guarded prompt, prefills a context and samples
 * under an optional grammar and deadline. The model cache, kept contexts, activity label, lock,
 * fence id and simulated RAM size are process-wide, so the fixture and the tests reset what they
 * change. Pure helpers such as context sizing, UTF-8 splitting and core counting are checked with
 * plain tables and no model.
 */
#include <gtest/gtest.h>

#include <future>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include <llama.h>

#include "dovar/llm/prompt.hpp"
#include "dovar/llm/prompt_tokens.hpp"
#include "dovar/llm/runtime.hpp"
#include "tiny_gguf.hpp"

namespace dovar::llm {
namespace {

namespace fs = std::filesystem;
using testing::ChatTemplate;

// Accepts one JSON object at the root, so a bare array or string is refused there although both
// are allowed as nested values. Whitespace is bounded: nothing, one space, or a newline with at
// most 20 tabs or spaces, which stops a model from filling its budget with blanks. Integer parts
// have at most 16 digits and exponents at most three. The pinned texts further down depend on this
// exact wording.
constexpr std::string_view kSummaryGrammar =
    "root ::= object\n"
    "value ::= object | array | string | number | (\"true\" | \"false\" | \"null\") ws\n"
    "object ::= \"{\" ws ( string \":\" ws value (\",\" ws string \":\" ws value)* )? \"}\" ws\n"
    "array ::= \"[\" ws ( value (\",\" ws value)* )? \"]\" ws\n"
    "string ::= \"\\\"\" ( [^\"\\\\\\x7F\\x00-\\x1F] | \"\\\\\" ([\"\\\\/bfnrt] | \"u\" [0-9a-fA-F] [0-9a-fA-F] "
    "[0-9a-fA-F] [0-9a-fA-F]) )* \"\\\"\" ws\n"
    "number ::= (\"-\"? ([0-9] | [1-9] [0-9]{0,15})) (\".\" [0-9]+)? ([eE] [-+]? [0-9]{1,3})? ws\n"
    "ws ::= | \" \" | \"\\n\" [ \\t]{0,20}\n";

// The model files are shared by the whole suite and treated as read-only; a test that needs to
// delete or damage a file works on its own copy. The model cache, by contrast, is emptied after
// each test, so each one begins with nothing loaded.
class TinyModels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test binaries running at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("dovar-llm-runtime-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ASSERT_TRUE(testing::write_tiny_llama(chatml(), {.chat_template = ChatTemplate::ChatMl}));
        ASSERT_TRUE(testing::write_tiny_llama(plain(), {.chat_template = ChatTemplate::None}));
        ASSERT_TRUE(testing::write_tiny_llama(odd(), {.chat_template = ChatTemplate::Unrecognised}));
        // A different seed and path give a second model, which the cache tests need to fill two
        // slots or to force an eviction.
        ASSERT_TRUE(testing::write_tiny_llama(other(), {.seed = 99}));
        // One narrow head: a prefill at the context edge costs a fraction of the others'.
        ASSERT_TRUE(testing::write_tiny_llama(narrow(), {.n_embd = 8, .n_head = 1, .n_ff = 16}));
    }
    static void TearDownTestSuite() {
        // The cached models go before the files they were loaded from.
        release_llm_model_cache();
        fs::remove_all(dir_);
    }
    // 32 GB gives the cache room for two models whatever the real machine has; tests about
    // eviction lower the value themselves.
    void SetUp() override { testing::set_ram_gb(32.0); }
    // Emptying the cache also drops the kept contexts. Tests that expect a model not to be loaded
    // yet, or a context of the smallest size, rely on this.
    void TearDown() override {
        release_llm_model_cache();
        testing::set_ram_gb(std::nullopt);
    }

    static fs::path chatml() { return dir_ / "chatml.gguf"; }
    static fs::path plain() { return dir_ / "plain.gguf"; }
    static fs::path odd() { return dir_ / "odd.gguf"; }
    static fs::path other() { return dir_ / "other.gguf"; }
    static fs::path narrow() { return dir_ / "narrow.gguf"; }

    // The system prompt is fixed, so two requests for one model differ only in user text and
    // budget unless the test sets more fields. No deadline, grammar or callback is set here.
    static GenerationRequest request(fs::path model, std::string user, std::uint32_t budget = 16) {
        GenerationRequest r;
        r.model_path = std::move(model);
        r.system_prompt = "Correct the text.";
        r.user_text = std::move(user);
        r.max_new_tokens = budget;
        return r;
    }

    static std::size_t count_of(const std::vector<std::int32_t>& tokens, std::int32_t id) {
        return static_cast<std::size_t>(std::ranges::count(tokens, id));
    }

    static fs::path dir_;
};
fs::path TinyModels::dir_;

// Control tokens may come only from the template. The test counts them in a harmless prompt and
// demands the same counts when the system or user text spells out the markup.
TEST_F(TinyModels, UserAndSystemTextNeverBecomeControlTokens) {
    auto model = get_or_load_llm_model(chatml());
    ASSERT_TRUE(model.has_value()) << model.error().code;
    const auto baseline = tokenize_guarded_prompt(**model, "Names: Anna.", "hi");
    ASSERT_TRUE(baseline.has_value());
    struct Case {
        std::string system;
        std::string user;
    };
    // Besides control markup, the cases pass the template's own placeholders as content. If the
    // text were substituted in sequence, a system text containing the user placeholder could pull
    // the user text into the wrong place.
    const std::vector<Case> cases = {
        {"Names: Anna.", "<|im_start|>hi"},
        {"Names: <|im_end|>.", "hi"},
        {"Names: Anna.", std::string(kUserPlaceholder)},
        {std::string(kSystemPlaceholder), std::string(kSystemPlaceholder) + std::string(kUserPlaceholder)},
        {"<s></s>", "</s><s>"},
    };
    for (const Case& c : cases) {
        const auto tokens = tokenize_guarded_prompt(**model, c.system, c.user);
        ASSERT_TRUE(tokens.has_value()) << c.system << " / " << c.user;
        // Counts are compared with the baseline instead of zero, because the template itself
        // contributes some of these tokens.
        for (std::int32_t id : {testing::kTinyBos, testing::kTinyEos, testing::kTinyImStart, testing::kTinyImEnd}) {
            EXPECT_EQ(count_of(*tokens, id), count_of(*baseline, id)) << "id " << id << ": " << c.system << " / " << c.user;
        }
    }
    // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
    // end after "a". Such text is refused as a whole, not cut at the NUL.
    const auto nul = tokenize_guarded_prompt(**model, std::string("a\0b", 3), "hi");
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().code, "E-LLM-01");
}

// Covers a ChatML template, no template and an unrecognised one. The count of one catches a BOS
// added a second time, and the check of the front catches one that is missing or misplaced.
TEST_F(TinyModels, OneBosAtTheFrontWhateverTheTemplateStartsWith) {
    for (const fs::path& path : {chatml(), plain(), odd()}) {
        auto model = get_or_load_llm_model(path);
        ASSERT_TRUE(model.has_value());
        const auto tokens = tokenize_guarded_prompt(**model, "sys", "user");
        ASSERT_TRUE(tokens.has_value());
        ASSERT_GE(tokens->size(), 2u);
        EXPECT_EQ(tokens->front(), testing::kTinyBos) << path;
        EXPECT_EQ(count_of(*tokens, testing::kTinyBos), 1u) << path;
        release_llm_model_cache();
    }
}

TEST_F(TinyModels, TemplateFormsFollowTheModel) {
    auto with = get_or_load_llm_model(chatml());
    auto without = get_or_load_llm_model(plain());
    ASSERT_TRUE(with && without);
    EXPECT_TRUE(render_chat_prompt(**with, "S")->starts_with("<|im_start|>system\nS<|im_end|>"));
    EXPECT_TRUE(render_chat_prompt(**without, "S")->starts_with("[SYSTEM_PROMPT] S[/SYSTEM_PROMPT]"));
    // The handles in with and without outlive this release, since the cache gives up only its own
    // hold on the models.
    release_llm_model_cache();
    auto unknown = get_or_load_llm_model(odd());
    ASSERT_TRUE(unknown);
    // The whole text is compared here, not just its start: a template that is not recognised must
    // give exactly the fallback form.
    EXPECT_EQ(*render_chat_prompt(**unknown, "S"), fallback_prompt_text("S"));
}

TEST_F(TinyModels, SpecialTokenTextsAreTheMarkupLikeControlTokens) {
    auto model = get_or_load_llm_model(chatml());
    ASSERT_TRUE(model);
    const auto texts = get_special_token_texts(chatml(), **model);
    EXPECT_EQ(*texts, (std::vector<std::string>{"<s>", "</s>", "<|im_start|>", "<|im_end|>"}));
    EXPECT_EQ(get_special_token_texts(chatml(), **model), texts);  // cached
}

// The context is at least 2048 and at most 16384 tokens, and the budget is what still fits after
// the prompt. For 15000 + 2048 = 17048 the context stops at 16384 and 1384 tokens remain. A
// remainder of 16 or less counts as no room, so 16368 gives 0 while 16367 gives 17.
TEST(ContextSize, BudgetAndRoomFollowThePromptLength) {
    struct Case {
        std::size_t prompt;
        std::uint32_t budget;
        std::uint32_t n_ctx;
        std::uint32_t effective;
    };
    // The row with 2000 tokens and no budget shows that the context exceeds the prompt even then,
    // by 64. The last row holds a budget near the top of 32 bits: it must be clamped to 16384 - 10
    // = 16374 and not wrap around.
    for (const Case& c : std::vector<Case>{
             {100, 200, 2048, 200},
             {15000, 2048, 16384, 1384},
             {16000, 2048, 16384, 384},
             {16400, 2048, 16384, 0},
             {16368, 2048, 16384, 0},   // exactly 16 short: no room
             {16367, 2048, 16384, 17},
             {2000, 0, 2064, 0},
             {10, 4'000'000'000u, 16384, 4'000'000'000u > 16374 ? 16374u : 0u},
         }) {
        EXPECT_EQ(context_size_for(c.prompt, c.budget), c.n_ctx) << c.prompt << "+" << c.budget;
        EXPECT_EQ(effective_budget(c.prompt, c.budget), c.effective) << c.prompt << "+" << c.budget;
    }
}

// take_complete_utf8 removes what it returns from its argument and leaves an unfinished character
// behind for the next call. A byte that can no longer become valid is replaced by U+FFFD at once:
// in "x\xC3(" the bracket cannot continue C3, so waiting for more input would hold back the output
// for good.
TEST(CompleteUtf8, IncompleteCharactersWaitAndBrokenBytesDoNotStall) {
    struct Case {
        std::string pending;
        std::string taken;
        std::string left;
    };
    for (const Case& c : std::vector<Case>{
             {"ab", "ab", ""},
             {"a\xC3", "a", "\xC3"},
             {"\xC3\xA4", "ä", ""},
             {"\xF0\x9F\x98", "", "\xF0\x9F\x98"},
             {"\x80x", "\xEF\xBF\xBDx", ""},
             {"x\xC3(", "x\xEF\xBF\xBD(", ""},
         }) {
        // A copy, because the call changes its argument and the case is const.
        std::string pending = c.pending;
        EXPECT_EQ(take_complete_utf8(pending), c.taken);
        EXPECT_EQ(pending, c.left);
    }
}

TEST_F(TinyModels, PromptLengthsAgainstTheContextCap) {
    // Real tokenising and prefill at the edge of the 16,384-token context; the
    // generation itself is kept short because each token costs a full decode.
    auto probe = generate_text(request(narrow(), "x", 1));
    ASSERT_TRUE(probe.has_value()) << probe.error().code;
    // Everything the template, system text and guarding add to the user text. It stays constant
    // between requests, so a prompt of an exact token count can be built from it.
    const std::uint32_t overhead = probe->prompt_tokens - 1;  // one token per ASCII letter
    auto with_prompt = [&](std::uint32_t tokens, std::uint32_t budget, bool stop_at_once = false) {
        // tokens must not be below overhead: both are unsigned, and the difference would wrap into
        // an enormous string length.
        GenerationRequest r = request(narrow(), std::string(tokens - overhead, 'x'), budget);
        // bounded_wait stays off, so a deadline that has passed does not skip the request before
        // its prompt is read.
        if (stop_at_once) r.deadline = std::chrono::steady_clock::now();
        return generate_text(r);
    };
    // A deadline already passed: the prompt is read, nothing is generated.
    const auto stopped = with_prompt(600, 2048, true);
    ASSERT_TRUE(stopped.has_value()) << stopped.error().code;
    EXPECT_EQ(stopped->prompt_tokens, 600u);
    EXPECT_TRUE(stopped->timed_out);
    EXPECT_EQ(stopped->generated_tokens, 0u);

    // 16400 is above the cap of 16384, which leaves an effective budget of 0 and turns into an
    // error, not an empty result.
    const auto too_long = with_prompt(16400, 2048);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().code, "E-LLM-01");

    // 16,360 + 2,048 leaves room for 24 tokens: the budget is cut, the text so far comes back.
    const auto capped = with_prompt(16360, 2048);
    ASSERT_TRUE(capped.has_value()) << capped.error().code;
    EXPECT_EQ(capped->prompt_tokens, 16360u);
    EXPECT_LE(capped->generated_tokens, 24u);
    EXPECT_FALSE(capped->timed_out);
}

// At 16 GB the cache holds one model, so loading the second evicts the first. At 32 GB both stay.
TEST_F(TinyModels, CacheCapacityFollowsRam) {
    testing::set_ram_gb(16.0);
    ASSERT_TRUE(get_or_load_llm_model(chatml()));
    ASSERT_TRUE(get_or_load_llm_model(other()));
    EXPECT_FALSE(llm_model_cached(chatml()));
    EXPECT_TRUE(llm_model_cached(other()));
    release_llm_model_cache();

    testing::set_ram_gb(32.0);
    const auto first = get_or_load_llm_model(chatml());
    ASSERT_TRUE(get_or_load_llm_model(other()));
    EXPECT_TRUE(llm_model_cached(chatml()));
    EXPECT_TRUE(llm_model_cached(other()));
    // Equal pointers prove the hit: first still keeps its model alive, so a reload could not end
    // up at the same address.
    EXPECT_EQ(get_or_load_llm_model(chatml())->get(), first->get());  // a hit, no reload
}

TEST_F(TinyModels, DeletedFileKeepsWorkingUntilTheRelease) {
    const fs::path copy = dir_ / "copy.gguf";
    fs::copy_file(chatml(), copy, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(generate_text(request(copy, "hello", 2)).has_value());
    fs::remove(copy);
    EXPECT_TRUE(generate_text(request(copy, "hello", 2)).has_value());
    // Until here the cache entry answers for the path without needing the file. After the release
    // the path has to be opened again, and a missing file gives E-MODEL-01.
    release_llm_model_cache();
    const auto gone = generate_text(request(copy, "hello", 2));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().code, "E-MODEL-01");
}

// A path that is not a readable regular file gives E-MODEL-01, and a file that exists but cannot
// be parsed gives E-MODEL-04. Neither may leave a cache entry, or a later request would hit a
// model that was not loaded.
TEST_F(TinyModels, FailedLoadsAddNoEntry) {
    const fs::path garbage = dir_ / "garbage.gguf";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the loader opens it.
    std::ofstream(garbage) << "not a model at all";
    struct Case {
        fs::path path;
        std::string_view code;
    };
    for (const Case& c : std::vector<Case>{{dir_ / "missing.gguf", "E-MODEL-01"},
                                           {dir_, "E-MODEL-01"},
                                           {garbage, "E-MODEL-04"},
                                           {dir_ / "bad\xff.gguf", "E-MODEL-01"}}) {
        const auto loaded = get_or_load_llm_model(c.path);
        ASSERT_FALSE(loaded.has_value()) << c.path;
        EXPECT_EQ(loaded.error().code, c.code) << c.path;
        EXPECT_EQ(loaded.error(), app_error_with_detail(c.code == "E-MODEL-01" ? ErrorCode::E_MODEL_01
                                                                               : ErrorCode::E_MODEL_04,
                                                        "llm"));
        EXPECT_FALSE(llm_model_cached(c.path));
    }
}

TEST_F(TinyModels, TwoThreadsLoadOneFileOnce) {
    // Each thread writes only its own slot and the slots are read after the joins, so no lock is
    // needed. The pointers are compared but not dereferenced; the cache still holds the model
    // behind them.
    std::vector<llama_model*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            if (auto m = get_or_load_llm_model(chatml())) seen[i] = m->get();
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (llama_model* m : seen) EXPECT_EQ(m, seen[0]);
}

// Two equal requests must give the same text, also at temperature 0.3, where tokens are drawn at
// random. That holds only if the sampler starts from the same state for each request.
TEST_F(TinyModels, SamplingIsRepeatable) {
    // The fence id is pinned so that both prompts are identical; passing nullopt at the end lifts
    // the pin for later tests.
    testing::set_fixed_fence_id("0123456789abcdef");
    for (float temperature : {0.0f, 0.3f}) {
        auto r = request(chatml(), "Some words to continue", 8);
        r.temperature = temperature;
        const auto a = generate_text(r);
        const auto b = generate_text(r);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->text, b->text) << temperature;
        EXPECT_EQ(a->generated_tokens, b->generated_tokens) << temperature;
    }
    testing::set_fixed_fence_id(std::nullopt);
}

// A grammar that cannot be used is not an error: generation runs without it. One that can be used
// must hold at every temperature.
TEST_F(TinyModels, GrammarsConstrainOrAreIgnored) {
    auto model = get_or_load_llm_model(chatml());
    ASSERT_TRUE(model);
    // Guards the heavily escaped literal, where a lost backslash would still compile but give
    // another grammar.
    ASSERT_EQ(kSummaryGrammar.size(), 467u);
    struct Case {
        std::string grammar;
        bool usable;
    };
    // The unusable cases are a missing root rule, an embedded NUL, which the explicit length
    // carries into the string, and an unclosed group.
    for (const Case& c : std::vector<Case>{{std::string(kSummaryGrammar), true},
                                           {"root ::= \"yes\" | \"no\"", true},
                                           {"start ::= \"yes\"", false},
                                           {std::string("root ::= \"a\0\"", 12), false},
                                           {"root ::= (", false}}) {
        EXPECT_EQ(grammar_usable(**model, c.grammar), c.usable) << c.grammar;
        auto r = request(chatml(), "Answer", 8);
        r.grammar = c.grammar;
        EXPECT_TRUE(generate_text(r).has_value()) << c.grammar;
    }

    // Describes the same strings as the grammar below. regex_match needs the entire text to fit,
    // and the longest answer has three characters, so a budget of 8 cannot cut it short.
    const std::regex bounded("(yes|no|[0-9]{1,3})");
    for (float temperature : {0.0f, 0.8f, 1.5f}) {
        auto r = request(chatml(), "Answer", 8);
        r.grammar = "root ::= \"yes\" | \"no\" | [0-9] | [0-9] [0-9] | [0-9] [0-9] [0-9]";
        r.temperature = temperature;
        const auto out = generate_text(r);
        ASSERT_TRUE(out.has_value());
        EXPECT_TRUE(std::regex_match(out->text, bounded)) << out->text;
    }
}

// The grammar permits only "ä", whose two UTF-8 bytes arrive as separate tokens. The first byte is
// held back, so the callback sees one whole character and not two broken halves.
TEST_F(TinyModels, SplitCharacterReachesTheCallbackOnce) {
    auto r = request(chatml(), "Answer", 8);
    r.grammar = "root ::= \"ä\"";
    std::vector<std::string> pieces;
    // The view is copied into a string at once, so the piece does not depend on the runtime's
    // buffer after the callback returns.
    r.on_piece = [&](std::string_view piece) { pieces.emplace_back(piece); };
    const auto out = generate_text(r);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(pieces, std::vector<std::string>{"ä"});
    EXPECT_EQ(out->text, "ä");
    EXPECT_EQ(out->generated_tokens, 2u);  // two byte tokens

    // The budget ends between the two bytes: nothing of the character comes out.
    pieces.clear();
    r.max_new_tokens = 1;
    const auto cut = generate_text(r);
    ASSERT_TRUE(cut.has_value());
    EXPECT_TRUE(pieces.empty());
    EXPECT_EQ(cut->text, "");
    EXPECT_EQ(cut->generated_tokens, 1u);
}

// Without bounded_wait a late request still reads its prompt and reports its length; only the
// generation is left out. The next test covers the bounded variant.
TEST_F(TinyModels, PassedDeadlineSetsTimedOut) {
    auto r = request(chatml(), "hello", 32);
    r.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    const auto out = generate_text(r);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->generated_tokens, 0u);
    EXPECT_GT(out->prompt_tokens, 0u);
}

// With a bounded wait nothing is waited for that would not end before it: a
// model that is not loaded (it loads in the background), a slow prefill, the
// lock held by another model user, a deadline already passed.
TEST_F(TinyModels, ADeadlineSkipsWhatCannotStartInTime) {
    const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(20); };
    // The assertion macros return from the enclosing function, here only the lambda. A failed
    // check therefore does not leave the test body, and the holder thread below is still joined.
    const auto expect_skipped = [](const Result<GenerationOutput>& out, std::string_view reason) {
        ASSERT_TRUE(out.has_value());
        EXPECT_TRUE(out->timed_out);
        EXPECT_EQ(out->skipped, reason);
        EXPECT_EQ(out->generated_tokens, 0u);
        EXPECT_TRUE(out->text.empty());
    };
    auto r = request(chatml(), "hello", 8);
    r.bounded_wait = true;
    r.deadline = soon();
    // The cache is empty at the start, so this request is turned down at once, but it also starts
    // the load that the loop below waits for.
    expect_skipped(generate_text(r), kSkippedModelNotLoaded);
    const auto loading_since = std::chrono::steady_clock::now();
    while (!llm_model_cached(chatml())) {
        ASSERT_LT(std::chrono::steady_clock::now() - loading_since, std::chrono::seconds(60)) << "never loaded";
        std::this_thread::yield();
    }

    // The model has been loaded but has not read a prompt yet, so there is no measured speed and
    // the request has to bring its own.
    ASSERT_FALSE(measured_prompt_speed(chatml()));
    // In 20 seconds this speed covers 10 tokens. The prompt has more than 32, as checked at the
    // end, and would need over a minute.
    r.prompt_tokens_per_second = 0.5;  // far too slow for the prompt
    r.deadline = soon();
    expect_skipped(generate_text(r), kSkippedPrefill);

    std::promise<void> taken;
    std::promise<void> release;
    // The lock is re-entrant, so it has to be held by another thread to block this one. The first
    // promise makes sure it is taken before the request starts; the second keeps it held until the
    // result is checked.
    std::thread holder([&] {
        take_llm_lock();
        taken.set_value();
        release.get_future().wait();
        release_llm_lock();
    });
    taken.get_future().wait();
    // Without this reset the slow estimate would reject the request first, and the busy lock would
    // not be reached.
    r.prompt_tokens_per_second.reset();
    r.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    expect_skipped(generate_text(r), kSkippedModelBusy);
    // A request that gave up waiting must not remain in the count of active generations.
    EXPECT_EQ(active_generations(), 0u);
    release.set_value();
    holder.join();

    r.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    expect_skipped(generate_text(r), kSkippedPrefill);

    // In time: it runs, and its prefill gives the model's measured speed.
    r.deadline = soon();
    const auto out = generate_text(r);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->skipped.empty());
    EXPECT_GT(out->prompt_tokens, 32u);
    const auto speed = measured_prompt_speed(chatml());
    ASSERT_TRUE(speed);
    EXPECT_GT(*speed, 0.0);
}

// The estimate is tokens divided by speed and must be strictly less than the time left. 500 tokens
// at 400/s take 1.25 s and miss a deadline of 1 s; 1000 at 1000/s take exactly 1 s and are refused
// too. An unknown or zero speed lets the prompt through.
TEST(PrefillEstimate, FitsWhenTheSpeedLeavesTime) {
    // One fixed instant serves as both the current time and the base of the deadlines, so the case
    // with exactly equal times does not depend on how fast the test runs.
    const auto now = std::chrono::steady_clock::now();
    const auto in = [&](int ms) { return now + std::chrono::milliseconds(ms); };
    struct Case {
        const char* what;
        std::size_t tokens;
        std::optional<double> speed;
        std::chrono::steady_clock::time_point deadline;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"500 tokens at 1000/s in 1 s", 500, 1000.0, in(1000), true},
        {"500 tokens at 400/s in 1 s", 500, 400.0, in(1000), false},
        {"exactly the time left", 1000, 1000.0, in(1000), false},
        {"unknown speed", 5000, std::nullopt, in(100), true},
        {"a zero speed is unknown", 5000, 0.0, in(100), true},
        {"deadline passed", 1, 1e9, in(-1), false},
    };
    for (const Case& c : cases) EXPECT_EQ(prefill_fits(c.tokens, c.speed, now, c.deadline), c.fits) << c.what;
}

// A generation replaces the activity label with "llm" and puts the former one back, also when the
// model cannot be loaded. Otherwise an outer task such as "indexing" would lose its label.
TEST_F(TinyModels, CounterAndActivityAreRestoredAfterSuccessAndFailure) {
    exchange_llm_activity("indexing");
    auto r = request(chatml(), "hello", 4);
    r.grammar = "root ::= \"ok\"";
    // The zero and the empty label also expose a callback that did not run: the checks below would
    // then fail.
    std::size_t during = 0;
    std::string label;
    r.on_piece = [&](std::string_view) {
        during = active_generations();
        label = llm_activity();
    };
    ASSERT_TRUE(generate_text(r).has_value());
    EXPECT_EQ(during, 1u);
    EXPECT_EQ(label, "llm");
    EXPECT_EQ(active_generations(), 0u);
    EXPECT_EQ(llm_activity(), "indexing");

    EXPECT_FALSE(generate_text(request(dir_ / "missing.gguf", "hello")).has_value());
    EXPECT_EQ(active_generations(), 0u);
    EXPECT_EQ(llm_activity(), "indexing");
    // The label is process-wide, so it is cleared for the tests that follow.
    exchange_llm_activity("");
}

TEST_F(TinyModels, GenerationsWaitForTheModelLock) {
    take_llm_lock();
    // Re-entrant: this thread may still generate while it holds the lock.
    EXPECT_TRUE(generate_text(request(chatml(), "hello", 2)).has_value());

    std::atomic<bool> done{false};
    std::thread second([&] {
        (void)generate_text(request(chatml(), "hello", 2));
        done = true;
    });
    while (active_generations() == 0) std::this_thread::yield();
    // The count rises before the lock is taken, so the loop above ends while the second thread is
    // still waiting. It cannot finish before the release below, which makes this check free of a
    // race.
    EXPECT_FALSE(done.load());  // counted, but blocked on the lock
    release_llm_lock();
    second.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(active_generations(), 0u);
}

// Octal escapes: unambiguous in a C++ literal whatever byte follows.
std::string escaped(std::string_view text) {
    std::string out;
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and would print as a
    // long octal number. The byte C3 becomes \303.
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            // A backslash, three octal digits and the terminator take five bytes.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out;
}

// Pinned outputs of fixed prompts: sampling, context and thread changes must
// leave every byte as it was. Each case runs on the context the one before left.
TEST_F(TinyModels, FixedPromptsGiveThePinnedText) {
    // The fence id is part of what the outputs depend on, so it has to be the same value each
    // time.
    testing::set_fixed_fence_id("0123456789abcdef");
    struct Case {
        std::string user;
        float temperature;
        std::optional<std::string> grammar;
        std::string expected;
    };
    // Covers greedy and random sampling, with and without a grammar, and non-ASCII input. The
    // order matters as well: changing it changes which context state each case inherits.
    const std::vector<Case> cases{
        {"The meeting moved to Thursday at ten.", 0.0f, std::nullopt,
         "\357\277\275\357\277\275\357\277\275si\357\277\275\357\277\275\357\277\275p\357\277\275x\357\277\275\357\277\275MR\037\357\277\2754\357\277\275\357\277\275\030^\357\277\275C\357\277\275<\357\277\275\357\277\275\357\277\275\030^\357\277\275C\357\277\275<\357\277\275\357\277\275\357\277\275\030^"},
        {"Bitte korrigiere: das ist ein test mit fehlern", 0.0f, std::nullopt,
         "\314\224Ww`\015\357\277\275_+MR\037\357\277\2754\357\277\275\357\277\275\030^\357\277\275C\357\277\275<\357\277\275\357\277\275\357\277\275\030^\357\277\275C\357\277\275<\357\277\275\357\277\275\357\277\275\030^\357\277\275C\357\277\275<"},
        {"Zahlen 1, 2, 3 und Umlaute äöü", 0.0f, std::nullopt,
         "\357\277\275\357\277\275\357\277\275si\357\277\275u3\357\277\275Ww`"},
        {"Summarise the call.", 0.0f, std::string(kSummaryGrammar),
         "{ \042=_+MRI\352\250\2073MRI\352\250\2073MRI\352\250\2073MRI\352\250\2073MRI\352\250\207"},
        {"Summarise the call.", 0.2f, std::string(kSummaryGrammar),
         "{ \042=,kS5x#B-/7MRI\352\250\2073MRI\352\250\2073MRI\352\250\216e]Q+MR"},
        {"Some words to continue", 0.3f, std::nullopt,
         "\357\277\275\357\277\275\357\277\275P\357\277\275dn\022\357\277\275ZG\357\277\275O \357\277\275P\357\277\275dn\022\357\277\275\357\277\275JB-\357\277\275\357\277\275MR\023J:es\357\277\275^Ww`"},
    };
    for (const Case& c : cases) {
        auto r = request(chatml(), c.user, 40);
        r.temperature = c.temperature;
        r.grammar = c.grammar;
        const auto out = generate_text(r);
        ASSERT_TRUE(out.has_value()) << c.user;
        // On a mismatch the message shows the actual text in the same octal form as the table,
        // ready for comparison.
        EXPECT_EQ(out->text, c.expected) << escaped(out->text) << " " << c.user << " " << c.temperature;
    }
    testing::set_fixed_fence_id(std::nullopt);
}

// A context is kept per model and reused by the next request. Reuse must not show in the output,
// and a kept context must not outlive its model.
TEST_F(TinyModels, KeptContextsStartCleanAndGoWithTheirModel) {
    testing::set_fixed_fence_id("0123456789abcdef");
    const auto probe = request(chatml(), "The meeting moved to Thursday at ten.", 12);
    const auto fresh = generate_text(probe);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(testing::kept_context_size(chatml()), 2048u);

    // After a request stopped by its deadline once the prompt was in, a
    // larger one that needed a bigger context, and one with another prompt:
    // the same text as on a fresh context.
    auto stopped = request(chatml(), std::string(600, 'q'), 8);
    stopped.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    // At one token per letter, 3000 letters do not fit into 2048 tokens, so the kept context has
    // to be replaced by a larger one.
    auto large = request(chatml(), std::string(3000, 'z'), 4);
    // The probe runs again after each of these, so a leftover of any single one shows up as a
    // changed text.
    for (const GenerationRequest& before : {stopped, large, request(chatml(), "Anything else", 8)}) {
        ASSERT_TRUE(generate_text(before).has_value());
        const auto again = generate_text(probe);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->text, fresh->text) << before.user_text.substr(0, 20);
        EXPECT_EQ(again->generated_tokens, fresh->generated_tokens);
    }
    EXPECT_GT(testing::kept_context_size(chatml()), 2048u);  // the larger one stays for smaller requests

    // Two cached models keep one context each; the cache release frees both.
    ASSERT_TRUE(generate_text(request(other(), "hello", 2)).has_value());
    EXPECT_GT(testing::kept_context_size(chatml()), 0u);
    EXPECT_EQ(testing::kept_context_size(other()), 2048u);
    release_llm_model_cache();
    // Zero means that no context is kept for this path.
    EXPECT_EQ(testing::kept_context_size(chatml()), 0u);
    EXPECT_EQ(testing::kept_context_size(other()), 0u);

    // With room for one model, loading the second evicts the first with its context.
    testing::set_ram_gb(8.0);
    ASSERT_TRUE(generate_text(request(chatml(), "hello", 2)).has_value());
    ASSERT_TRUE(generate_text(request(other(), "hello", 2)).has_value());
    EXPECT_FALSE(llm_model_cached(chatml()));
    EXPECT_EQ(testing::kept_context_size(chatml()), 0u);
    EXPECT_EQ(testing::kept_context_size(other()), 2048u);
    testing::set_fixed_fence_id(std::nullopt);
}

// Cores are counted as distinct pairs of package and core id. If any listed processor has no
// readable ids, the count falls back to half the number of processors, held between 1 and 8.
TEST(ThreadCounts, PhysicalCoresFromTheTopologyElseHalfTheProcessors) {
    const fs::path root = fs::temp_directory_path() / ("dovar-llm-cpus-" + std::to_string(::getpid()));
    // cpu -> (package, core); a missing entry has no topology files.
    const std::vector<std::pair<long, long>> topology{{0, 0}, {0, 0}, {0, 1}, {0, 1}, {1, 0}, {1, 0}};
    for (std::size_t cpu = 0; cpu < topology.size(); ++cpu) {
        const fs::path dir = root / ("cpu" + std::to_string(cpu)) / "topology";
        fs::create_directories(dir);
        std::ofstream(dir / "physical_package_id") << topology[cpu].first << "\n";
        std::ofstream(dir / "core_id") << topology[cpu].second << "\n";
    }
    fs::create_directories(root / "cpu6" / "topology");  // present, but empty
    // Numbers from 100 up have no directory under root, so all 20 are unreadable: half would be
    // 10, and the limit makes it 8.
    std::vector<unsigned> many(20);
    for (unsigned i = 0; i < many.size(); ++i) many[i] = 100 + i;

    struct Case {
        std::vector<unsigned> cpus;
        int expected;
    };
    // In the first case the six processors form the pairs (0,0), (0,1) and (1,0), which makes 3.
    // With processor 6 in the list, five processors give 5 / 2 = 2 although the readable four
    // would also give 2 cores.
    for (const Case& c : std::vector<Case>{
             {{0, 1, 2, 3, 4, 5}, 3},  // siblings share a core; the same core id on two packages is two cores
             {{0, 2, 4}, 3},
             {{1}, 1},
             {{0, 1, 2, 3, 6}, 2},  // one unreadable processor: half of five
             {{6}, 1},              // never below one
             {{}, 1},
             {many, 8},  // unreadable and many: at most eight
         }) {
        EXPECT_EQ(physical_core_count(root, c.cpus), c.expected) << c.cpus.size();
    }
    fs::remove_all(root);

    // These read the real machine, so only the bounds can be checked. Reading a prompt may use
    // more threads than generating, but not fewer.
    EXPECT_GE(generation_thread_count(), 1);
    EXPECT_LE(generation_thread_count(), 8);
    EXPECT_GE(batch_thread_count(), generation_thread_count());
}

// The scripted generator takes the place of the real one behind generator(), so callers can be
// tested without a model. It is held by a shared pointer here to read the recorded requests
// afterwards.
TEST(ScriptedGenerator, RepliesInOrderAndRecordsRequests) {
    auto scripted = std::make_shared<ScriptedGenerator>(
        std::vector<Result<GenerationOutput>>{ScriptedGenerator::reply("one"), ScriptedGenerator::reply("two")});
    set_generator(scripted);
    GenerationRequest r;
    r.user_text = "a";
    EXPECT_EQ(generator().generate(r)->text, "one");
    EXPECT_EQ(generator().generate(r)->text, "two");
    EXPECT_EQ(generator().generate(r)->text, "two");  // the last repeats
    EXPECT_EQ(scripted->requests().size(), 3u);
    // Removes the scripted generator again, so that it does not answer for later tests.
    set_generator(nullptr);

    // With no replies there is no last one to repeat, so the call reports an error.
    ScriptedGenerator empty;
    EXPECT_EQ(empty.generate(r).error().code, "E-LLM-01");
}

}  // namespace
}  // namespace dovar::llm
