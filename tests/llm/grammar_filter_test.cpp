#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <llama.h>

#include "dovar/llm/grammar_filter.hpp"
#include "dovar/llm/prompt.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/llm/summary.hpp"
#include "tiny_gguf.hpp"

namespace dovar::llm {
namespace {

namespace fs = std::filesystem;

// Byte tokens <0x00>…<0xFF> follow the five specials in the tiny vocabulary.
constexpr std::int32_t kFirstByteToken = 5;
constexpr std::int32_t kByteTokens = 256;

struct SamplerFree {
    void operator()(llama_sampler* s) const noexcept { llama_sampler_free(s); }
};
using Sampler = std::unique_ptr<llama_sampler, SamplerFree>;

// The tiny vocabulary alone, and padded with four-letter words like the
// full-size vocabularies: most of it starts with a letter.
class GrammarFilterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("dovar-grammar-filter-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ASSERT_TRUE(testing::write_tiny_llama(tiny(), {}));
        ASSERT_TRUE(testing::write_tiny_llama(padded(), {.vocab_size = 6000}));
    }
    static void TearDownTestSuite() {
        release_llm_model_cache();
        fs::remove_all(dir_);
    }
    void SetUp() override { testing::set_ram_gb(32.0); }
    void TearDown() override {
        testing::set_plain_grammar_pass(false);
        testing::set_ram_gb(std::nullopt);
    }

    static fs::path tiny() { return dir_ / "tiny.gguf"; }
    static fs::path padded() { return dir_ / "padded.gguf"; }

    static std::string piece(const llama_vocab* vocab, std::int32_t token) {
        char buffer[64];
        const int n = llama_token_to_piece(vocab, token, buffer, sizeof buffer, 0, true);
        return std::string(buffer, static_cast<std::size_t>(std::max(n, 0)));
    }

