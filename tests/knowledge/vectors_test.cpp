// The knowledge vector store: its file form and the model reset.

#include <gtest/gtest.h>

#include "support.h"

namespace dovar::knowledge::test {
namespace {

using Vectors = KnowledgeTest;

// Seals the text as the vector file and reads it back directly, without the locked cache.
Result<VectorStore> read_text(std::string_view text) {
    write_plain("vektoren.bin", labels::kKnowledgeVectors, text);
    return read_knowledge_vectors(knowledge_vectors_path());
}

TEST_F(Vectors, ReaderTakesTheStoreFormsAndRejectsBadCodes) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<VectorStore> expected;  // none: "E-APP-03"
    };
    // Builds an expected store, with both maps empty unless a case gives them.
    const auto store = [](std::string model, IdMap<std::vector<std::int8_t>> sources = {},
                          IdMap<LabelVector> labels = {}) {
        return VectorStore{std::move(model), std::move(sources), std::move(labels)};
    };
    // Codes are signed bytes, so -128 and 127 pass while 128, -129 and 1.5 fail. Array forms
    // follow member order: model id, sources, labels, and within a label the kind and then the
    // vector. A missing kind and a null kind both read as none, but the vector is required. As in
    // the state file, a repeated map key keeps the last value, so "a" ends as [2,3], while a
    // repeated member of the store is an error.
    const std::vector<Case> cases = {
        {"only the model id", R"({"modelId":"m"})", store("m")},
        {"empty array", "[]", store("")},
        {"array form", R"(["m",{"a":[1]},{"e":[null,[2]]}])", store("m", {{"a", {1}}}, {{"e", {std::nullopt, {2}}}})},
        {"code range ends", R"({"sources":{"a":[-128,127]}})", store("", {{"a", {-128, 127}}})},
        {"code 128", R"({"sources":{"a":[128]}})", std::nullopt},
        {"code -129", R"({"sources":{"a":[-129]}})", std::nullopt},
        {"code 1.5", R"({"sources":{"a":[1.5]}})", std::nullopt},
        {"repeated source id", R"({"sources":{"a":[1],"a":[2,3]}})", store("", {{"a", {2, 3}}})},
        {"label kind null", R"({"labels":{"e":{"kind":null,"vector":[1]}}})", store("", {}, {{"e", {std::nullopt, {1}}}})},
        {"label without kind", R"({"labels":{"e":{"vector":[1]}}})", store("", {}, {{"e", {std::nullopt, {1}}}})},
        {"label kind as object", R"({"labels":{"e":{"kind":{"task":null},"vector":[1]}}})",
         store("", {}, {{"e", {NodeKind::Task, {1}}}})},
        {"label kind unknown", R"({"labels":{"e":{"kind":"thing","vector":[1]}}})", std::nullopt},
        {"label without vector", R"({"labels":{"e":{"kind":"topic"}}})", std::nullopt},
        {"store member twice", R"({"modelId":"a","modelId":"b"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_text(c.text);
        if (c.expected) {
            // Stops at the first case that fails to read, since the next line takes the value out
            // of the result.
            ASSERT_TRUE(read) << read.error().code;
            EXPECT_EQ(*read, *c.expected);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().code, "E-APP-03");
        }
    }
}

// Entries go in as b, a and e2, e1 but are written in key order, so the text does not depend on
// the order of insertion. A label without a kind is written with an explicit null.
TEST_F(Vectors, WritesCompactlyInByteOrder) {
    {
        auto v = lock_knowledge_vectors();
        // There is no file yet, and loading still succeeds with an empty store.
        ASSERT_TRUE(load_knowledge_vectors(v));
        // Sets the model id before anything is inserted, because a change of model empties both
        // maps.
        EXPECT_TRUE(reset_vectors_for_model(*v, "m"));
        insert_source_vector_entry(*v, "b", {-1, 2});
        insert_source_vector_entry(*v, "a", {0});
        insert_label_vector_entry(*v, "e2", {std::nullopt, {3}});
        insert_label_vector_entry(*v, "e1", {NodeKind::Topic, {-128}});
        ASSERT_TRUE(save_knowledge_vectors(knowledge_vectors_path(), v));
    }
    EXPECT_EQ(read_plain("vektoren.bin", labels::kKnowledgeVectors),
              R"({"modelId":"m","sources":{"a":[0],"b":[-1,2]},)"
              R"("labels":{"e1":{"kind":"topic","vector":[-128]},"e2":{"kind":null,"vector":[3]}}})");
}

// The return value tells whether the store was reset. Vectors from different models cannot be
// compared, so none may outlive a change of model.
TEST(VectorModel, ANewModelEmptiesTheStore) {
    VectorStore store;
    EXPECT_TRUE(reset_vectors_for_model(store, "m"));  // the first model
    EXPECT_EQ(store.modelId, "m");
    insert_source_vector_entry(store, "s", {1});
    insert_label_vector_entry(store, "e", {NodeKind::Person, {2}});
    // The same model again changes nothing, and the source vector stays.
    EXPECT_FALSE(reset_vectors_for_model(store, "m"));
    EXPECT_EQ(store.sources.size(), 1U);
    // "M" and "m" count as different models, so both the source and the label vector are dropped.
    EXPECT_TRUE(reset_vectors_for_model(store, "M"));  // byte for byte
    EXPECT_EQ(store, (VectorStore{"M", {}, {}}));
}

}  // namespace
}  // namespace dovar::knowledge::test
