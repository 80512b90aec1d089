// The duplicate index: band keys, the link test, groups and the vector score.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "support.h"

namespace dovar::knowledge::test {
namespace {

// The standard FNV-1a 64, written out here as the reference.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
    // This is the offset basis, which is also the hash of empty input. The xor must come before
    // the multiplication, or the result would be FNV-1; the product wraps modulo 2^64 as the
    // algorithm expects.
    std::uint64_t h = 14695981039346656037ULL;
    for (const std::uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ULL;
    }
    return h;
}

std::vector<std::uint32_t> signature(std::uint32_t seed) {
    std::vector<std::uint32_t> s(128);
    // Two small, different seeds differ in every position, because the step i * 7919 is the same
    // for both. Such signatures share no position and no band.
    for (std::uint32_t i = 0; i < 128; ++i) s[i] = seed * 1000003U + i * 7919U;
    return s;
}

// `base` with the positions [from, from + count) changed.
std::vector<std::uint32_t> differing(std::vector<std::uint32_t> base, std::size_t from, std::size_t count) {
    // The xor with a non-zero constant is sure to change a value. A count of 12 leaves 116 of 128
    // positions equal and, from position 0, breaks only the bands 0 to 2.
    for (std::size_t i = from; i < from + count; ++i) base[i] ^= 0x5a5a5a5aU;
    return base;
}

// `base` with one value changed in each of the first `bands` bands.
std::vector<std::uint32_t> one_per_band(std::vector<std::uint32_t> base, std::size_t bands) {
    // A band holds four values and one change is enough to alter its key. This spreads the
    // differences as widely as possible: 12 changes break 12 bands, while 12 changes in a row
    // break 3.
    for (std::size_t b = 0; b < bands; ++b) base[4 * b + 3] ^= 0x5a5a5a5aU;
    return base;
}

Fingerprint fp(std::string exact, std::vector<std::uint32_t> sig, SourceKind kind = SourceKind::Recording) {
    // Size and time stay 0, as the links tested here do not depend on them.
    return Fingerprint{kind, std::move(exact), std::move(sig), 0, 0};
}

void admit(DuplicateIndex& index, const std::string& id, const Fingerprint& f) {
    // Old links go first, so that an id admitted again with another signature is not left in the
    // lists of its former bands.
    forget_duplicate_links(index, id);
    add_to_duplicate_index(index, id, f);
    insert_fingerprint_entry(index, id, f);
}

using Group = std::vector<std::string>;

TEST(BandKeys, AreFnv1aOfTheBandNumberAndItsFourValues) {
    const std::uint8_t a = 'a';
    // The reference is checked against the known hashes of the empty input and of "a" before it is
    // used to judge the band keys.
    EXPECT_EQ(fnv1a({}), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a({&a, 1}), 0xaf63dc4c8601ec8cULL);

    const auto sig = signature(3);
    const auto keys = signature_band_keys(sig);
    ASSERT_TRUE(keys);
    for (const std::size_t band : {std::size_t{0}, std::size_t{17}, std::size_t{31}}) {
        // The hashed bytes are the band number in 8 bytes and then four values in 4 bytes each,
        // low byte first. For band 17 the first byte is 17, the next seven are 0 and the values
        // are positions 68 to 71.
        std::uint8_t bytes[24] = {};
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(band >> (8 * i));
        for (int v = 0; v < 4; ++v) {
            const std::uint32_t value = sig[4 * band + v];
            for (int i = 0; i < 4; ++i) bytes[8 + 4 * v + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        EXPECT_EQ((*keys)[band], fnv1a(bytes)) << "band " << band;
    }
    // A signature that does not have 128 values has no band keys, and so cannot be found through
    // the band tables.
    EXPECT_FALSE(signature_band_keys(std::vector<std::uint32_t>(127)));
    EXPECT_FALSE(signature_band_keys({}));
}

TEST(DuplicateLinks, FollowKindExactKeyAgreementAndScore) {
    // Stands for an empty answer in the table of cases, which keeps it apart from a real score of
    // 0.
    constexpr float kNoScore = -1.0f;  // the similarity answers none
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto base = signature(1);
    struct Case {
        const char* name;
        Fingerprint a;
        Fingerprint b;
        float score;
        bool linked;
        int calls;
    };
    // The conditions apply in order. Another kind rules a link out, even with equal exact keys; an
    // equal exact key links without asking for a score; otherwise 116 of 128 positions must agree.
    // Only then is the similarity asked: no answer keeps the link, while a score must reach 0.97,
    // which NaN does not.
    const std::vector<Case> cases = {
        {"equal exact key, other kind", fp("x", base), fp("x", base, SourceKind::Document), kNoScore, false, 0},
        {"equal exact key, same kind", fp("x", base), fp("x", signature(9)), 0.0f, true, 0},
        {"116 positions, no score", fp("x", base), fp("y", differing(base, 0, 12)), kNoScore, true, 1},
        {"116 positions, 0.97", fp("x", base), fp("y", differing(base, 0, 12)), 0.97f, true, 1},
        {"116 positions, 0.969", fp("x", base), fp("y", differing(base, 0, 12)), 0.969f, false, 1},
        {"116 positions, 0", fp("x", base), fp("y", differing(base, 0, 12)), 0.0f, false, 1},
        {"116 positions, NaN", fp("x", base), fp("y", differing(base, 0, 12)), nan, false, 1},
        {"115 positions", fp("x", base), fp("y", differing(base, 0, 13)), kNoScore, false, 0},
        // Only 20 of the 32 bands still agree: the fewest a link can share.
        {"116 positions, 12 bands broken", fp("x", base), fp("y", one_per_band(base, 12)), kNoScore, true, 1},
        {"115 positions, 13 bands broken", fp("x", base), fp("y", one_per_band(base, 13)), kNoScore, false, 0},
        {"127 equal values, other exact key", fp("x", std::vector<std::uint32_t>(127, 5)),
         fp("y", std::vector<std::uint32_t>(127, 5)), kNoScore, false, 0},
        {"127 values, same exact key", fp("x", std::vector<std::uint32_t>(127, 5)),
         fp("x", std::vector<std::uint32_t>(127, 6)), kNoScore, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DuplicateIndex index;
        admit(index, "a", c.a);
        admit(index, "b", c.b);
        int calls = 0;
        const SourceSimilarity similarity = [&](std::string_view x, std::string_view y) -> std::optional<float> {
            ++calls;
            // A source must not be compared with itself, although it stands in the same band lists
            // as its copies.
            EXPECT_NE(x, y);
            // NaN compares unequal to the marker and is therefore handed on as a score.
            if (c.score == kNoScore) return std::nullopt;
            return c.score;
        };
        EXPECT_EQ(collect_duplicate_group(index, "a", similarity), (c.linked ? Group{"a", "b"} : Group{"a"}));
        // Expanding "a" asks once; a found "b" is expanded and asks again.
        EXPECT_EQ(calls, c.linked ? 2 * c.calls : c.calls);
    }
}

TEST(DuplicateGroups, AreTheConnectedSourcesAndShrinkWhenOneIsForgotten) {
    const auto a = signature(1);
    const auto b = differing(a, 0, 12);   // A–B agree in 116 positions
    // A and C differ in 24 positions, too many for a direct link, so they can share a group only
    // by way of B.
    const auto c = differing(b, 12, 12);  // B–C too; A–C only in 104
    DuplicateIndex index;
    admit(index, "A", fp("ea", a));
    admit(index, "B", fp("eb", b));
    admit(index, "C", fp("ec", c));
    add_to_duplicate_index(index, "A", fp("ea", a));  // listed twice, still one member
    const SourceSimilarity none = [](std::string_view, std::string_view) { return std::optional<float>{}; };
    for (const char* from : {"A", "B", "C"}) {
        EXPECT_EQ(collect_duplicate_group(index, from, none), (Group{"A", "B", "C"})) << from;
    }
    // B was the bridge. Without it A and C fall apart into groups of one.
    forget_duplicate_links(index, "B");
    EXPECT_EQ(collect_duplicate_group(index, "A", none), Group{"A"});
    EXPECT_EQ(collect_duplicate_group(index, "C", none), Group{"C"});
    EXPECT_EQ(collect_duplicate_group(index, "B", none), Group{"B"});
    // The source asked about is part of its own group even if the index does not know it.
    EXPECT_EQ(collect_duplicate_group(index, "unknown", none), Group{"unknown"});

    // The load rebuilds the same tables from the entries.
    DuplicateIndex reloaded;
    reloaded.entries = index.entries;
    rebuild_duplicate_tables(reloaded);
    // Adding B again must join both neighbours, which shows that the rebuilt tables list A and C
    // under their bands.
    add_to_duplicate_index(reloaded, "B", fp("eb", b));
    insert_fingerprint_entry(reloaded, "B", fp("eb", b));
    EXPECT_EQ(collect_duplicate_group(reloaded, "C", none), (Group{"A", "B", "C"}));
}

TEST(BandTables, KeepTheOrderOfAddingThroughRemovalsAndGrowth) {
    BandTable table;
    const auto ids = [&](std::uint64_t key) {
        std::vector<std::string_view> out;
        table.append_ids(key, out);
        return out;
    };
    using Ids = std::vector<std::string_view>;
    for (const char* id : {"a", "b", "a", "c"}) table.add(7, id);
    table.add((std::uint64_t{1} << 32) | 6, "other");  // probes from the slot of key 7
    // Removal takes out both entries of "a" and keeps the order of the others.
    table.remove(7, "a");
    EXPECT_EQ(ids(7), (Ids{"b", "c"}));
    table.remove(7, "b");
    table.remove(7, "c");
    EXPECT_EQ(ids(7), Ids{});
    // Because the key stays in its slot, a search for the colliding key can still probe past it;
    // the lookup of "other" further down relies on that.
    EXPECT_EQ(table.key_count(), 2U);  // the emptied list keeps its key
    table.add(7, "d");
    table.add(7, "e");
    EXPECT_EQ(ids(7), (Ids{"d", "e"}));
    // Enough keys to grow the table several times; every list stays whole.
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) names.push_back("s" + std::to_string(i));
    // Each of the keys 1000 to 2499 receives two names, 1500 steps apart: key 1000 gets s0 and
    // then s1500. Growth thus happens both before and between the additions to one list.
    for (int i = 0; i < 3000; ++i) table.add(1000 + i % 1500, names[i]);
    for (int i = 0; i < 1500; ++i) ASSERT_EQ(ids(1000 + i), (Ids{names[i], names[i + 1500]})) << i;
    EXPECT_EQ(ids(7), (Ids{"d", "e"}));
    EXPECT_EQ(ids((std::uint64_t{1} << 32) | 6), Ids{"other"});
    EXPECT_EQ(ids(99), Ids{});
}

class VectorSimilarity : public KnowledgeTest {
protected:
    void write_vectors() {
        // Writes the file only and loads nothing. The vectors a and b are equal, c is shorter and
        // z has no length, one for each outcome tested below.
        write_plain("vektoren.bin", labels::kKnowledgeVectors,
                    R"({"modelId":"m","sources":{"a":[10,20,30],"b":[10,20,30],"c":[1,2],"z":[0,0,0]}})");
    }
    // The lock lives only until the return expression is done, and asking for the state does not
    // load the store.
    static bool vectors_loaded() { return lock_knowledge_vectors().loaded(); }
};

TEST_F(VectorSimilarity, NeedsAnEmbedderAndALoadedStoreAndNeverLoadsIt) {
    write_vectors();
    EXPECT_EQ(source_vector_similarity("a", "b"), std::nullopt);  // no embedder
    EXPECT_FALSE(vectors_loaded());
    set_embedder_provider([] { return std::make_shared<PresentEmbedder>(); });
    // The file is on disk by now, yet the answer stays empty: a similarity question must not cause
    // a load.
    EXPECT_EQ(source_vector_similarity("a", "b"), std::nullopt);  // store not loaded
    EXPECT_FALSE(vectors_loaded());
}

TEST_F(VectorSimilarity, ScoresTheStoredCodes) {
    write_vectors();
    set_embedder_provider([] { return std::make_shared<PresentEmbedder>(); });
    {
        // The block releases the vector lock before the similarity is asked.
        auto v = lock_knowledge_vectors();
        ASSERT_TRUE(load_knowledge_vectors(v));
    }
    const auto same = source_vector_similarity("a", "b");
    ASSERT_TRUE(same);
    EXPECT_NEAR(*same, 1.0f, 1e-6f);
    // An empty answer and a 0 are different results: without an answer a near copy stays linked,
    // while a score of 0 rejects it.
    EXPECT_EQ(source_vector_similarity("a", "missing"), std::nullopt);
    EXPECT_EQ(source_vector_similarity("a", "c"), 0.0f);  // different lengths
    // A zero vector has no direction; the expected 0 also rules out a NaN from dividing by its
    // norm.
    EXPECT_EQ(source_vector_similarity("a", "z"), 0.0f);  // a zero vector
}

TEST_F(VectorSimilarity, IsAskedUnderTheIngestLock) {
    set_embedder_provider([] { return std::make_shared<PresentEmbedder>(); });
    write_vectors();
    {
        auto v = lock_knowledge_vectors();
        ASSERT_TRUE(load_knowledge_vectors(v));
    }
    // The ingest lock is held to the end of the test while source_vector_similarity reads the
    // vectors. It must therefore not take the ingest lock itself, and the order is ingest first,
    // vectors second.
    auto ingest = lock_knowledge_ingest();
    ASSERT_TRUE(load_knowledge_ingest(ingest));
    const auto base = signature(2);
    admit(ingest->duplicates, "a", fp("x", base));
    // 125 positions and 31 bands still agree, so without a score the two would be linked.
    admit(ingest->duplicates, "c", fp("y", differing(base, 0, 3)));
    // The two vectors differ in length: score 0 rejects the near copy.
    EXPECT_EQ(collect_duplicate_group(ingest->duplicates, "a", source_vector_similarity), Group{"a"});
}

}  // namespace
}  // namespace dovar::knowledge::test
