// Hybrid search over small indexes and one fixture library, with a fake
// embedder and a fake reranker.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <random>
#include <thread>

#include "dovar/library/folders.hpp"
#include "dovar/llm/embed.hpp"
#include "dovar/search/vector.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "llm/support/tiny_gguf.hpp"
#include "support.h"

namespace dovar::search {
namespace {

using test::chunk;
using test::meta;
using namespace std::chrono_literals;

// Shared by the fake embedder, the small indexes and at(), whose vectors must have the same length
// to be comparable.
constexpr std::size_t kDims = 4;

// Answers a query with its entry in the map or else with the fallback vector. on_query runs first,
// inside the search, so a test can act at the moment of embedding. Embedding documents always
// fails, so the stored vectors have to come from the tests.
class FakeEmbedder final : public TextEmbedder {
public:
    std::string model = "emb";
    std::map<std::string, std::vector<float>, std::less<>> queries;
    std::vector<float> fallback = {1, 0, 0, 0};
    std::function<void()> on_query;

    std::string model_id() const override { return model; }
    std::size_t dimension() const override { return kDims; }
    Result<std::vector<std::vector<float>>> embed_documents(std::span<const std::string>) override {
        return fail(ErrorCode::E_LLM_01);
    }
    Result<std::vector<float>> embed_query(std::string_view text) override {
        if (on_query) on_query();
        // The map's transparent comparison lets a string_view be looked up without building a
        // string.
        const auto it = queries.find(text);
        return it == queries.end() ? fallback : it->second;
    }
};

// Records each request before answering, so failed calls count as well. The texts are copied
// because a span does not own them. answer must be set before use: calling an empty std::function
// throws.
class FakeReranker final : public Reranker {
public:
    std::function<Result<std::vector<std::vector<float>>>(std::span<const std::string>)> answer;
    std::vector<std::vector<std::string>> requests;
    Result<std::vector<std::vector<float>>> rerank(std::string_view, std::span<const std::string> documents) override {
        requests.emplace_back(documents.begin(), documents.end());
        return answer(documents);
    }
};

// A vector whose score against the query [1, 0, 0, 0] is about s.
std::vector<float> at(float s) { return {s, 0.0f, 0.0f, 0.0f}; }

// A row without a vector can be found by its words alone.
struct Row {
    std::string id;
    std::string text;
    std::optional<float> vector;
};

// One source per row; its single chunk has the key of its position (1-based).
SearchIndex small_index(const std::vector<Row>& rows, std::string model = "emb") {
    SearchIndex index = make_search_index(kDims);
    index.modelId = std::move(model);
    for (const Row& r : rows) {
        // The title goes into the metadata and not into a chunk, so its words cannot match a
        // query. The empty language selects the "" engine, which keeps the test words free of
        // German stemming and stop words.
        const auto keys = test::add_source(index, r.id, meta("Titel " + r.id, ""), {chunk("", r.text)});
        if (r.vector) {
            const ScaledCodes q = quantize_vector(at(*r.vector));
            add_search_vector(index, keys[0], q.codes, q.scale);
        }
    }
    return index;
}

// Keeps order and repeats, since these tests check the ranking itself.
std::vector<std::string> ids(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const SearchHit& h : hits) out.push_back(h.sourceId);
    return out;
}

class HybridTest : public test::SearchTest {
protected:
    void SetUp() override {
        test::SearchTest::SetUp();
        embedder_ = std::make_shared<FakeEmbedder>();
        // The provider holds a copy of the shared pointer, so it hands out the same fake that the
        // test changes through embedder_, for example by setting another fallback.
        set_embedder_provider([e = embedder_] { return e; });
        reranker_ = std::make_shared<FakeReranker>();
        // By default each document scores 0, one row of one value per document, so a rerank leaves
        // nothing to prefer.
        reranker_->answer = [](std::span<const std::string> docs) {
            return Result<std::vector<std::vector<float>>>(std::vector<std::vector<float>>(docs.size(), {0.0f}));
        };
        testing::set_recording_index_loader([] { return Result<std::vector<IndexEntry>>(std::vector<IndexEntry>{}); });
    }
    // Starts from reset settings and changes the rerank mode alone, so calling it twice in one
    // test does not carry anything else over.
    void set_rerank_setting(std::string mode) {
        storage::testing::reset_settings_cell();
        storage::Settings s = storage::get_current_settings();
        s.searchRerank = std::move(mode);
        ASSERT_TRUE(storage::publish_settings(std::move(s)));
    }
    // Not part of SetUp: a test that checks reranking has to call this itself.
    void use_reranker() { set_reranker_provider([r = reranker_] { return r; }); }

