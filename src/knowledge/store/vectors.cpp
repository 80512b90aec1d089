/*
 * Caches the vector store behind a mutex and reads and writes it as a sealed file. Locking and
 * loading are separate steps: lock_knowledge_vectors only gives access to the slot, and
 * load_knowledge_vectors must fill it before the store is used or saved. The store belongs to one
 * model id and is emptied when that id changes.
 */
#include "dovar/knowledge/vectors.hpp"
#include "dovar/knowledge/signals.hpp"

#include <mutex>

#include "store/frame.h"
#include "store_labels.h"

namespace dovar::knowledge {
namespace {

struct VectorCache {
    std::mutex mutex;
    std::optional<VectorStore> store;
};

VectorCache& vector_cache() {
    static VectorCache c;
    return c;
}

}  // namespace

std::filesystem::path knowledge_vectors_path() { return knowledge_file_path("vektoren.bin"); }

Result<VectorStore> read_knowledge_vectors(const std::filesystem::path& path) {
    return detail::read_store_file<VectorStore>(path, storage::labels::kKnowledgeVectors);
}

VectorAccess lock_knowledge_vectors() {
    auto& c = vector_cache();
    return VectorAccess(std::unique_lock(c.mutex), c.store);
}

Status load_knowledge_vectors(VectorAccess& access) {
    // Repeated calls under one access read the file once; a failed read leaves the slot empty.
    if (access.loaded()) return {};
    auto store = read_knowledge_vectors(knowledge_vectors_path());
    if (!store) return std::unexpected(std::move(store.error()));
    access.slot().emplace(std::move(*store));
    return {};
}

Status save_knowledge_vectors(const std::filesystem::path& path, const VectorAccess& access) {
    if (!access.loaded()) return fail(ErrorCode::E_APP_01);
    // A worker cycle that began before its learning was deleted writes nothing.
    if (!knowledge_cycle_current()) return {};
    return detail::write_store_file(path, storage::labels::kKnowledgeVectors, *access);
}

void drop_knowledge_vector_cache() {
    // Waits for a current holder of the access; a thread that holds one itself must not call this.
    VectorAccess access = lock_knowledge_vectors();
    access.slot().reset();
}

// Replaces the whole store, since vectors of different models cannot be compared. True tells the
// caller that the sources and labels are gone and must be computed again. Only memory changes
// here; saving is left to the caller.
bool reset_vectors_for_model(VectorStore& store, std::string_view model_id) {
    if (store.modelId == model_id) return false;
    store = VectorStore{};
    store.modelId = std::string(model_id);
    return true;
}

void insert_source_vector_entry(VectorStore& store, std::string_view id, std::vector<std::int8_t> vector) {
    store.sources.insert_or_assign(std::string(id), std::move(vector));
}

void insert_label_vector_entry(VectorStore& store, std::string_view id, LabelVector vector) {
    store.labels.insert_or_assign(std::string(id), std::move(vector));
}

}  // namespace dovar::knowledge
