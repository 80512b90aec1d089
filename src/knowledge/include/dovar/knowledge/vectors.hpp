#pragma once
// The knowledge vector store "vektoren.bin": one unit-code vector per source
// and per graph label (keyed by entity id), all of one embedding model, in
// one cache under the vector lock. No holder of the vector lock takes another
// knowledge lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/knowledge/store.hpp"

namespace dovar::knowledge {

struct LabelVector {
    std::optional<NodeKind> kind;  // none when not recorded
    std::vector<std::int8_t> vector;

    bool operator==(const LabelVector&) const = default;
};

constexpr auto json_record(std::type_identity<LabelVector>) {
    using namespace json;
    return record("LabelVector", field("kind", &LabelVector::kind, optional_none),
                  field("vector", &LabelVector::vector));
}

struct VectorStore {
    std::string modelId;
    IdMap<std::vector<std::int8_t>> sources;
    IdMap<LabelVector> labels;

    bool operator==(const VectorStore&) const = default;
};

constexpr auto json_record(std::type_identity<VectorStore>) {
    using namespace json;
    return record("VectorStore", field("modelId", &VectorStore::modelId, defaulted),
                  field<LastWins<Codec<std::vector<std::int8_t>>>>("sources", &VectorStore::sources, defaulted),
                  field<LastWins<Codec<LabelVector>>>("labels", &VectorStore::labels, defaulted));
}

using VectorAccess = StoreAccess<VectorStore>;

std::filesystem::path knowledge_vectors_path();  // wissen/vektoren.bin

// Reads the file; the empty store when it is missing or not a regular file.
// Touches no cache.
Result<VectorStore> read_knowledge_vectors(const std::filesystem::path& path);

// Takes the vector lock; the cache may still be not loaded.
VectorAccess lock_knowledge_vectors();

// Fills a cache that is not loaded from the file; on error it stays not loaded.
Status load_knowledge_vectors(VectorAccess& access);

// Writes the cached store (loaded) to `path`.
Status save_knowledge_vectors(const std::filesystem::path& path, const VectorAccess& access);

// Drops the cache under the vector lock; writes nothing.
void drop_knowledge_vector_cache();

// Before vectors of `model_id` are stored: a store of another model (byte
// for byte) is replaced by an empty one of this model. True when it was.
bool reset_vectors_for_model(VectorStore& store, std::string_view model_id);

void insert_source_vector_entry(VectorStore& store, std::string_view id, std::vector<std::int8_t> vector);
void insert_label_vector_entry(VectorStore& store, std::string_view id, LabelVector vector);

}  // namespace dovar::knowledge