    std::shared_ptr<FakeEmbedder> embedder_;
    std::shared_ptr<FakeReranker> reranker_;
};

TEST_F(HybridTest, FusedOrderMatchKindsAndTheVectorMargin) {
    // Lexical order k1 > k2 > k3 > k4; vector order k2 (0.90), k3 (0.85),
    // k1 (0.80), then k4 (0.60) and k5 (0.50) below the cut at 0.75.
    test::install_index(small_index({{"k1", "alpha alpha alpha", 0.80f},
                                     {"k2", "alpha alpha beta", 0.90f},
                                     {"k3", "alpha beta gamma", 0.85f},
                                     {"k4", "alpha beta gamma delta", 0.60f},
                                     {"k5", "zeta", 0.50f}}));
    // A result at rank r adds 1/(60 + r) from each list it appears in. k2 gets 1/62 + 1/61, about
    // 0.03252; k1 gets 1/61 + 1/63, about 0.03227; k3 gets 1/63 + 1/62, about 0.03200; k4 has just
    // its lexical 1/64. k5 lacks the word and lies below the vector cut, so it is missing.
    const auto hits = run_hybrid_search("alpha", 10, {});
    ASSERT_EQ(ids(hits), (std::vector<std::string>{"k2", "k1", "k3", "k4"}));
    EXPECT_FLOAT_EQ(hits[1].score, 1.0f / 61 + 1.0f / 63);
    EXPECT_EQ(hits[1].match, MatchKind::Both);
    EXPECT_EQ(hits[3].match, MatchKind::Lexical);
    EXPECT_FLOAT_EQ(hits[3].score, 1.0f / 64);
    EXPECT_EQ(hits[0].part, HitPart::Content);
    EXPECT_EQ(hits[0].title, "Titel k2");

    // Only the two above 0.75 stay of 0.90, 0.80, 0.72 and 0.60.
    test::install_index(small_index({{"a", "x", 0.90f}, {"b", "x", 0.80f}, {"c", "x", 0.72f}, {"d", "x", 0.60f}}));
    const auto semantic = run_hybrid_search("nothing lexical", 10, {});
    // The cut lies 0.15 below the best vector score: 0.90 - 0.15 = 0.75. It is relative, which is
    // why the single result with a score of 0.10 stays in the next check.
    EXPECT_EQ(ids(semantic), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(semantic[0].match, MatchKind::Semantic);
    // A single vector result always stays.
    test::install_index(small_index({{"a", "x", 0.10f}}));
    EXPECT_EQ(ids(run_hybrid_search("nothing", 10, {})), std::vector<std::string>{"a"});
}

// Three ways to lose the vector half: another model id, a query vector of another length, and no
// embedder at all. "k2" tells them apart from a normal search: it lacks the word, but its 0.8 is
// within the margin of 0.9 and it would show up if vectors were used.
TEST_F(HybridTest, AnotherModelOrLengthGivesLexicalHitsOnly) {
    const std::vector<Row> rows = {{"k1", "alpha", 0.9f}, {"k2", "beta", 0.8f}};
    test::install_index(small_index(rows, "other-model"));
    auto hits = run_hybrid_search("alpha", 10, {});
    ASSERT_EQ(ids(hits), std::vector<std::string>{"k1"});
    EXPECT_EQ(hits[0].match, MatchKind::Lexical);
    test::install_index(small_index(rows));
    // Three values against the four of the index. This must lead to lexical hits and not to a
    // comparison past the end of the shorter vector.
    embedder_->fallback = {1, 0, 0};
    hits = run_hybrid_search("alpha", 10, {});
    ASSERT_EQ(ids(hits), std::vector<std::string>{"k1"});
    EXPECT_EQ(hits[0].match, MatchKind::Lexical);
    set_embedder_provider({});
    EXPECT_EQ(ids(run_hybrid_search("alpha", 10, {})), std::vector<std::string>{"k1"});
}

TEST_F(HybridTest, EqualFusedScoresGoByKey) {
    // "b" is first lexically, "a" first by vector: both 1/61.
    test::install_index(small_index({{"a", "x", 0.9f}, {"b", "omega", std::nullopt}}));
    auto hits = run_hybrid_search("omega", 10, {});
    // "a" has key 1 and "b" key 2, so the smaller key comes first. Without a fixed rule for ties
    // the order could vary from run to run.
    ASSERT_EQ(ids(hits), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(hits[0].score, hits[1].score);
}

TEST_F(HybridTest, EmptyQueriesLimitZeroAndTheLockedApp) {
    test::install_index(small_index({{"a", "alpha", 0.9f}}));
    EXPECT_TRUE(run_hybrid_search("alpha", 0, {}).empty());
    EXPECT_EQ(run_hybrid_search("alpha", 1, {}).size(), 1U);
    // Empties the slot, so an index loaded by the blank query would show up in the checks below.
    testing::reset_search_index_slot();
    const std::size_t reads = testing::search_index_file_reads();
    // U+3000 is the ideographic space and counts as white space here. A query that is blank after
    // trimming must return before the index is loaded, so the slot stays empty and the count of
    // file reads does not move.
    EXPECT_TRUE(run_hybrid_search(" \t\u3000 ", 10, {}).empty());
    EXPECT_EQ(read_search_index().index, nullptr);
    EXPECT_EQ(testing::search_index_file_reads(), reads);

    // A loaded index is needed again for the lock check, because the slot was reset above.
    test::install_index(small_index({{"a", "alpha", 0.9f}}));
    lock_app();
    EXPECT_TRUE(run_hybrid_search("alpha", 10, {}).empty());
    // Locking must also drop the index from memory, not just hide the results.
    EXPECT_EQ(read_search_index().index, nullptr);
}

TEST_F(HybridTest, RerankingPromotesEightAndFailuresKeepTheFusedOrder) {
    use_reranker();
    set_rerank_setting("on");
    std::vector<Row> rows;
    for (int i = 0; i < 12; ++i) {
        // Fused order s00 … s11: more "alpha"s first.
        std::string text;
        // s00 gets twelve "alpha"s, s01 eleven, down to one for s11, which makes the lexical order
        // known in advance.
        for (int k = 0; k < 12 - i; ++k) text += "alpha ";
        rows.push_back({"s" + std::string(i < 10 ? "0" : "") + std::to_string(i), text + "end", std::nullopt});
    }
    test::install_index(small_index(rows));
    SearchFilters f;
    f.rerank = true;
    // The reranker likes the later ones: position p scores p.
    reranker_->answer = [](std::span<const std::string> docs) {
        std::vector<std::vector<float>> out;
        for (std::size_t i = 0; i < docs.size(); ++i) out.push_back({static_cast<float>(i)});
        return Result<std::vector<std::vector<float>>>(out);
    };
    // The reranker's best eight, s11 down to s04, move to the front. The other four follow in
    // their fused order, s00 to s03, although the reranker scored s03 above s00.
    EXPECT_EQ(ids(run_hybrid_search("alpha", 20, f)),
              (std::vector<std::string>{"s11", "s10", "s09", "s08", "s07", "s06", "s05", "s04", "s00", "s01", "s02",
                                        "s03"}));
    // The candidates go out in one request with twelve documents, so the limit of eight applies to
    // the promotion and not to what is scored.
    ASSERT_EQ(reranker_->requests.size(), 1U);
    EXPECT_EQ(reranker_->requests[0].size(), 12U);
    EXPECT_EQ(reranker_->requests[0][0].substr(0, 6), "alpha ");

    // Without the filter's permission, or with "off": no request.
    EXPECT_EQ(ids(run_hybrid_search("alpha", 3, {})), (std::vector<std::string>{"s00", "s01", "s02"}));
    // The filter and the setting must both agree. With either one refusing, the fused order stays
    // and the request count remains at one.
    set_rerank_setting("off");
    EXPECT_EQ(ids(run_hybrid_search("alpha", 3, f)), (std::vector<std::string>{"s00", "s01", "s02"}));
    EXPECT_EQ(reranker_->requests.size(), 1U);

    // Five hits are all reordered; a failing reranker leaves the fused order.
    set_rerank_setting("on");
    // Fewer candidates than the eight places, so the whole list is reversed.
    rows.resize(5);
    test::install_index(small_index(rows));
    EXPECT_EQ(ids(run_hybrid_search("alpha", 20, f)), (std::vector<std::string>{"s04", "s03", "s02", "s01", "s00"}));
    reranker_->answer = [](std::span<const std::string>) {
        return Result<std::vector<std::vector<float>>>(std::unexpected(app_error(ErrorCode::E_LLM_01)));
    };
    // An error from the reranker must not fail the search: the hits stay complete and in fused
    // order.
    EXPECT_EQ(ids(run_hybrid_search("alpha", 20, f)), (std::vector<std::string>{"s00", "s01", "s02", "s03", "s04"}));
}

// No rerank mode is set here, so the default decides by the number of sources: 999 send no
// request, 1000 send one.
TEST_F(HybridTest, AutoRerankingStartsAtOneThousandSources) {
    use_reranker();
    for (const std::size_t n : {999u, 1000u}) {
        SCOPED_TRACE(n);
        SearchIndex index = make_search_index(kDims);
        for (std::size_t i = 0; i < n; ++i) {
            // Three sources contain the word in both rounds, so the number of hits stays at 3 and
            // just the size of the library differs.
            test::add_source(index, "src" + std::to_string(i), meta("T", ""), {chunk("", i < 3 ? "alpha" : "x")});
        }
        test::install_index(std::move(index));
        // The fake lives through both rounds, so the requests of the first must not count in the
        // second.
        reranker_->requests.clear();
        SearchFilters f;
        f.rerank = true;
        EXPECT_EQ(run_hybrid_search("alpha", 10, f).size(), 3U);
        EXPECT_EQ(reranker_->requests.size(), n == 1000 ? 1U : 0U);
    }
}

// The first value of a row is the score: {0.5, 9.0} gives 0.5. An empty row gives the lowest
// float, so its document sorts last instead of shifting the scores of the others. An empty list of
// documents is answered without asking the model.
TEST_F(HybridTest, RerankDocumentsAnswersOneScorePerDocument) {
    FakeReranker r;
    r.answer = [](std::span<const std::string>) {
        return Result<std::vector<std::vector<float>>>(std::vector<std::vector<float>>{{0.5f, 9.0f}, {}});
    };
    EXPECT_EQ(rerank_documents(r, "q", std::vector<std::string>{}).value(), std::vector<float>{});
    EXPECT_TRUE(r.requests.empty());
    const auto scores = rerank_documents(r, "q", std::vector<std::string>{"a", "b"});
    ASSERT_TRUE(scores);
    EXPECT_EQ(*scores, (std::vector<float>{0.5f, std::numeric_limits<float>::lowest()}));
}

// Runs a tiny generated model file through the real embedder instead of the fake. The score values
// depend on that model and are not checked, just that three documents give three scores.
TEST_F(HybridTest, TinyBertRerankerAnswersThroughTheAdapter) {
    const auto dir = data_.root() / "models";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(llm::testing::write_tiny_bert(dir / "rank.gguf", {.kind = llm::testing::BertKind::Rank}));
    models::EmbeddingSpec spec;
    spec.dimensions = 1;
    spec.pooling = "rank";
    spec.maxTokens = 64;
    auto embedder = std::make_shared<llm::Embedder>("rank", dir / "rank.gguf", spec);
    auto reranker = make_embedder_reranker(embedder);
    ASSERT_TRUE(reranker);
    const auto scores = rerank_documents(*reranker, "haus", std::vector<std::string>{"ein haus", "kein baum", "x"});
    ASSERT_TRUE(scores) << scores.error().message;
    EXPECT_EQ(scores->size(), 3U);
    embedder.reset();
    reranker.reset();
}

// The reranker callback runs between finding the candidates and building the hits, so it can
// change the index in between. The limit has to count finished hits: with "a" gone, "c" moves up
// and two hits still come back.
TEST_F(HybridTest, ARemovedChunkBetweenThePhasesIsSkippedAndTheLimitStillCounts) {
    use_reranker();
    set_rerank_setting("on");
    test::install_index(small_index({{"a", "alpha alpha alpha alpha", std::nullopt},
                                     {"b", "alpha alpha alpha", std::nullopt},
                                     {"c", "alpha alpha", std::nullopt},
                                     {"d", "alpha", std::nullopt}}));
    reranker_->answer = [](std::span<const std::string> docs) {
        // No lock is held while the model works: a writer gets through.
        search_forget_recording("a");
        return Result<std::vector<std::vector<float>>>(std::vector<std::vector<float>>(docs.size(), {0.0f}));
    };
    SearchFilters f;
    f.rerank = true;
    EXPECT_EQ(ids(run_hybrid_search("alpha", 2, f)), (std::vector<std::string>{"b", "c"}));
    // An unload between the phases leaves nothing to build hits from.
    reranker_->answer = [](std::span<const std::string> docs) {
        // The search must not load the index again after this, so its result is empty.
        unload_search_index();
        return Result<std::vector<std::vector<float>>>(std::vector<std::vector<float>>(docs.size(), {0.0f}));
    };
    EXPECT_TRUE(run_hybrid_search("alpha", 2, f).empty());
}

TEST_F(HybridTest, NoLockIsHeldWhileEmbedding) {
    test::install_index(small_index({{"a", "alpha", 0.9f}}));
    bool writer_got_in = false;
    embedder_->on_query = [&] {
        // The writer needs its own thread to show that another one can get the lock. The guard is
        // named so that it lives until the end of the inner lambda.
        auto done = std::async(std::launch::async, [] { auto w = write_search_index(); });
        // If the lock were held, this would give up after five seconds, but the destructor of a
        // std::async future waits for its task, so the test would then hang instead of reporting a
        // plain failure.
        writer_got_in = done.wait_for(5s) == std::future_status::ready;
    };
    EXPECT_EQ(run_hybrid_search("alpha", 5, {}).size(), 1U);
    EXPECT_TRUE(writer_got_in);
}

// A large index with one row made from the query itself. The query word occurs in no chunk text,
// so the copy can be found through its vector alone.
TEST_F(HybridTest, TheHammingPathStillFindsAStoredCopyOfTheQuery) {
    constexpr std::size_t kD = 64;
    constexpr std::size_t kRows = 25'000;
    SearchIndex index = make_search_index(kD);
    index.modelId = "emb";
    // A fixed seed repeats the same generator output on each run.
    std::mt19937 rng(5);
    std::normal_distribution<float> n01;
    SourceEntry entry;
    entry.meta = meta("Many", "");
    // The keys are assigned by hand, 1 to 25,000, and listed in the source before the chunks are
    // inserted. The loop below must use the same i + 1.
    for (std::size_t i = 0; i < kRows; ++i) entry.keys.push_back(static_cast<std::uint32_t>(i + 1));
    insert_source_entry(index, "many", entry);
    std::vector<float> target;
    for (std::size_t i = 0; i < kRows; ++i) {
        std::vector<float> v(kD);
        for (float& c : v) c = n01(rng);
        // Keeps the unquantized vector, so the query meets its stored copy in quantized form. The
        // row has key 12,346.
        if (i == 12'345) target = v;
        const auto key = static_cast<std::uint32_t>(i + 1);
        insert_chunk_record(index, key, chunk("many", i == 12'345 ? "copy" : "t"));
        const ScaledCodes q = quantize_vector(v);
        add_search_vector(index, key, q.codes, q.scale);
    }
    // The keys were chosen by hand, so the counter is set by hand as well, to the highest key in
    // use.
    index.nextKey = kRows;
    test::install_index(std::move(index));
    auto e = std::make_shared<FakeEmbedder>();
    // The vector returned has 64 values to fit this index, although dimension() of the fake still
    // answers 4.
    e->fallback = target;
    set_embedder_provider([e] { return e; });
    const auto hits = run_hybrid_search("anything", 3, {});
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].text, "copy");
    EXPECT_EQ(hits[0].match, MatchKind::Semantic);
    // The product of the query with its copy is about 64, the sum of 64 squares of mean 1. With an
    // unrelated row it is centred on 0 with a standard deviation of about 8, so no other row gets
    // near the best.
    EXPECT_EQ(hits.size(), 1U);  // everything else falls below the margin
}

TEST_F(HybridTest, TwoSearchesAtOnceAgree) {
    std::vector<Row> rows;
    for (int i = 0; i < 40; ++i) rows.push_back({"s" + std::to_string(i), "alpha beta " + std::to_string(i), 0.5f + i / 100.0f});
    test::install_index(small_index(rows));
    const auto expected = ids(run_hybrid_search("alpha", 40, {}));
    std::vector<std::vector<std::string>> got(4);
    std::vector<std::thread> threads;
    // Each thread writes to its own element of a vector that already has its final size, so got
    // needs no lock. t is captured by value because the loop variable changes while the threads
    // start. The comparison has to wait for the joins below.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { got[t] = ids(run_hybrid_search("alpha", 40, {})); });
    for (auto& th : threads) th.join();
    for (const auto& g : got) EXPECT_EQ(g, expected);
}

// ---- Snippets ----

TEST(SnippetTest, WindowsAroundTheFirstQueryWord) {
    const std::string exact = " " + std::string(278, 'a') + " ";
    EXPECT_EQ(build_snippet(exact, "zzz"), exact);  // 280 characters: whole, untrimmed
    // 281 characters, one over the limit for whole texts. The blank in front is now trimmed, but
    // nothing of the text is cut, so no mark appears.
    const std::string long_word = " " + std::string(280, 'b');
    EXPECT_EQ(build_snippet(long_word, "zzz"), std::string(280, 'b'));

    // pos is the index of "Treffer" and must be at least 1. The x's run straight into the word, so
    // it is also found inside a longer run of letters. The long tail makes sure that the text
    // exceeds the window.
    auto text_with_match_at = [](std::size_t pos, char first) {
        std::string t(1, first);
        t += std::string(pos - 1, 'x');
        t += "Treffer";
        t += std::string(100, ' ');
        t += std::string(300, 'y') + " tail";
        return t;
    };
    // At 93: from 0, no lead mark.
    const std::string at93 = build_snippet(text_with_match_at(93, 'x'), "treffer");
    EXPECT_EQ(at93.substr(0, 3), "xxx");
    EXPECT_EQ(at93.substr(at93.size() - 4), " \u2026");
    // At 94 the look-back starts and ends at character 0.
    EXPECT_EQ(build_snippet(text_with_match_at(94, 'x'), "treffer").substr(0, 3), "xxx");
    // The single blank at character 0 is where the look-back finds a word boundary. The snippet
    // starts after it, and leaving out that one blank is enough for the lead mark.
    const std::string lead = build_snippet(text_with_match_at(94, ' '), "treffer");
    EXPECT_EQ(lead.substr(0, 4), "\u2026 ");
    EXPECT_EQ(lead.substr(4, 3), "xxx");

    // Six-letter prefixes, the earlier of two words, two-letter words ignored.
    const std::string words = std::string(40, 'q') + " " + std::string(150, 'r') + " Haushaltsdebatte " +
                              std::string(100, 'r') + " ab " + std::string(200, 's') + " end";
    // "Haushaltsplan" and "Haushaltsdebatte" agree in their first six letters, which is what
    // counts as a match.
    const std::string six = build_snippet(words, "Haushaltsplan");
    EXPECT_EQ(six.substr(0, 5), "\u2026 r");
    EXPECT_NE(six.find(" Haushaltsdebatte "), std::string::npos);
    // "end" comes first in the query but stands last in the text, so the position in the text
    // decides and the snippet is the same as before.
    EXPECT_EQ(build_snippet(words, "end Haushalt"), six);
    // "ab" does occur in the text but is too short to be searched for, so the snippet falls back
    // to the start.
    EXPECT_EQ(build_snippet(words, "ab").substr(0, 3), "qqq");
    // "hausbo" against "hausha": six letters are compared, so sharing "haus" is not enough.
    EXPECT_EQ(build_snippet(words, "Hausboot").substr(0, 3), "qqq");
    const std::u32string lowered = U"xx haushaltsdebatte";
    // The text must be passed in lower case already, while the query may have any case. The result
    // counts characters: "xx " takes up 0 to 2.
    EXPECT_EQ(find_query_word(lowered, "HAUSHALTSPLAN"), 3U);
    EXPECT_FALSE(find_query_word(lowered, "hausboot"));
}

TEST(SnippetTest, PositionsPastTheChunkTextAreClamped) {
    // "İ" lower-cases to two characters, so positions in the lower-cased text
    // run ahead of the chunk text.
    std::string t;
    // 300 of these become 600 characters in lower case, so "ziel" is found at 601, while the
    // original text has 305 characters. Used unclamped, that position would lie far past the end.
    for (int i = 0; i < 300; ++i) t += "\u0130";
    t += " Ziel";
    const std::string s = build_snippet(t, "ziel");
    EXPECT_FALSE(s.empty());
}

// Compares the whole string, so the order of the keys is part of what is checked.
TEST(HitWriterTest, TwelveKeysInOrder) {
    SearchHit h;
    h.sourceId = "r1";
    h.title = "T";
    h.recordedMs = 5;
    h.start = 1.5;
    // JSON has no way to write infinity, so it comes out as null, just like the heading and
    // speaker that are not set.
    h.end = std::numeric_limits<double>::infinity();
    h.snippet = "s";
    // 0.25 and 1.5 are exact in binary, so the output has no rounding digits.
    h.score = 0.25f;
    h.match = MatchKind::Both;
    h.part = HitPart::Title;
    // Must not appear in the output: the snippet is written, the full text of the chunk is not.
    h.text = "not written";
    EXPECT_EQ(write_search_hits_json(std::vector<SearchHit>{h}),
              R"([{"sourceId":"r1","sourceKind":"recording","title":"T","recordedMs":5,"start":1.5,"end":null,)"
              R"("heading":null,"speaker":null,"snippet":"s","score":0.25,"match":"both","part":"title"}])");
    EXPECT_EQ(write_search_hits_json({}), "[]");
}

}  // namespace
}  // namespace dovar::search
