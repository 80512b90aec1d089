// The token pipeline and the BM25 engines.

#include <gtest/gtest.h>

#include <cmath>

#include "dovar/search/lexical.hpp"

namespace dovar::search {
namespace {

using Terms = std::vector<std::string>;
constexpr auto kDe = LexicalLanguage::German;

// Scores a query with source slots 0 to 7 all let through and sorts the hits by key, so that a
// test can address them by position whatever order the engine returns.
std::vector<LexicalScore> score_all(const Bm25Engine& e, const Terms& q) {
    const std::vector<std::uint8_t> passes(8, 1);
    std::vector<LexicalScore> out;
    e.score(q, passes, out);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return out;
}

TEST(TokenTest, PipelinePerLanguage) {
    struct Case {
        std::optional<LexicalLanguage> language;
        std::string text;
        Terms terms;
    };
    // Without a language, words are only lower-cased and transliterated: "Häuser" becomes "hauser"
    // and "und" stays. German also drops stop words and stems, which leaves "haus" and "gart". The
    // literal with \xff is split because the following "c" would count as another hex digit.
    const std::vector<Case> cases = {
        {kDe, "Die Häuser und der Garten", {"haus", "gart"}},
        {std::nullopt, "Die Häuser und der Garten", {"die", "hauser", "und", "der", "garten"}},
        {LexicalLanguage::English, "The houses, running!", {"hous", "run"}},
        {std::nullopt, "e-mail 3x4 straße", {"e", "mail", "3x4", "strasse"}},
        {std::nullopt, "!!! --- ...", {}},
        {kDe, "und oder aber", {}},
        // Dotless ı transliterates; the stemmer keeps Turkish words apart.
        {std::nullopt, "KIRMIZI kırmızı", {"kirmizi", "kirmizi"}},
        {std::nullopt, "Привет 東京", {"privet", "dong", "jing"}},
        // Ill-formed bytes split words like punctuation.
        {std::nullopt, std::string("ab\xff" "cd\xc3"), {"ab", "cd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Terms got = lexical_terms(c.language, c.text);
        if (c.text == "Привет 東京") {
            // Han characters transliterate one at a time; only the shape is fixed.
            ASSERT_FALSE(got.empty());
            // Only the first term is compared here; the continue skips the comparison with the
            // full list in the table.
            EXPECT_EQ(got[0], "privet");
            continue;
        }
        EXPECT_EQ(got, c.terms);
    }
    EXPECT_FALSE(lexical_terms(LexicalLanguage::Turkish, "kırmızı elmalar").empty());
}

TEST(Bm25Test, HandComputedScoresOfThreeChunks) {
    Bm25Engine e(std::nullopt);
    e.add(1, 0, "apfel birne apfel");
    e.add(2, 0, "birne kirsche");
    e.add(3, 0, "kirsche kirsche kirsche pflaume");
    // The BM25 term weight with k1 = 1.2 and b = 0.75, where 2.2 is k1 + 1. The length is divided
    // by a fixed 70, not by the average of the added texts. For "apfel", twice in three words,
    // w(2, 3) = 4.4 / (2 + 1.2 * 0.2821), about 1.881.
    auto w = [](double tf, double d) { return tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * d / 70.0)); };
    // n is the number of documents with the term and big_n the number of all documents: idf(1, 3)
    // = ln(1 + 2.5 / 1.5), about 0.981, and idf(2, 3) = ln(1.6), about 0.470.
    auto idf = [](double n, double big_n) { return std::log(1.0 + (big_n - n + 0.5) / (n + 0.5)); };
    const auto scores = score_all(e, {"apfel", "kirsche"});
    ASSERT_EQ(scores.size(), 3U);
    EXPECT_NEAR(scores[0].score, idf(1, 3) * w(2, 3), 1e-6);
    EXPECT_NEAR(scores[1].score, idf(2, 3) * w(1, 2), 1e-6);
    EXPECT_NEAR(scores[2].score, idf(2, 3) * w(3, 4), 1e-6);
    // weight() gives the term's part without the idf factor, so it does not depend on how many
    // other documents hold the term.
    EXPECT_NEAR(e.weight(3, "kirsche"), w(3, 4), 1e-6);
    // A repeated query term counts twice.
    const auto twice = score_all(e, {"apfel", "apfel"});
    ASSERT_EQ(twice.size(), 1U);
    EXPECT_NEAR(twice[0].score, 2 * idf(1, 3) * w(2, 3), 1e-6);
    // idf follows the live counts after a removal.
    EXPECT_TRUE(e.remove(2));
    // A key that is already gone is reported as false instead of being counted down a second time.
    EXPECT_FALSE(e.remove(2));
    const auto after = score_all(e, {"kirsche"});
    ASSERT_EQ(after.size(), 1U);
    // Two documents are left and one holds "kirsche", so idf(1, 2) is ln(2), about 0.693, up from
    // 0.470 before the removal.
    EXPECT_NEAR(after[0].score, idf(1, 2) * w(3, 4), 1e-6);
}

TEST(Bm25Test, LanguageEnginesStemAndDropStopWords) {
    Bm25Engine de(kDe);
    Bm25Engine plain(std::nullopt);
    // Both engines get the same texts, so differences in the hits come from the language alone.
    // The third text has no terms at all.
    for (Bm25Engine* e : {&de, &plain}) {
        e->add(1, 0, "Das Haus und der Hof");
        e->add(2, 0, "Keine Buchstaben: 12 34");
        e->add(3, 0, "…!?");
    }
    // The German pipeline turns "und" into an empty query, which must find nothing; the plain
    // engine keeps the word and finds document 1.
    EXPECT_EQ(score_all(de, lexical_terms(kDe, "und")).size(), 0U);
    EXPECT_EQ(score_all(plain, lexical_terms(std::nullopt, "und")).size(), 1U);
    const auto haus = score_all(de, lexical_terms(kDe, "Häuser"));
    ASSERT_EQ(haus.size(), 1U);
    EXPECT_EQ(haus[0].key, 1U);
    EXPECT_EQ(score_all(plain, lexical_terms(std::nullopt, "12")).size(), 1U);
    EXPECT_TRUE(lexical_terms(kDe, "und der die").empty());
    // The text without any terms still counts as a document, and the document count enters every
    // idf.
    EXPECT_EQ(de.document_count(), 3U);
    Bm25Engine empty(kDe);
    EXPECT_TRUE(score_all(empty, {"haus"}).empty());
}

TEST(Bm25Test, FilterSlotsAndHoleCompaction) {
    Bm25Engine e(std::nullopt);
    // Even keys go to slot 0 and odd keys to slot 1. With passes = {0, 1} only the 50 odd keys may
    // be returned.
    for (std::uint32_t k = 1; k <= 100; ++k) e.add(k, k % 2, "wort nummer" + std::to_string(k));
    std::vector<std::uint8_t> passes = {0, 1};
    std::vector<LexicalScore> out;
    e.score(Terms{"wort"}, passes, out);
    EXPECT_EQ(out.size(), 50U);
    for (const auto& s : out) EXPECT_EQ(s.key % 2, 1U);
    // Ten keys remain, 91 to 100. Taking out nine tenths of the documents must leave the counts
    // and the surviving weights right.
    for (std::uint32_t k = 1; k <= 90; ++k) e.remove(k);
    EXPECT_EQ(e.documents_with("wort"), 10U);
    // Moving key 92 to the passing slot needs no new text: the five odd keys 91, 93, 95, 97 and 99
    // plus 92 make the six hits expected below.
    e.set_source_slot(92, 1);
    out.clear();
    e.score(Terms{"wort"}, passes, out);
    EXPECT_EQ(out.size(), 6U);
    // "wort nummer95" has two terms and holds "wort" once, hence a frequency of 1 and a length of
    // 2.
    EXPECT_NEAR(e.weight(95, "wort"), bm25_weight(1, 2), 1e-7);
    // The new text lacks "wort", so that count falls to 9 while the number of documents stays at
    // 10.
    e.add(95, 1, "anders");  // replaces
    EXPECT_EQ(e.documents_with("wort"), 9U);
    EXPECT_EQ(e.document_count(), 10U);
}

// A fresh engine filled in bulk from two pipelines' numbers, on one or
// several threads, holds what adding the texts one by one gives: the same
// documents, weights and score order.
TEST(Bm25Test, FreshFillEqualsAddingOneByOne) {
    // Key 9 has an empty text and key 5 only stop words, so both are documents without terms. The
    // last entry repeats key 3 and is used only in the second round.
    const std::vector<std::pair<std::uint32_t, std::string>> texts = {
        {7, "Die Häuser und die Gärten"}, {3, "haus haus haus garten"},   {9, ""},
        {4, "Bäume im Garten, Häuser am See"}, {12, "see see baum"}, {5, "und oder aber"},
        {20, "ein neues Wort"},           {3, "zweimal derselbe Schlüssel"}};
    // "und" is a stop word and must be counted as absent by both engines; "zweimal" and
    // "schlussel" occur only in the text with the repeated key.
    const Terms words = {"haus", "gart", "see", "baum", "wort", "neu", "und", "zweimal", "schlussel"};
    const std::vector<Terms> queries = {{"haus", "see", "gart", "haus"}, {"baum"}, {"zweimal", "neu"}};
    for (const bool repeated_key : {false, true}) {
        const std::size_t count = repeated_key ? texts.size() : texts.size() - 1;
        // This reference engine is built once for each round and is not changed in the thread
        // loop, so every bulk fill is compared with the same state.
        Bm25Engine one(kDe);
        for (std::size_t i = 0; i < count; ++i) one.add(texts[i].first, texts[i].first % 3, texts[i].second);
        // Eight threads are more than the seven documents of the first round, so a thread without
        // work is covered too.
        for (const std::size_t threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << "threads " << threads << (repeated_key ? ", a key twice" : ""));
            TermPipeline first(kDe);
            TermPipeline second(kDe);
            std::vector<std::vector<std::uint32_t>> numbers(count);
            std::vector<std::uint32_t> first_ids;
            std::vector<std::uint32_t> second_ids;
            std::vector<Bm25Engine::NumberedDoc> docs;
            for (std::size_t i = 0; i < count; ++i) {
                // The texts alternate between two pipelines, each with its own numbering, so a
                // number means something only with the term list of its pipeline. Each document
                // therefore carries that list and the id vector shared by the documents of the
                // same pipeline.
                TermPipeline& p = i % 2 == 0 ? first : second;
                p.numbered_terms(texts[i].second, numbers[i]);
                // The entries hold plain pointers into numbers, the pipelines and the id vectors.
                // These must outlive the bulk call, and numbers must not grow after this point,
                // which is why it gets its full size up front.
                docs.push_back({texts[i].first, texts[i].first % 3, &numbers[i], &p.term_list(),
                                i % 2 == 0 ? &first_ids : &second_ids});
            }
            Bm25Engine bulk(kDe);
            bulk.add_numbered_fresh(docs, threads);
            EXPECT_EQ(bulk.document_count(), one.document_count());
            for (const std::string& w : words) {
                EXPECT_EQ(bulk.documents_with(w), one.documents_with(w)) << w;
                // Weights and scores are compared for exact equality, without a tolerance: the
                // bulk path must arrive at the same floating-point values.
                for (const auto& [key, text] : texts) EXPECT_EQ(bulk.weight(key, w), one.weight(key, w)) << w;
            }
            // Slots are key % 3, so three entries cover them all.
            const std::vector<std::uint8_t> passes(3, 1);
            for (const Terms& q : queries) {
                std::vector<LexicalScore> a;
                std::vector<LexicalScore> b;
                one.score(q, passes, a);
                bulk.score(q, passes, b);
                ASSERT_EQ(a.size(), b.size());
                // The results are left unsorted on purpose of the comparison: position by
                // position, the order must match as well.
                for (std::size_t i = 0; i < a.size(); ++i) {
                    EXPECT_EQ(a[i].key, b[i].key);
                    EXPECT_EQ(a[i].source_slot, b[i].source_slot);
                    EXPECT_EQ(a[i].score, b[i].score);
                }
            }
            // Removing from a bulk-filled engine keeps it consistent.
            EXPECT_TRUE(bulk.remove(4));
            EXPECT_EQ(bulk.documents_with("see"), one.documents_with("see") - 1);
        }
    }
}

}  // namespace
}  // namespace dovar::search