    static fs::path dir_;
};
fs::path GrammarFilterTest::dir_;

TEST(GrammarUtf8, PendingBytesFollowTheGrammarsDecoder) {
    struct Case {
        std::string piece;
        int before;
        int after;
    };
    for (const Case& c : std::vector<Case>{
             {"abc", 0, 0},
             {"\xC3", 0, 1},            // a two-byte character begun
             {"\xA4", 1, 0},            // and finished by the next piece
             {"\xE2\x82", 0, 1},
             {"\xAC" "x", 1, 0},        // finishes one, then a whole one
             {"x\xF0\x9F", 0, 2},
             {"\x80", 0, -1},           // cannot start a character
             {"x", 1, -1},              // a character cut short
             {"x", -1, 0},              // after an undecodable piece it starts afresh
             {"", 2, 2},
             {"", -1, -1},
             {std::string("a\0\xC3", 3), 0, 0},  // the decoder stops at a NUL
             {"\xC3" "a", 0, 0},        // it does not check continuation bytes
         }) {
        EXPECT_EQ(utf8_pending_after(c.piece, c.before), c.after) << c.before << " " << c.piece.size();
    }
}

TEST_F(GrammarFilterTest, GroupsSpeakThroughTheTokenThatIsTheirCharacter) {
    auto model = get_or_load_llm_model(padded());
    ASSERT_TRUE(model.has_value());
    const llama_vocab* vocab = llama_model_get_vocab(model->get());
    const TokenGroups groups(*vocab);
    ASSERT_EQ(groups.token_count(), static_cast<std::size_t>(llama_vocab_n_tokens(vocab)));
    std::size_t grouped = 0;
    for (std::int32_t id = 0; id < llama_vocab_n_tokens(vocab); ++id) {
        const std::int32_t g = groups.group_of(id);
        if (g < 0) continue;
        ++grouped;
        const std::string probe = piece(vocab, groups.probe(g));
        EXPECT_EQ(probe.size(), 1u) << id;  // only ASCII characters stand alone here
        EXPECT_TRUE(piece(vocab, id).starts_with(probe)) << id;
    }
    EXPECT_GT(grouped, 5800u);  // the words and the single characters
    const auto first_word = static_cast<std::int32_t>(testing::tiny_llama_vocab().tokens.size());
    ASSERT_EQ(piece(vocab, first_word), "aaaa");
    EXPECT_EQ(groups.group_of(first_word), groups.group_of(kFirstByteToken + 'a'));
    EXPECT_EQ(groups.group_of(testing::kTinyEos), -1);       // end of generation: always asked
    EXPECT_EQ(groups.group_of(kFirstByteToken + 0xC3), -1);  // half a character
    EXPECT_EQ(groups.group_of(kFirstByteToken + 0x80), -1);  // cannot start one
    EXPECT_EQ(groups.group_of(kFirstByteToken), -1);         // a NUL
}

// Walks through each grammar, taking accepted tokens (byte tokens half the
// time, so that pieces end inside characters), and compares the filtered
// verdicts with the grammar's own on the whole vocabulary at every step.
// The six walks run as three tests of two, each its own process: the whole
// vocabulary at every step is slow under the sanitizers.
class GrammarFilterWalkTest : public GrammarFilterTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(GrammarFilterWalkTest, FilteredVerdictsAreTheGrammarsOwn) {
    const std::uint32_t first_walk = GetParam();
    const std::vector<std::string> grammars{
        std::string(kSummaryGrammar),
        "root ::= (\"ä\" | \"€x\" | [a-c] | \" \")+",
        "root ::= [^\\x00-\\x1F]*",
        "root ::= \"ab\" <|im_end|>",  // names a token: the grammar is asked about everything
        "root ::= [0-9]{1,3} \" \" [a-z]+",
    };
    for (const fs::path& path : {tiny(), padded()}) {
        auto model = get_or_load_llm_model(path);
        ASSERT_TRUE(model.has_value());
        const llama_vocab* vocab = llama_model_get_vocab(model->get());
        const std::int32_t n_vocab = llama_vocab_n_tokens(vocab);
        const auto groups = std::make_shared<const TokenGroups>(*vocab);
        std::size_t steps = 0, inside_characters = 0;
        for (const std::string& text : grammars) {
            for (std::uint32_t walk = first_walk; walk < first_walk + 2; ++walk) {
                Sampler grammar(llama_sampler_init_grammar(vocab, text.c_str(), "root"));
                ASSERT_TRUE(grammar) << text;
                GrammarFilter filter(*grammar, *vocab, groups, text);
                std::uint32_t state = walk * 2654435761u;
                std::vector<llama_token_data> whole(static_cast<std::size_t>(n_vocab)), filtered;
                std::vector<std::int32_t> open;
                int pending = 0;
                for (int step = 0; step < 24; ++step) {
                    for (std::int32_t id = 0; id < n_vocab; ++id) {
                        whole[static_cast<std::size_t>(id)] = {id, static_cast<float>(id % 7) - 3.0f, 0.0f};
                    }
                    filtered = whole;
                    llama_token_data_array a{whole.data(), whole.size(), -1, false};
                    llama_token_data_array b{filtered.data(), filtered.size(), -1, false};
                    llama_sampler_apply(grammar.get(), &a);
                    filter.apply(b);
                    filter.open_tokens(open);
                    std::vector<std::int32_t> accepted, bytes;
                    for (std::int32_t id = 0; id < n_vocab; ++id) {
                        const auto i = static_cast<std::size_t>(id);
                        ASSERT_EQ(filtered[i].logit, whole[i].logit) << text << " step " << step << " token " << id;
                        if (whole[i].logit == -INFINITY) continue;
                        accepted.push_back(id);
                        if (id >= kFirstByteToken && id < kFirstByteToken + kByteTokens) bytes.push_back(id);
                        ASSERT_TRUE(std::ranges::binary_search(open, id)) << text << " token " << id;
                    }
                    ++steps;
                    if (pending > 0) ++inside_characters;
                    if (accepted.empty()) break;
                    state = state * 1664525u + 1013904223u;
                    const auto& from = !bytes.empty() && (state >> 16) % 2 == 0 ? bytes : accepted;
                    const std::int32_t token = from[(state >> 8) % from.size()];
                    if (llama_vocab_is_eog(vocab, token)) break;
                    filter.accept(token);
                    pending = utf8_pending_after(piece(vocab, token), pending);
                }
            }
        }
        EXPECT_GT(steps, 100u);
        EXPECT_GT(inside_characters, 3u);  // the walks did end pieces inside characters
    }
}

INSTANTIATE_TEST_SUITE_P(Walks, GrammarFilterWalkTest, ::testing::Values(1u, 3u, 5u));

// The greedy picks and the seeded samples with the grammar's groups are the
// ones of a full pass of the grammar over the vocabulary for every token.
TEST_F(GrammarFilterTest, GenerationsMatchTheFullGrammarPass) {
    testing::set_fixed_fence_id("0123456789abcdef");
    struct Case {
        std::string user;
        float temperature;
        std::string grammar;
    };
    const std::vector<Case> cases{
        {"The meeting moved to Thursday at ten.", 0.0f, std::string(kSummaryGrammar)},
        {"Bitte korrigiere: das ist ein test mit fehlern", 0.0f, std::string(kSummaryGrammar)},
        {"Zahlen 1, 2, 3 und Umlaute äöü", 0.0f, "root ::= (\"ä\" | \"ö\" | [a-z] | \" \")+ \".\""},
        // Every word of the padded vocabulary starts with "a": the few highest
        // pass the groups but not the grammar.
        {"Some words to continue", 0.0f, "root ::= \"a\" [0-9]+ \" \" [a-z]{2,5} \".\""},
        {"Summarise the call.", 0.2f, std::string(kSummaryGrammar)},
    };
    for (const fs::path& path : {tiny(), padded()}) {
        for (const Case& c : cases) {
            GenerationRequest r;
            r.model_path = path;
            r.system_prompt = "Correct the text.";
            r.user_text = c.user;
            r.max_new_tokens = 40;
            r.temperature = c.temperature;
            r.grammar = c.grammar;
            testing::set_plain_grammar_pass(true);
            const auto plain = generate_text(r);
            testing::set_plain_grammar_pass(false);
            const auto grouped = generate_text(r);
            ASSERT_TRUE(plain && grouped) << c.user;
            EXPECT_EQ(grouped->text, plain->text) << path.filename() << " " << c.user;
            EXPECT_EQ(grouped->generated_tokens, plain->generated_tokens) << path.filename() << " " << c.user;
            EXPECT_GT(plain->generated_tokens, 1u) << c.user;
        }
    }
    testing::set_fixed_fence_id(std::nullopt);
}

}  // namespace
}  // namespace dovar::llm
